#include "base/file_system_types.hpp"

#include <algorithm>
#include <iterator>

namespace {

struct FileSystemType {
    std::uint64_t f_type;
    bool is_local;
    bool has_reliable_events;
};

// Every file system type not here is neither.
constexpr FileSystemType FILE_SYSTEM_TYPES[] = {
    {0xef53, true, true},      // ext2, ext3, ext4
    {0x58465342, true, true},  // xfs
    {0x9123683e, true, true},  // btrfs
    {0xf2f52010, true, true},  // f2fs
    {0xca451a4e, true, true},  // bcachefs
    {0x2fc12fc1, true, false}, // zfs
    {0x01021994, true, true},  // tmpfs, devtmpfs
    {0x858458f6, true, true},  // ramfs
    // A container's root. Its layers are taken to be local, as container runtimes set them up.
    {0x794c7630, true, false}, // overlayfs
    {0x73717368, true, false}, // squashfs
    {0xe0f5e1e2, true, false}, // erofs
    {0x9660, true, false},     // iso9660
    {0x4d44, true, false},     // vfat
    {0x2011bab0, true, false}, // exfat
    {0x7366746e, true, false}, // ntfs3
};

const FileSystemType* find_type(std::uint64_t f_type)
{
    const auto* it = std::find_if(std::begin(FILE_SYSTEM_TYPES), std::end(FILE_SYSTEM_TYPES),
                                  [&](const FileSystemType& t) { return t.f_type == f_type; });
    return it == std::end(FILE_SYSTEM_TYPES) ? nullptr : it;
}

} // namespace

bool is_local_file_system(std::uint64_t f_type)
{
    const auto* type = find_type(f_type);
    return type != nullptr && type->is_local;
}

bool has_reliable_events(std::uint64_t f_type)
{
    const auto* type = find_type(f_type);
    return type != nullptr && type->has_reliable_events;
}
