#include "local_response/entity_tag.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <random>

namespace {

const std::array<std::uint32_t, 4>& tag_key()
{
    static const std::array<std::uint32_t, 4> key = [] {
        std::random_device random;
        return std::array<std::uint32_t, 4>{random(), random(), random(), random()};
    }();
    return key;
}

} // namespace

TagHash::TagHash()
{
    hash_.process_bytes(tag_key().data(), sizeof(tag_key()));
}

std::string TagHash::tag()
{
    boost::uuids::detail::sha1::digest_type digest;
    hash_.get_digest(digest);
    // 96 bits: no two states of the files a server sends meet by chance.
    char text[1 + 24 + 1 + 1];
    const int length =
        std::snprintf(text, sizeof text, "\"%08x%08x%08x\"", digest[0], digest[1], digest[2]);
    return std::string(text, static_cast<std::size_t>(length));
}

void add_file_state(TagHash& hash, const FileStatus& status)
{
    const std::array<std::uint64_t, 5> state{static_cast<std::uint64_t>(status.device),
                                             static_cast<std::uint64_t>(status.inode), status.size,
                                             static_cast<std::uint64_t>(status.modified.tv_sec),
                                             static_cast<std::uint64_t>(status.modified.tv_nsec)};
    hash.add(state.data(), sizeof state);
}

std::string entity_tag(const FileStatus& status)
{
    TagHash hash;
    add_file_state(hash, status);
    return hash.tag();
}
