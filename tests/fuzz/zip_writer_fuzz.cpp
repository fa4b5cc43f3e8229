// The streaming ZIP writer over an in-memory sink, from arbitrary names, dates, size hints, data
// split into arbitrary pieces and sources that fail part-way. A reader written here from the
// format's rules, independent of the writer's code, finds from the end records back to every
// entry and checks that the archive holds exactly the entries that were added without error:
// names, sizes, CRC-32 (computed here bit by bit), data, MS-DOS times that are valid dates, the
// ZIP64 fields where a size hint or the entry count calls for them, local headers that agree with
// the central directory, data descriptors right after the data, and the central directory exactly
// where the end records say. (The end records that 65535 entries call for cost seconds per input
// here; the unit tests hold them.)

#include "dir_to_zip/zip_writer.hpp"
#include "fuzz_check.hpp"
#include "html/utf8.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fuzzer/FuzzedDataProvider.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

using boost::system::error_code;

namespace {

// Together these bounds cap an archive at 24 * 6 * 1024 = 147456 bytes of entry data, so the entry
// count never comes near the 16-bit marker 65535.
constexpr std::size_t MAX_ENTRIES = 24;
constexpr std::size_t MAX_PIECES = 6;
constexpr std::size_t MAX_PIECE = 1024;
constexpr std::size_t MAX_NAME = 200;

// Works through the reflected polynomial from the lowest bit up. Empty data gives 0, the
// complement of the starting value. Reading each byte as unsigned char keeps bytes from 0x80 up
// from being sign-extended into the upper bits.
std::uint32_t crc32_bitwise(std::string_view data)
{
    std::uint32_t crc = 0xFFFFFFFF;
    for (unsigned char byte : data) {
        crc ^= byte;
        // The term 0u - (crc & 1u) is all ones when the bit about to be shifted out is 1 and zero
        // otherwise, so the polynomial is applied only for set bits.
        for (int i = 0; i < 8; ++i)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

struct MemorySink {
    // Points to the caller's string, so the bytes stay there after the writer and its sink are
    // gone. The string must outlive both.
    std::string* out;

    net::awaitable<error_code> write_all(net::const_buffer bytes)
    {
        out->append(static_cast<const char*>(bytes.data()), bytes.size());
        co_return error_code{};
    }
};

// Pieces of data, or an error in place of piece number `fails_at`.
struct PieceSource {
    // next_piece hands out buffers that point into these strings, so the vector must not change
    // while an entry is being written.
    std::vector<std::string> pieces;
    std::optional<std::size_t> fails_at;
    std::size_t next = 0;

    // Gives the pieces in order and then an empty buffer, which means the end of the data. The
    // error check comes first: with two pieces and fails_at 2, both pieces are delivered and the
    // error takes the place of the end. A failing call does not advance next, so another call
    // would fail again.
    net::awaitable<boost::system::result<net::const_buffer>> next_piece()
    {
        if (fails_at && next == *fails_at)
            co_return error_code(EIO, boost::system::system_category());
        if (next == pieces.size())
            co_return net::const_buffer{};
        const std::string& piece = pieces[next++];
        co_return net::buffer(piece);
    }
};

struct Planned {
    std::string name;
    DosDateTime when;
    // Only a forecast of the data's size; it need not match what the source delivers.
    std::uint64_t size_hint = 0;
    PieceSource source;
};

// What the archive must hold for one entry that the writer accepted. These are kept in the order
// of adding, which check_archive expects of the central headers too.
struct Added {
    std::string name;
    std::string data;
    DosDateTime when;
    bool has_zip64_sizes_in_header = false;
};

// Little-endian fields of the archive, read with bounds checks.
class Bytes {
public:
    explicit Bytes(std::string_view all) : all_(all) {}

    std::uint64_t size() const { return all_.size(); }

    // Builds the value from its last byte down, so the bytes 50 4b 01 02 read as 0x02014b50. The
    // width may be at most 8.
    std::uint64_t le(std::uint64_t at, int width) const
    {
        // The position is compared with the size first, so the subtraction cannot wrap. Testing at
        // + width instead could overflow for a 64-bit offset read from the archive.
        require(at <= all_.size() && all_.size() - at >= static_cast<std::uint64_t>(width),
                "every field lies inside the archive");
        std::uint64_t v = 0;
        for (int i = width - 1; i >= 0; --i)
            v = v * 256 + static_cast<unsigned char>(all_[at + static_cast<std::uint64_t>(i)]);
        return v;
    }
    std::uint16_t u16(std::uint64_t at) const { return static_cast<std::uint16_t>(le(at, 2)); }
    std::uint32_t u32(std::uint64_t at) const { return static_cast<std::uint32_t>(le(at, 4)); }
    std::uint64_t u64(std::uint64_t at) const { return le(at, 8); }

    std::string_view text(std::uint64_t at, std::uint64_t n) const
    {
        require(at <= all_.size() && all_.size() - at >= n, "every field lies inside the archive");
        return all_.substr(at, n);
    }

private:
    std::string_view all_;
};

// The name is a view into the archive, so an entry is valid only as long as the archive's bytes
// are.
struct CentralEntry {
    std::string_view name;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    std::uint16_t time = 0, date = 0;
};

// The values that the ZIP64 extra field of a central header carries for the 32-bit fields that
// hold the marker, in the order the format fixes; the field must carry exactly those.
void read_zip64_extra(const Bytes& zip, std::uint64_t at, std::uint64_t length,
                      std::vector<std::uint64_t*> marked)
{
    bool found = false;
    const std::uint64_t end = at + length;
    // Each field is a 2-byte tag, a 2-byte size and then its payload. The walk moves on by at
    // least 4 bytes, so it ends even when a payload is empty.
    while (at < end) {
        const std::uint16_t tag = zip.u16(at);
        const std::uint16_t size = zip.u16(at + 2);
        require(at + 4 + size <= end, "extra fields stay inside their area");
        if (tag == 0x0001) {
            require(!found, "one ZIP64 field per header");
            found = true;
            // Eight bytes for each marked value: with both sizes marked and the offset not, the
            // field must be 16 bytes long. The values then replace the markers in the caller's
            // variables through the pointers.
            require(size == 8 * marked.size(), "the ZIP64 field holds exactly the marked values");
            for (std::size_t i = 0; i < marked.size(); ++i)
                *marked[i] = zip.u64(at + 4 + 8 * i);
        }
        at += 4 + size;
    }
    require(found || marked.empty(), "a marked field has its ZIP64 value");
}

// The date packs the day in 5 bits, the month in 4 and the years since 1980 in the upper 7. The
// time counts seconds in twos, so a stored 29 means 58 and a stored 30 or 31 is refused. The year
// needs no check, as all 7-bit values are years from 1980 to 2107.
void require_valid_dos_time(std::uint16_t date, std::uint16_t time)
{
    const unsigned day = date & 31u, month = (date >> 5) & 15u;
    const unsigned second = (time & 31u) * 2, minute = (time >> 5) & 63u, hour = time >> 11;
    require(month >= 1 && month <= 12 && day >= 1 && day <= 31, "the date is a calendar date");
    require(hour <= 23 && minute <= 59 && second <= 58, "the time is a time of day");
}

// Reads the archive back and compares it with what was added.
void check_archive(std::string_view archive, const std::vector<Added>& added)
{
    const Bytes zip(archive);
    constexpr std::uint64_t END_SIZE = 22, LOCATOR_SIZE = 20, ZIP64_END_SIZE = 56;
    require(zip.size() >= END_SIZE, "the archive has its end record");
    // An end record without a comment is exactly the last 22 bytes, so it needs no backward
    // search. The comment length checked below must therefore be 0.
    const std::uint64_t end_at = zip.size() - END_SIZE;
    require(zip.u32(end_at) == 0x06054b50, "the archive ends with its end record");
    require(zip.u16(end_at + 4) == 0 && zip.u16(end_at + 6) == 0, "one disk");
    require(zip.u16(end_at + 8) == zip.u16(end_at + 10), "entry counts agree");
    require(zip.u16(end_at + 20) == 0, "no comment");
    std::uint64_t entries = zip.u16(end_at + 10);
    std::uint64_t cd_size = zip.u32(end_at + 12);
    std::uint64_t cd_offset = zip.u32(end_at + 16);
    const bool is_marked = entries == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF;

    // Without a marked field the central directory must end right at the end record, which
    // leaves no room for ZIP64 end records; looking for the locator's signature instead would be
    // fooled by a last name that ends in those bytes.
    std::uint64_t cd_end = end_at;
    if (is_marked) {
        require(end_at >= LOCATOR_SIZE && zip.u32(end_at - LOCATOR_SIZE) == 0x07064b50,
                "a marked field has the ZIP64 end records");
        const std::uint64_t locator_at = end_at - LOCATOR_SIZE;
        require(zip.u32(locator_at + 4) == 0 && zip.u32(locator_at + 16) == 1, "one disk");
        const std::uint64_t zip64_end_at = zip.u64(locator_at + 8);
        // The offset comes from the archive and the sum may wrap, but a wrapped offset is then far
        // beyond the end and fails the bounds check of the next read.
        require(zip64_end_at + ZIP64_END_SIZE == locator_at,
                "the ZIP64 end record stands right before its locator");
        require(zip.u32(zip64_end_at) == 0x06064b50, "the ZIP64 end record has its signature");
        // The record's size leaves out its signature and the size field itself: 56 - 12 = 44.
        require(zip.u64(zip64_end_at + 4) == ZIP64_END_SIZE - 12, "the record's own size");
        require(zip.u32(zip64_end_at + 16) == 0 && zip.u32(zip64_end_at + 20) == 0, "one disk");
        require(zip.u64(zip64_end_at + 24) == zip.u64(zip64_end_at + 32), "entry counts agree");
        const std::uint64_t entries64 = zip.u64(zip64_end_at + 32);
        const std::uint64_t cd_size64 = zip.u64(zip64_end_at + 40);
        const std::uint64_t cd_offset64 = zip.u64(zip64_end_at + 48);
        // A count of exactly 65535 equals the marker, so a marked count allows 65535 and above,
        // while an unmarked one must match the 64-bit count.
        require(entries == 0xFFFF ? entries64 >= 0xFFFF : entries == entries64,
                "the end records agree on the count");
        require(cd_size == 0xFFFFFFFF || cd_size == cd_size64, "the end records agree on size");
        require(cd_offset == 0xFFFFFFFF || cd_offset == cd_offset64,
                "the end records agree on the offset");
        entries = entries64;
        cd_size = cd_size64;
        cd_offset = cd_offset64;
        cd_end = zip64_end_at;
    }
    require(cd_offset <= cd_end && cd_end - cd_offset == cd_size,
            "the central directory ends where the end records begin");
    require(entries == added.size(), "the archive holds every entry added without error");

    // Here at walks the central headers, while previous_end follows the local entries they point
    // to. Both must only move forward.
    std::uint64_t at = cd_offset;
    std::uint64_t previous_end = 0;
    for (const Added& expected : added) {
        require(zip.u32(at) == 0x02014b50, "a central header where the last one ended");
        // 0x0808 is bit 3, for a data descriptor after the data, together with bit 11, for UTF-8
        // names.
        require(zip.u16(at + 8) == 0x0808, "flags: sizes after the data, UTF-8 names");
        require(zip.u16(at + 10) == 0, "stored");
        CentralEntry e;
        e.time = zip.u16(at + 12);
        e.date = zip.u16(at + 14);
        e.crc = zip.u32(at + 16);
        std::uint64_t compressed = zip.u32(at + 20);
        std::uint64_t size = zip.u32(at + 24);
        const std::uint16_t name_size = zip.u16(at + 28);
        const std::uint16_t extra_size = zip.u16(at + 30);
        require(zip.u16(at + 32) == 0 && zip.u16(at + 34) == 0, "no comment, one disk");
        std::uint64_t offset = zip.u32(at + 42);
        e.name = zip.text(at + 46, name_size);
        std::vector<std::uint64_t*> marked;
        // The ZIP64 field puts the uncompressed size before the compressed one, the reverse of the
        // header's own order. Pushing them in another order would swap the values.
        if (size == 0xFFFFFFFF)
            marked.push_back(&size);
        if (compressed == 0xFFFFFFFF)
            marked.push_back(&compressed);
        if (offset == 0xFFFFFFFF)
            marked.push_back(&offset);
        // Must come before the comparisons below, which need the real values in place of the
        // markers.
        read_zip64_extra(zip, at + 46 + name_size, extra_size, marked);
        require(compressed == size, "stored data keep their size");
        require((zip.u16(at + 6) >= 45) == (extra_size != 0), "ZIP64 fields need version 4.5");
        e.size = size;
        e.offset = offset;
        at += 46 + name_size + extra_size;

        require(e.name == expected.name, "names come back as added");
        require(e.size == expected.data.size(), "sizes come back as added");
        require(e.crc == crc32_bitwise(expected.data), "every CRC-32 is the data's");
        require_valid_dos_time(e.date, e.time);
        const DosDateTime& w = expected.when;
        // Years that fit the 7-bit field must come back exactly, except that an odd second is
        // rounded down: 37 is stored as 18 and reads as 36. For years before 1980 only the
        // validity check above applies.
        if (w.year >= 1980 && w.year <= 2107)
            require(e.date == ((w.year - 1980) << 9 | w.month << 5 | w.day) &&
                        e.time == (w.hour << 11 | w.minute << 5 | w.second / 2),
                    "a time in the MS-DOS range is kept to the two seconds");
        else if (w.year > 2107)
            require(e.date == (127 << 9 | 12 << 5 | 31) && e.time == (23 << 11 | 59 << 5 | 29),
                    "a later time becomes the last MS-DOS time");

        // A gap is allowed. The sink only appends, so whatever an entry wrote before its source
        // failed cannot be taken back, and no central header points to it.
        require(e.offset >= previous_end, "entries follow each other without overlapping");
        const std::uint64_t local = e.offset;
        require(zip.u32(local) == 0x04034b50, "a local header where the central one points");
        require(zip.u16(local + 6) == 0x0808 && zip.u16(local + 8) == 0, "local flags, stored");
        require(zip.u16(local + 10) == e.time && zip.u16(local + 12) == e.date,
                "local and central times agree");
        require(zip.u32(local + 14) == 0, "the CRC comes after the data");
        const std::uint32_t local_sizes = zip.u32(local + 18);
        require(zip.u32(local + 22) == local_sizes, "local sizes agree");
        const bool is_zip64_local = local_sizes == 0xFFFFFFFF;
        require(is_zip64_local || local_sizes == 0, "local sizes wait for the descriptor");
        // The local header is compared with the hint, not with the real size, because it goes out
        // before the data have been read. A small entry with a huge hint is therefore ZIP64 here
        // and may still have plain 32-bit sizes in its central header.
        require(is_zip64_local == expected.has_zip64_sizes_in_header,
                "ZIP64 local fields exactly when the size hint asks for them");
        const std::uint16_t local_name_size = zip.u16(local + 26);
        const std::uint16_t local_extra_size = zip.u16(local + 28);
        require(zip.text(local + 30, local_name_size) == e.name, "local and central names agree");
        if (is_zip64_local) {
            // 20 bytes are the 4 of tag and size plus 16 for two 64-bit sizes.
            require(local_extra_size == 20 && zip.u16(local + 30 + local_name_size) == 0x0001 &&
                        zip.u16(local + 32 + local_name_size) == 16,
                    "a marked local header carries its ZIP64 field");
        } else {
            require(local_extra_size == 0, "no extra field without ZIP64");
        }
        const std::uint64_t data_at = local + 30 + local_name_size + local_extra_size;
        require(zip.text(data_at, e.size) == expected.data, "the data come back as added");

        const std::uint64_t descriptor = data_at + e.size;
        require(zip.u32(descriptor) == 0x08074b50, "a data descriptor right after the data");
        require(zip.u32(descriptor + 4) == e.crc, "the descriptor's CRC is the central one");
        // The descriptor does not state its own width; a reader learns it from the local header's
        // ZIP64 field.
        const int width = is_zip64_local ? 8 : 4;
        require(zip.le(descriptor + 8, width) == e.size &&
                    zip.le(descriptor + 8 + width, width) == e.size,
                "the descriptor's sizes are the central ones");
        // Signature and CRC take 8 bytes and the two sizes follow, so a descriptor is 16 bytes
        // long, or 24 with ZIP64.
        previous_end = descriptor + 8 + 2 * static_cast<std::uint64_t>(width);
    }
    require(previous_end <= cd_offset, "the central directory follows the last entry");
    // Together with the count check, this rules out stray bytes between the last central header
    // and the end records.
    require(at == cd_end, "the central headers fill the central directory exactly");
}

// The coroutine holds its arguments by reference, so the caller must keep all three alive until
// the io_context has run it to its end.
net::awaitable<void> write_archive(std::vector<Planned>& plan, std::string& archive,
                                   std::vector<Added>& added)
{
    ZipStreamWriter<MemorySink> writer(MemorySink{&archive});
    for (Planned& p : plan) {
        const std::uint64_t before = writer.written();
        // The writer gets a copy, since p.name is still needed for the checks and for the expected
        // entry.
        std::string name = p.name;
        auto ec = co_await writer.add_entry(std::move(name), p.when, p.source, p.size_hint);
        // A failed entry is not recorded, and the loop goes on with the same writer, so later
        // entries and finish must still give a readable archive.
        if (ec) {
            if (p.name.size() > ZIP16_LIMIT)
                require(writer.written() == before, "a name too long writes nothing");
            continue;
        }
        require(p.name.size() <= ZIP16_LIMIT, "a name too long for the format is refused");
        require(!p.source.fails_at, "a failing source fails the entry");
        std::string data;
        for (const auto& piece : p.source.pieces)
            data += piece;
        added.push_back(Added{p.name, std::move(data), p.when, p.size_hint >= ZIP32_LIMIT});
    }
    auto sink = co_await writer.finish();
    require(sink.has_value(), "a memory sink never fails");
}

DosDateTime when_from(FuzzedDataProvider& input)
{
    if (input.ConsumeBool())
        return local_date_time(input.ConsumeIntegral<std::int64_t>());
    // Seconds around the ends of the MS-DOS range, where the clamping is.
    constexpr std::int64_t EPOCH_1980 = 315532800;
    // The first second of 2108 in UTC, just as the constant above is the first of 1980. The two
    // days added or taken away below reach both sides of each limit whatever the local time zone's
    // offset.
    constexpr std::int64_t AFTER_2107 = 4354819200;
    const std::int64_t base = input.ConsumeBool() ? EPOCH_1980 : AFTER_2107;
    return local_date_time(base + input.ConsumeIntegralInRange<std::int64_t>(-172800, 172800));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    std::vector<Planned> plan;
    while (input.remaining_bytes() > 0 && plan.size() < MAX_ENTRIES) {
        Planned p;
        // Names as the ZIP task passes them: repaired to UTF-8, which the flags promise. Now and
        // then one around the 16-bit length limit.
        p.name = repair_utf8(input.ConsumeRandomLengthString(MAX_NAME));
        // One value in 256 picks a length from two below the limit to two above it, so both
        // accepted and refused names occur. The ASCII filler keeps the name valid UTF-8.
        if (input.ConsumeIntegral<std::uint8_t>() == 0xFF)
            p.name.resize(ZIP16_LIMIT + input.ConsumeIntegralInRange<int>(-2, 2), 'n');
        p.when = when_from(input);
        const auto pieces = input.ConsumeIntegralInRange<std::size_t>(0, MAX_PIECES);
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < pieces; ++i) {
            std::string piece = input.ConsumeRandomLengthString(MAX_PIECE);
            if (piece.empty())
                piece = "x"; // an empty piece would end the data early
            total += piece.size();
            p.source.pieces.push_back(std::move(piece));
        }
        // About one entry in 16 fails. The position may equal the number of pieces, which puts the
        // error after all the data, and it is never higher, so a source read to its end is sure to
        // reach it.
        if (input.ConsumeIntegral<std::uint8_t>() >= 0xF0)
            p.source.fails_at = input.ConsumeIntegralInRange<std::size_t>(0, pieces);
        // The hint is the size when the file was opened; the file may have changed since.
        switch (input.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            p.size_hint = total;
            break;
        case 1:
            // Gives the limit less one, the limit itself and the limit plus one: the first must
            // not bring ZIP64 fields into the local header, the other two must.
            p.size_hint = ZIP32_LIMIT - 1 + input.ConsumeIntegralInRange<std::uint64_t>(0, 2);
            break;
        default:
            p.size_hint = input.ConsumeIntegral<std::uint64_t>();
        }
        plan.push_back(std::move(p));
    }

    std::string archive;
    std::vector<Added> added;
    net::io_context ioc;
    // An exception leaving the coroutine arrives here as a pointer and would go unnoticed if the
    // handler ignored it.
    net::co_spawn(ioc, write_archive(plan, archive, added), [](std::exception_ptr e) {
        if (e)
            fail("no exception escapes the writer");
    });
    // Returns once the coroutine has finished, so the archive and the list of entries are complete
    // before they are compared.
    ioc.run();
    check_archive(archive, added);
    return 0;
}
