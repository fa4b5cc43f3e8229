#include "dir_to_zip/zip_writer.hpp"

#include <cassert>
#include <ctime>

namespace {

constexpr std::uint32_t LOCAL_FILE_HEADER_SIGNATURE = 0x04034b50;
constexpr std::uint32_t DATA_DESCRIPTOR_SIGNATURE = 0x08074b50;
constexpr std::uint32_t CENTRAL_FILE_HEADER_SIGNATURE = 0x02014b50;
constexpr std::uint32_t ZIP64_END_SIGNATURE = 0x06064b50;
constexpr std::uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064b50;
constexpr std::uint32_t END_SIGNATURE = 0x06054b50;

constexpr std::uint16_t ZIP64_EXTRA_TAG = 0x0001;
constexpr std::size_t LOCAL_FILE_HEADER_SIZE = 30;
constexpr std::size_t CENTRAL_FILE_HEADER_SIZE = 46;
constexpr std::size_t ZIP64_END_SIZE = 56;
constexpr std::size_t ZIP64_LOCATOR_SIZE = 20;
constexpr std::size_t END_SIZE = 22;

// Stored data needs format 1.0; ZIP64 fields need 4.5.
constexpr std::uint16_t VERSION_STORED = 10;
constexpr std::uint16_t VERSION_ZIP64 = 45;
// Upper byte 3: UNIX, so that readers take the external attributes as a mode.
constexpr std::uint16_t MADE_BY_UNIX = 0x0300;
constexpr std::uint16_t MADE_BY_VERSION = 30;
// Bit 3: CRC and sizes follow the data; bit 11: names are UTF-8.
constexpr std::uint16_t FLAGS = 0x0808;
constexpr std::uint16_t METHOD_STORED = 0;
// Mode 100644 (a regular file, readable by all) in the upper half, for every entry: the
// archive hands out copies, not the server's permissions.
constexpr std::uint32_t EXTERNAL_ATTRIBUTES = 0100644u << 16;

// Fields of the ZIP64 markers written in place of values that do not fit.
constexpr std::uint32_t MARK32 = 0xFFFFFFFF;
constexpr std::uint16_t MARK16 = 0xFFFF;

// The latest time the MS-DOS fields hold, for every later one.
constexpr std::uint16_t LAST_DOS_YEAR = 2107;

void put_u16(std::string& out, std::uint16_t v)
{
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

void put_u32(std::string& out, std::uint32_t v)
{
    put_u16(out, static_cast<std::uint16_t>(v & 0xFFFF));
    put_u16(out, static_cast<std::uint16_t>(v >> 16));
}

void put_u64(std::string& out, std::uint64_t v)
{
    put_u32(out, static_cast<std::uint32_t>(v & 0xFFFFFFFF));
    put_u32(out, static_cast<std::uint32_t>(v >> 32));
}

std::uint32_t fit32(std::uint64_t v)
{
    return v >= ZIP32_LIMIT ? MARK32 : static_cast<std::uint32_t>(v);
}

std::uint16_t fit16(std::uint64_t v)
{
    return v >= ZIP16_LIMIT ? MARK16 : static_cast<std::uint16_t>(v);
}

} // namespace

DosDateTime local_date_time(std::int64_t seconds)
{
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (!::localtime_r(&t, &tm)) {
        // Hundreds of millions of years away: the nearest end of the MS-DOS range.
        if (seconds > 0)
            return DosDateTime{LAST_DOS_YEAR, 12, 31, 23, 59, 59};
        return DosDateTime{1970, 1, 1, 0, 0, 0};
    }
    long year = std::clamp(static_cast<long>(tm.tm_year) + 1900, 0L, 65535L);
    return DosDateTime{
        static_cast<std::uint16_t>(year),       static_cast<std::uint16_t>(tm.tm_mon + 1),
        static_cast<std::uint16_t>(tm.tm_mday), static_cast<std::uint16_t>(tm.tm_hour),
        static_cast<std::uint16_t>(tm.tm_min),  static_cast<std::uint16_t>(tm.tm_sec)};
}

std::uint16_t dos_date(const DosDateTime& t)
{
    if (t.year > LAST_DOS_YEAR)
        return dos_date(DosDateTime{LAST_DOS_YEAR, 12, 31, 23, 59, 58});
    unsigned year_bits = t.year >= 1980 ? t.year - 1980u : 0u;
    return static_cast<std::uint16_t>(year_bits * 512 + t.month * 32u + t.day);
}

std::uint16_t dos_time(const DosDateTime& t)
{
    if (t.year > LAST_DOS_YEAR)
        return dos_time(DosDateTime{LAST_DOS_YEAR, 12, 31, 23, 59, 58});
    return static_cast<std::uint16_t>(t.hour * 2048u + t.minute * 32u + t.second / 2u);
}

namespace {

// The ZIP64 extra field of a local header: the tag, its length and both sizes.
std::size_t local_extra_size(const RecordShape& shape)
{
    return shape.is_zip64 ? 4 + 16 : 0;
}

// Which ZIP64 fields a central directory header carries.
struct CentralZip64 {
    bool has_sizes = false;
    bool has_offset = false;

    explicit CentralZip64(const RecordShape& shape)
        // An entry whose local header had ZIP64 fields keeps them here too, so that both headers
        // of an entry agree for readers that compare them.
        : has_sizes(shape.is_zip64 || shape.size >= ZIP32_LIMIT),
          has_offset(shape.header_offset >= ZIP32_LIMIT)
    {
    }

    bool is_zip64() const { return has_sizes || has_offset; }
    std::size_t fields() const { return (has_sizes ? 16 : 0) + (has_offset ? 8 : 0); }
    std::size_t extra() const { return is_zip64() ? 4 + fields() : 0; }
};

} // namespace

std::size_t local_file_header_size(const RecordShape& shape)
{
    return LOCAL_FILE_HEADER_SIZE + shape.name_size + local_extra_size(shape);
}

std::size_t data_descriptor_size(const RecordShape& shape)
{
    return shape.is_zip64 ? 24 : 16;
}

std::size_t central_directory_header_size(const RecordShape& shape)
{
    return CENTRAL_FILE_HEADER_SIZE + shape.name_size + CentralZip64(shape).extra();
}

std::size_t end_records_size(std::uint64_t entries, std::uint64_t cd_size, std::uint64_t cd_offset)
{
    const bool has_zip64 = needs_zip64_end(entries, cd_size, cd_offset);
    return (has_zip64 ? ZIP64_END_SIZE + ZIP64_LOCATOR_SIZE : 0) + END_SIZE;
}

std::string local_file_header(const ZipEntryRecord& rec)
{
    // With ZIP64 the sizes are marked as living in the extra field, which holds zeros like the
    // plain header would: the real values come in the data descriptor.
    const std::size_t extra = local_extra_size(shape_of(rec));
    const std::size_t total = local_file_header_size(rec);
    std::string out;
    out.reserve(total);
    put_u32(out, LOCAL_FILE_HEADER_SIGNATURE);
    put_u16(out, rec.is_zip64 ? VERSION_ZIP64 : VERSION_STORED);
    put_u16(out, FLAGS);
    put_u16(out, METHOD_STORED);
    put_u16(out, rec.dos_time);
    put_u16(out, rec.dos_date);
    put_u32(out, 0); // crc-32, in the data descriptor
    put_u32(out, rec.is_zip64 ? MARK32 : 0);
    put_u32(out, rec.is_zip64 ? MARK32 : 0);
    put_u16(out, static_cast<std::uint16_t>(rec.name.size()));
    put_u16(out, static_cast<std::uint16_t>(extra));
    out += rec.name;
    if (rec.is_zip64) {
        put_u16(out, ZIP64_EXTRA_TAG);
        put_u16(out, 16);
        put_u64(out, 0);
        put_u64(out, 0);
    }
    assert(out.size() == total);
    return out;
}

std::string data_descriptor(const ZipEntryRecord& rec)
{
    const std::size_t total = data_descriptor_size(rec);
    std::string out;
    out.reserve(total);
    put_u32(out, DATA_DESCRIPTOR_SIGNATURE);
    put_u32(out, rec.crc32);
    if (rec.is_zip64) {
        put_u64(out, rec.size);
        put_u64(out, rec.size);
    } else {
        put_u32(out, static_cast<std::uint32_t>(rec.size));
        put_u32(out, static_cast<std::uint32_t>(rec.size));
    }
    assert(out.size() == total);
    return out;
}

std::string central_directory_header(const ZipEntryRecord& rec)
{
    const CentralZip64 zip64(shape_of(rec));
    const bool has_zip64_sizes = zip64.has_sizes;
    const bool has_zip64_offset = zip64.has_offset;
    const bool is_zip64 = zip64.is_zip64();
    const std::size_t fields = zip64.fields();
    const std::size_t extra = zip64.extra();
    const std::size_t total = central_directory_header_size(rec);
    const std::uint32_t size32 = has_zip64_sizes ? MARK32 : static_cast<std::uint32_t>(rec.size);
    std::string out;
    out.reserve(total);
    put_u32(out, CENTRAL_FILE_HEADER_SIGNATURE);
    put_u16(out, MADE_BY_UNIX | (is_zip64 ? VERSION_ZIP64 : MADE_BY_VERSION));
    put_u16(out, is_zip64 ? VERSION_ZIP64 : VERSION_STORED);
    put_u16(out, FLAGS);
    put_u16(out, METHOD_STORED);
    put_u16(out, rec.dos_time);
    put_u16(out, rec.dos_date);
    put_u32(out, rec.crc32);
    put_u32(out, size32); // compressed size
    put_u32(out, size32); // uncompressed size
    put_u16(out, static_cast<std::uint16_t>(rec.name.size()));
    put_u16(out, static_cast<std::uint16_t>(extra));
    put_u16(out, 0); // file comment length
    put_u16(out, 0); // disk number start
    put_u16(out, 0); // internal file attributes
    put_u32(out, EXTERNAL_ATTRIBUTES);
    put_u32(out, has_zip64_offset ? MARK32 : static_cast<std::uint32_t>(rec.header_offset));
    out += rec.name;
    if (is_zip64) {
        // Only the fields marked above, in the order the format fixes.
        put_u16(out, ZIP64_EXTRA_TAG);
        put_u16(out, static_cast<std::uint16_t>(fields));
        if (has_zip64_sizes) {
            put_u64(out, rec.size); // uncompressed size
            put_u64(out, rec.size); // compressed size
        }
        if (has_zip64_offset)
            put_u64(out, rec.header_offset);
    }
    assert(out.size() == total);
    return out;
}

bool needs_zip64_end(std::uint64_t entries, std::uint64_t cd_size, std::uint64_t cd_offset)
{
    return entries >= ZIP16_LIMIT || cd_size >= ZIP32_LIMIT || cd_offset >= ZIP32_LIMIT;
}

std::string zip64_end_of_central_directory(std::uint64_t entries, std::uint64_t cd_size,
                                           std::uint64_t cd_offset)
{
    std::string out;
    out.reserve(ZIP64_END_SIZE);
    put_u32(out, ZIP64_END_SIGNATURE);
    put_u64(out, ZIP64_END_SIZE - 12); // size of the record after this field
    put_u16(out, MADE_BY_UNIX | VERSION_ZIP64);
    put_u16(out, VERSION_ZIP64);
    put_u32(out, 0); // number of this disk
    put_u32(out, 0); // disk with the start of the central directory
    put_u64(out, entries);
    put_u64(out, entries);
    put_u64(out, cd_size);
    put_u64(out, cd_offset);
    assert(out.size() == ZIP64_END_SIZE);
    return out;
}

std::string zip64_end_locator(std::uint64_t zip64_end_offset)
{
    std::string out;
    out.reserve(ZIP64_LOCATOR_SIZE);
    put_u32(out, ZIP64_LOCATOR_SIGNATURE);
    put_u32(out, 0); // disk with the ZIP64 end record
    put_u64(out, zip64_end_offset);
    put_u32(out, 1); // total number of disks
    assert(out.size() == ZIP64_LOCATOR_SIZE);
    return out;
}

std::string end_of_central_directory(std::uint64_t entries, std::uint64_t cd_size,
                                     std::uint64_t cd_offset)
{
    std::string out;
    out.reserve(END_SIZE);
    put_u32(out, END_SIGNATURE);
    put_u16(out, 0); // number of this disk
    put_u16(out, 0); // disk with the start of the central directory
    put_u16(out, fit16(entries));
    put_u16(out, fit16(entries));
    put_u32(out, fit32(cd_size));
    put_u32(out, fit32(cd_offset));
    put_u16(out, 0); // comment length
    assert(out.size() == END_SIZE);
    return out;
}

std::string end_records(std::uint64_t entries, std::uint64_t cd_size, std::uint64_t cd_offset)
{
    std::string out;
    if (needs_zip64_end(entries, cd_size, cd_offset)) {
        out = zip64_end_of_central_directory(entries, cd_size, cd_offset);
        out += zip64_end_locator(cd_offset + cd_size);
    }
    out += end_of_central_directory(entries, cd_size, cd_offset);
    assert(out.size() == end_records_size(entries, cd_size, cd_offset));
    return out;
}
