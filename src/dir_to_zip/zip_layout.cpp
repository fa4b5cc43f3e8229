#include "dir_to_zip/zip_layout.hpp"

#include "dir_to_zip/walk.hpp"
#include "html/utf8.hpp"

// A layout keeps every entry of a tree at once, as the stream keeps its records.
static_assert(sizeof(LaidOutEntry) <= sizeof(ZipEntryRecord));

ZipEntryRecord laid_out_record(const LaidOutEntry& entry, std::uint64_t header_offset)
{
    const DosDateTime when = local_date_time(entry.modified_seconds);
    ZipEntryRecord rec;
    rec.name = repair_utf8(entry.name);
    rec.size = entry.size;
    rec.crc32 = entry.crc32;
    rec.header_offset = header_offset;
    rec.dos_date = dos_date(when);
    rec.dos_time = dos_time(when);
    rec.is_zip64 = entry.size >= ZIP32_LIMIT;
    return rec;
}

ZipEntryRecord LayoutCursor::next()
{
    ZipEntryRecord rec = laid_out_record((*entries_)[next_++], offset_);
    offset_ += local_file_header_size(rec) + rec.size + data_descriptor_size(rec);
    return rec;
}

ArchiveExtent archive_extent(const std::vector<LaidOutEntry>& entries)
{
    LayoutCursor cursor(entries);
    std::uint64_t cd_size = 0;
    while (!cursor.is_done())
        cd_size += central_directory_header_size(cursor.next());
    const std::uint64_t cd_offset = cursor.offset();
    return {cd_offset, cd_offset + cd_size + end_records_size(entries.size(), cd_size, cd_offset)};
}

std::string path_to_open(const ArchiveLayout& layout, const LaidOutEntry& entry)
{
    return layout.is_root_a_file ? layout.root : path_below(layout.root, entry.name);
}
