/*
 * Builds keys from file status and keeps one CRC per key in a container that is both a hash table
 * and a list ordered by use. The read moment is taken first, then the status that makes the key;
 * find() looks the key up, and remember() stores a CRC computed by that read. Both calls move the
 * entry they touch to the front, so eviction takes from the back.
 */
#include "dir_to_zip/crc_memory.hpp"

#include <algorithm>
#include <initializer_list>
#include <sys/sysmacros.h>

#include <boost/container_hash/hash.hpp>

namespace {

// Whether the status of `key` changed at least the margin before `read_began`. Counted down
// from the read's moment, a time the clock gives, so that no time a file system hands out can
// overflow the sum.
bool is_settled(const CrcKey& key, std::timespec read_began)
{
    // For a read begun at 100 s and 500 ns the limit is 98 s: a change at 98 s and 500 ns is
    // settled, one at 98 s and 501 ns is not.
    const std::int64_t limit = std::int64_t{read_began.tv_sec} - CRC_SETTLE_MARGIN_SECONDS;
    return key.changed_sec < limit ||
           (key.changed_sec == limit && key.changed_nsec <= read_began.tv_nsec);
}

} // namespace

CrcKey CrcKey::of(const struct stat& st)
{
    return {static_cast<std::uint64_t>(st.st_dev),
            static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::uint64_t>(st.st_size),
            st.st_mtim.tv_sec,
            st.st_ctim.tv_sec,
            static_cast<std::uint32_t>(st.st_mtim.tv_nsec),
            static_cast<std::uint32_t>(st.st_ctim.tv_nsec)};
}

CrcKey CrcKey::of(const struct statx& stx)
{
    // The device number is packed from its two halves into the form of st_dev, so both overloads
    // give one file equal keys.
    return {static_cast<std::uint64_t>(makedev(stx.stx_dev_major, stx.stx_dev_minor)),
            stx.stx_ino,
            stx.stx_size,
            stx.stx_mtime.tv_sec,
            stx.stx_ctime.tv_sec,
            stx.stx_mtime.tv_nsec,
            stx.stx_ctime.tv_nsec};
}

std::timespec crc_read_moment()
{
    std::timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

std::size_t CrcMemory::KeyHash::operator()(const CrcKey& key) const
{
    std::size_t seed = 0;
    for (std::uint64_t part :
         {key.device, key.inode, key.size, static_cast<std::uint64_t>(key.modified_sec),
          static_cast<std::uint64_t>(key.changed_sec), std::uint64_t{key.modified_nsec},
          std::uint64_t{key.changed_nsec}})
        boost::hash_combine(seed, part);
    return seed;
}

CrcMemory::CrcMemory(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

std::optional<std::uint32_t> CrcMemory::find(const CrcKey& key)
{
    std::lock_guard lock(mutex_);
    const auto& by_key = entries_.get<1>();
    auto it = by_key.find(key);
    if (it == by_key.end())
        return std::nullopt;
    // Relocating relinks the entry without invalidating iterators, so `it` can still be read
    // below.
    entries_.relocate(entries_.begin(), entries_.project<0>(it));
    return it->crc;
}

void CrcMemory::remember(const CrcKey& key, std::uint32_t crc, std::timespec read_began,
                         bool is_known_local)
{
    if (!is_known_local || !is_settled(key, read_began))
        return;
    std::lock_guard lock(mutex_);
    // When the key is already present nothing is inserted, and `it` points to the existing entry.
    auto [it, is_new] = entries_.push_front(Entry{key, crc});
    if (!is_new) {
        entries_.modify(it, [crc](Entry& e) { e.crc = crc; });
        entries_.relocate(entries_.begin(), it);
    } else if (entries_.size() > capacity_) {
        entries_.pop_back();
    }
}

CrcMemory& crc_memory()
{
    static CrcMemory memory;
    return memory;
}
