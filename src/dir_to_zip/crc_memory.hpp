#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <sys/stat.h>

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/sequenced_index.hpp>
#include <boost/multi_index_container.hpp>

// The CRC-32 of whole regular files, remembered across archives, so that a central directory can
// be written without reading again a file whose CRC was computed before (while it was sent, or
// read to learn it).
//
// A CRC is answered only for the content it was computed over. The key holds what every change
// to a file alters: its device and inode (a file renamed over it, or made anew, is another), its
// length, and its modification and status-change times to the nanosecond. The status-change time
// cannot be set by a user, and every write, truncation or new link sets it to the kernel's
// current coarse time, as the call begins. That time moves in ticks of a few milliseconds, so a
// write in the tick in which the file was read, or one still copying its bytes while it was read,
// would leave the key unchanged over other bytes. Hence a CRC is remembered only when the
// file's status changed at least CRC_SETTLE_MARGIN_SECONDS before the read began: any write that
// begins later takes the status-change time past the key. A file changed lately is read each time.
//
// Blind spots, named: a single write call that takes longer than the margin (a huge buffer from a
// slow source) may still be copying when the file is read; a write through a shared mapping to a
// page already dirty moves no time (the caches of paths miss it as well, as inotify does); a
// system clock stepped back by more than the margin could, in theory, give a later write the
// key's very nanosecond. A network file system or FUSE takes its times from another machine's
// clock, so nothing on a file system not known to be local is remembered.

// What identifies one state of a file's content. Its fields are those of stat(2) or statx(2).
struct CrcKey {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_sec = 0;
    std::int64_t changed_sec = 0;
    std::uint32_t modified_nsec = 0;
    std::uint32_t changed_nsec = 0;

    bool operator==(const CrcKey&) const = default;

    // The key of the status of an open descriptor, taken after crc_read_moment() and before the
    // first byte is read.
    static CrcKey of(const struct stat& st);
    static CrcKey of(const struct statx& stx);
};

// A tick of the kernel's coarse clock is 10 ms at most (CONFIG_HZ of 100), and an ordinary write
// copies its bytes in far less than a second; two seconds leave a wide margin over both, and over
// file systems that keep times in two-second steps, and still remember every file left alone for
// a few seconds.
constexpr std::time_t CRC_SETTLE_MARGIN_SECONDS = 2;

// Files whose CRC the process remembers: 65,536 entries of about 100 bytes each (the key, the CRC,
// the links of the order of use and of the hash index, a bucket and the allocation) make some
// 6.5 MiB at most, taken as entries are filled. A tree of more files has its oldest used ones read
// again.
constexpr std::size_t CRC_MEMORY_ENTRIES = 65536;

// The moment a read of a file begins, from the clock the kernel stamps file times with
// (CLOCK_REALTIME_COARSE): take it before the status that gives the key.
std::timespec crc_read_moment();

// A bounded memory of CRCs by CrcKey, the least recently used forgotten first. Thread-safe: each
// call holds one mutex for a look into a table, never across a system call.
class CrcMemory {
public:
    explicit CrcMemory(std::size_t capacity = CRC_MEMORY_ENTRIES);
    CrcMemory(const CrcMemory&) = delete;
    CrcMemory& operator=(const CrcMemory&) = delete;

    // The CRC remembered for `key`, which counts as a use.
    std::optional<std::uint32_t> find(const CrcKey& key);

    // Remembers `crc`, computed over the whole file of `key` by a read that began at `read_began`
    // (crc_read_moment()), provided that the file is on a file system known to be local
    // (`is_known_local`, as is_on_known_local_mount tells of its descriptor) and that its status
    // changed at least CRC_SETTLE_MARGIN_SECONDS before the read began. Otherwise nothing.
    void remember(const CrcKey& key, std::uint32_t crc, std::timespec read_began,
                  bool is_known_local);

private:
    struct Entry {
        CrcKey key;
        std::uint32_t crc = 0;
    };
    struct KeyHash {
        std::size_t operator()(const CrcKey& key) const;
    };
    // The order of use, newest first, and the look-up by key.
    using Entries = boost::multi_index_container<
        Entry, boost::multi_index::indexed_by<
                   boost::multi_index::sequenced<>,
                   boost::multi_index::hashed_unique<
                       boost::multi_index::member<Entry, CrcKey, &Entry::key>, KeyHash>>>;

    std::mutex mutex_;
    std::size_t capacity_;
    Entries entries_;
};

// The memory every archive of the process shares, made at its first use.
CrcMemory& crc_memory();
