#include "dir_to_zip/zip_layout.hpp"

#include "dir_to_zip/walk.hpp"
#include "html/utf8.hpp"

// A layout keeps every entry of a tree at once, as the stream keeps its records.
static_assert(sizeof(LaidOutEntry) <= sizeof(ZipEntryRecord));

namespace {

// The shape of a laid-out entry's records: its local header carries ZIP64 fields when the walked
// size needs them.
RecordShape laid_out_shape(std::size_t name_size, std::uint64_t size, std::uint64_t header_offset)
{
    return {name_size, size, header_offset, size >= ZIP32_LIMIT};
}

// The bytes an entry of `shape` takes before the next one: header, data and descriptor.
std::uint64_t entry_span(const RecordShape& shape)
{
    return local_file_header_size(shape) + shape.size + data_descriptor_size(shape);
}

} // namespace

ZipEntryRecord laid_out_record(const LaidOutEntry& entry, std::uint64_t header_offset)
{
    const DosDateTime when = local_date_time(entry.modified_seconds);
    ZipEntryRecord rec;
    rec.name = repair_utf8(entry.name);
    const RecordShape shape = laid_out_shape(rec.name.size(), entry.size, header_offset);
    rec.size = shape.size;
    rec.crc32 = entry.crc32;
    rec.header_offset = shape.header_offset;
    rec.dos_date = dos_date(when);
    rec.dos_time = dos_time(when);
    rec.is_zip64 = shape.is_zip64;
    return rec;
}

ZipEntryRecord LayoutCursor::next()
{
    ZipEntryRecord rec = laid_out_record((*entries_)[next_++], offset_);
    offset_ += entry_span(shape_of(rec));
    return rec;
}

void ArchiveMeasure::add(std::size_t name_size, std::uint64_t size)
{
    const RecordShape shape = laid_out_shape(name_size, size, offset_);
    ++entries_;
    offset_ += entry_span(shape);
    cd_size_ += central_directory_header_size(shape);
}

ArchiveExtent ArchiveMeasure::extent() const
{
    return {offset_, offset_ + cd_size_ + end_records_size(entries_, cd_size_, offset_)};
}

std::string path_to_open(const ArchiveLayout& layout, const LaidOutEntry& entry)
{
    return layout.is_root_a_file ? layout.root : path_below(layout.root, entry.name);
}
