#include "local_response/entity_tag.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>

namespace {

const std::array<std::uint32_t, 4>& tag_key()
{
    static const std::array<std::uint32_t, 4> key = [] {
        std::random_device random;
        return std::array<std::uint32_t, 4>{random(), random(), random(), random()};
    }();
    return key;
}

using FileState = std::array<std::uint64_t, 5>;

FileState state_of(const FileStatus& status)
{
    return {static_cast<std::uint64_t>(status.device), static_cast<std::uint64_t>(status.inode),
            status.size, static_cast<std::uint64_t>(status.modified.tv_sec),
            static_cast<std::uint64_t>(status.modified.tv_nsec)};
}

// Tags a thread made last, by the state they were made of: a file answered again in the same
// state, as every revalidation of a current copy is, costs no hash, which would take a 304 as
// long again as the rest of its work. 64 slots of some 80 bytes a thread; a slot is taken over
// by the next state that falls in it.
constexpr std::size_t REMEMBERED_TAGS = 64;

struct RememberedTag {
    FileState state{};
    std::optional<TagText> tag;
};

std::size_t slot_of(const FileState& state)
{
    std::uint64_t mixed = 0;
    for (std::uint64_t part : state)
        mixed = (mixed ^ part) * 0x9E3779B97F4A7C15ULL;
    return static_cast<std::size_t>(mixed >> 58) % REMEMBERED_TAGS;
}

} // namespace

TagHash::TagHash()
{
    hash_.process_bytes(tag_key().data(), sizeof(tag_key()));
}

TagText TagHash::tag()
{
    boost::uuids::detail::sha1::digest_type digest;
    hash_.get_digest(digest);
    // 96 bits: no two states of the files a server sends meet by chance.
    char text[TagText::SIZE + 1];
    std::snprintf(text, sizeof text, "\"%08x%08x%08x\"", digest[0], digest[1], digest[2]);
    std::array<char, TagText::SIZE> bytes;
    std::copy_n(text, bytes.size(), bytes.data());
    return TagText(bytes);
}

void add_file_state(TagHash& hash, const FileStatus& status)
{
    const FileState state = state_of(status);
    hash.add(state.data(), sizeof state);
}

TagText entity_tag(const FileStatus& status)
{
    thread_local std::array<RememberedTag, REMEMBERED_TAGS> remembered;
    const FileState state = state_of(status);
    RememberedTag& slot = remembered[slot_of(state)];
    if (!slot.tag || slot.state != state) {
        TagHash hash;
        add_file_state(hash, status);
        slot = RememberedTag{state, hash.tag()};
    }
    return *slot.tag;
}
