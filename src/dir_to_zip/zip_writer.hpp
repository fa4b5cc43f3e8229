#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/errc.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>
#include <libdeflate.h>

namespace net = boost::asio;

// A 32-bit size or offset field holds values below this; the value itself tells a reader to
// look in the ZIP64 extra field instead.
constexpr std::uint64_t ZIP32_LIMIT = 0xFFFFFFFF;
// The same for the 16-bit entry counts of the end record.
constexpr std::uint64_t ZIP16_LIMIT = 0xFFFF;

// A modification time in the server's local time zone, as the MS-DOS fields take it.
struct DosDateTime {
    std::uint16_t year = 1980;
    std::uint16_t month = 1;
    std::uint16_t day = 1;
    std::uint16_t hour = 0;
    std::uint16_t minute = 0;
    std::uint16_t second = 0;
};

// The local calendar time of `seconds` since the Unix epoch. A time the calendar cannot hold
// becomes the latest or earliest time that the MS-DOS fields can carry.
DosDateTime local_date_time(std::int64_t seconds);

// MS-DOS date and time fields. Years before 1980 put 0 in the year bits; years after 2107 (which
// seven bits cannot count) become 2107-12-31 23:59:58.
std::uint16_t dos_date(const DosDateTime& t);
std::uint16_t dos_time(const DosDateTime& t);

// One entry whose data and descriptor are written, kept for the central directory.
struct ZipEntryRecord {
    std::string name;
    std::uint64_t size = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t header_offset = 0;
    std::uint16_t dos_date = 0;
    std::uint16_t dos_time = 0;
    // The local header carries a ZIP64 extra field and the descriptor 8-byte sizes.
    bool is_zip64 = false;
};

// What the sizes of an entry's records follow from: the record without its name's bytes, dates
// and CRC, so that an archive laid out in advance is measured without making its names.
struct RecordShape {
    std::size_t name_size = 0;
    std::uint64_t size = 0;
    std::uint64_t header_offset = 0;
    bool is_zip64 = false;
};

inline RecordShape shape_of(const ZipEntryRecord& rec)
{
    return {rec.name.size(), rec.size, rec.header_offset, rec.is_zip64};
}

// The byte layouts, each of its exact size, which the *_size functions give without making it: an
// archive's layout is measured by the same functions its bytes are made with.
std::size_t local_file_header_size(const RecordShape& shape);
std::size_t data_descriptor_size(const RecordShape& shape);
std::size_t central_directory_header_size(const RecordShape& shape);
inline std::size_t local_file_header_size(const ZipEntryRecord& rec)
{
    return local_file_header_size(shape_of(rec));
}
inline std::size_t data_descriptor_size(const ZipEntryRecord& rec)
{
    return data_descriptor_size(shape_of(rec));
}
inline std::size_t central_directory_header_size(const ZipEntryRecord& rec)
{
    return central_directory_header_size(shape_of(rec));
}
// The ZIP64 end records, when needed, and the end record.
std::size_t end_records_size(std::uint64_t entries, std::uint64_t cd_size, std::uint64_t cd_offset);
std::string local_file_header(const ZipEntryRecord& rec);
std::string data_descriptor(const ZipEntryRecord& rec);
std::string central_directory_header(const ZipEntryRecord& rec);
// True when the counts, size or offset of the central directory need the ZIP64 end records.
bool needs_zip64_end(std::uint64_t entries, std::uint64_t cd_size, std::uint64_t cd_offset);
std::string zip64_end_of_central_directory(std::uint64_t entries, std::uint64_t cd_size,
                                           std::uint64_t cd_offset);
std::string zip64_end_locator(std::uint64_t zip64_end_offset);
std::string end_of_central_directory(std::uint64_t entries, std::uint64_t cd_size,
                                     std::uint64_t cd_offset);
// What follows a central directory of `cd_size` bytes at `cd_offset`: the ZIP64 end record and
// its locator when needed, then the end record; end_records_size bytes.
std::string end_records(std::uint64_t entries, std::uint64_t cd_size, std::uint64_t cd_offset);

// Writes a ZIP archive of stored entries front to back, never seeking and never holding file
// data of its own: CRC and sizes follow each entry's data in a data descriptor.
//
// Sink: `net::awaitable<error_code> write_all(net::const_buffer)` that writes everything or
// fails (a sink that takes nothing must fail). Source: `net::awaitable<result<const_buffer>>
// next_piece()`, a piece of data valid until the next call, empty at the end.
template <class Sink> class ZipStreamWriter {
public:
    explicit ZipStreamWriter(Sink sink) : sink_(std::move(sink)) {}

    // Writes one entry whose data come from `source` until it ends. `size_hint` (the size the
    // file had when opened) decides whether the local header carries ZIP64 fields: the header
    // goes out before the data are counted. On an error nothing more is written for the entry
    // and it stays out of the central directory.
    template <class Source>
    net::awaitable<boost::system::error_code> add_entry(std::string name, DosDateTime when,
                                                        Source& source, std::uint64_t size_hint)
    {
        if (name.size() > ZIP16_LIMIT)
            co_return make_error_code(boost::system::errc::filename_too_long);
        ZipEntryRecord rec;
        rec.name = std::move(name);
        rec.header_offset = written_;
        rec.dos_date = dos_date(when);
        rec.dos_time = dos_time(when);
        rec.is_zip64 = size_hint >= ZIP32_LIMIT;
        const std::string header = local_file_header(rec);
        if (auto ec = co_await put(net::buffer(header)))
            co_return ec;

        // Without ZIP64 fields the sizes must fit 32 bits: a file that grows past that while it
        // is read is cut there, so that the archive stays readable.
        const std::uint64_t limit = rec.is_zip64 ? UINT64_MAX : ZIP32_LIMIT - 1;
        std::uint32_t crc = 0;
        std::uint64_t count = 0;
        while (count < limit) {
            boost::system::result<net::const_buffer> piece = co_await source.next_piece();
            if (!piece)
                co_return piece.error();
            if (piece->size() == 0)
                break;
            auto n =
                static_cast<std::size_t>(std::min<std::uint64_t>(piece->size(), limit - count));
            crc = libdeflate_crc32(crc, piece->data(), n);
            count += n;
            if (auto ec = co_await put(net::buffer(piece->data(), n)))
                co_return ec;
        }
        rec.crc32 = crc;
        rec.size = count;
        const std::string descriptor = data_descriptor(rec);
        if (auto ec = co_await put(net::buffer(descriptor)))
            co_return ec;
        records_.push_back(std::move(rec));
        co_return boost::system::error_code{};
    }

    // Writes the central directory and the end records, then gives the sink back.
    net::awaitable<boost::system::result<Sink>> finish()
    {
        const std::uint64_t cd_offset = written_;
        std::uint64_t cd_size = 0;
        for (const ZipEntryRecord& rec : records_) {
            std::string header = central_directory_header(rec);
            if (auto ec = co_await put(net::buffer(header)))
                co_return ec;
            cd_size += header.size();
        }
        const std::string end = end_records(records_.size(), cd_size, cd_offset);
        if (auto ec = co_await put(net::buffer(end)))
            co_return ec;
        co_return std::move(sink_);
    }

    // The sink, for what it tells beside taking bytes (whether anyone still reads them).
    Sink& sink() { return sink_; }

    // Bytes handed to the sink so far: where the next local header starts.
    std::uint64_t written() const { return written_; }
    const std::vector<ZipEntryRecord>& records() const { return records_; }

private:
    net::awaitable<boost::system::error_code> put(net::const_buffer bytes)
    {
        auto ec = co_await sink_.write_all(bytes);
        if (!ec)
            written_ += bytes.size();
        co_return ec;
    }

    Sink sink_;
    std::vector<ZipEntryRecord> records_;
    std::uint64_t written_ = 0;
};
