/*
 * Checks the classification of file system type numbers with two tables, one that must be accepted
 * and one that must be refused. Unknown numbers belong to the second, so refusal is the default.
 */
#include "base/local_mounts.hpp"

#include <cstdint>

#include <gtest/gtest.h>

namespace {

struct FileSystem {
    const char* name;
    std::uint64_t f_type;
};

// Types as statfs(2) reports them (linux/magic.h).
constexpr FileSystem LOCAL[] = {
    {"ext4", 0xef53},      {"xfs", 0x58465342},       {"btrfs", 0x9123683e},
    {"tmpfs", 0x01021994}, {"overlayfs", 0x794c7630},
};
// Network, cluster and FUSE file systems, kernel interfaces, and types never heard of.
constexpr FileSystem OTHERS[] = {
    {"nfs", 0x6969},      {"smb", 0x517b},       {"cifs", 0xff534d42},
    {"smb2", 0xfe534d42}, {"fuse", 0x65735546},  {"9p", 0x01021997},
    {"ceph", 0x00c36400}, {"afs", 0x6b414653},   {"coda", 0x73757245},
    {"gfs2", 0x01161970}, {"ocfs2", 0x7461636f}, {"proc", 0x9fa0},
    {"devpts", 0x1cd1},   {"nothing", 0},        {"ext4 above 32 bits", 0x1'0000'ef53},
};

TEST(LocalMounts, OnlyFileSystemsKnownToBeLocalAre)
{
    for (const auto& file_system : LOCAL)
        EXPECT_TRUE(is_local_file_system(file_system.f_type)) << file_system.name;
    // The last entry has the ext4 number in its low 32 bits, so a check that cut the value to 32
    // bits would wrongly accept it.
    for (const auto& file_system : OTHERS)
        EXPECT_FALSE(is_local_file_system(file_system.f_type)) << file_system.name;
}

} // namespace
