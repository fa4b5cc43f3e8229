#include "dir_to_zip/crc_memory.hpp"

#include <algorithm>
#include <bit>
#include <sys/sysmacros.h>

namespace {

std::uint64_t mix(std::uint64_t h, std::uint64_t v)
{
    h ^= v + 0x9E3779B97F4A7C15 + (h << 6) + (h >> 2);
    return h * 0xBF58476D1CE4E5B9;
}

std::uint64_t hash_of(const CrcKey& key)
{
    std::uint64_t h = mix(0, key.inode);
    h = mix(h, key.device);
    h = mix(h, key.size);
    h = mix(h, static_cast<std::uint64_t>(key.modified_sec) ^
                   (std::uint64_t{key.modified_nsec} << 32));
    h = mix(h,
            static_cast<std::uint64_t>(key.changed_sec) ^ (std::uint64_t{key.changed_nsec} << 32));
    return h ^ (h >> 31);
}

// Whether the status of `key` changed at least the margin before `read_began`. Counted down
// from the read's moment, a time the clock gives, so that no time a file system hands out can
// overflow the sum.
bool is_settled(const CrcKey& key, std::timespec read_began)
{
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

CrcMemory::CrcMemory(std::size_t capacity)
    : capacity_(std::min<std::size_t>(std::max<std::size_t>(capacity, 1), NONE - 1)),
      index_(std::bit_ceil(2 * capacity_), NONE)
{
    static_assert(sizeof(Entry) == 64, "the size CRC_MEMORY_ENTRIES's bound counts with");
    entries_.reserve(capacity_);
}

std::optional<std::uint32_t> CrcMemory::find(const CrcKey& key)
{
    std::lock_guard lock(mutex_);
    const std::uint32_t at = index_[slot_of(key)];
    if (at == NONE)
        return std::nullopt;
    unlink(at);
    make_newest(at);
    return entries_[at].crc;
}

void CrcMemory::remember(const CrcKey& key, std::uint32_t crc, std::timespec read_began,
                         bool is_known_local)
{
    if (!is_known_local || !is_settled(key, read_began))
        return;
    std::lock_guard lock(mutex_);
    std::size_t slot = slot_of(key);
    std::uint32_t at = index_[slot];
    if (at != NONE) {
        unlink(at);
    } else if (entries_.size() < capacity_) {
        at = static_cast<std::uint32_t>(entries_.size());
        entries_.push_back({key});
    } else {
        at = oldest_;
        unlink(at);
        unindex(slot_of(entries_[at].key));
        entries_[at].key = key;
        // The shift may have moved the free slot the key's probe ends at.
        slot = slot_of(key);
    }
    entries_[at].crc = crc;
    index_[slot] = at;
    make_newest(at);
}

std::size_t CrcMemory::slot_of(const CrcKey& key) const
{
    const std::size_t mask = index_.size() - 1;
    std::size_t slot = hash_of(key) & mask;
    while (index_[slot] != NONE && !(entries_[index_[slot]].key == key))
        slot = (slot + 1) & mask;
    return slot;
}

void CrcMemory::unlink(std::uint32_t at)
{
    Entry& e = entries_[at];
    (e.older == NONE ? oldest_ : entries_[e.older].newer) = e.newer;
    (e.newer == NONE ? newest_ : entries_[e.newer].older) = e.older;
    e.older = e.newer = NONE;
}

void CrcMemory::make_newest(std::uint32_t at)
{
    entries_[at].older = newest_;
    (newest_ == NONE ? oldest_ : entries_[newest_].newer) = at;
    newest_ = at;
}

void CrcMemory::unindex(std::size_t slot)
{
    // Every key probed past the emptied slot from a home at or before it would no longer be
    // found: it moves into the hole, which then opens where it was.
    const std::size_t mask = index_.size() - 1;
    std::size_t hole = slot;
    for (std::size_t next = (slot + 1) & mask; index_[next] != NONE; next = (next + 1) & mask) {
        const std::size_t home = hash_of(entries_[index_[next]].key) & mask;
        if (((next - home) & mask) >= ((next - hole) & mask)) {
            index_[hole] = index_[next];
            hole = next;
        }
    }
    index_[hole] = NONE;
}

CrcMemory& crc_memory()
{
    static CrcMemory memory;
    return memory;
}
