#include "base/local_mounts.hpp"
#include "mount_namespace.hpp"
#include "scratch_dir.hpp"

#include <cstdint>
#include <filesystem>
#include <sys/mount.h>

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

class LaneTest : public ScratchDirTest {};

// Work on any mount of one file system waits on the same server, so it goes in one lane: a hung
// one then holds one lane's share of the pool however many places it is mounted at.
TEST_F(LaneTest, TheBindMountsOfAFileSystemAreOneLane)
{
    in_own_mount_namespace([this] {
        std::filesystem::current_path(root_);
        std::filesystem::create_directories("a/deeper");
        std::filesystem::create_directory("b");
        ASSERT_EQ(::mount("a", "b", nullptr, MS_BIND, nullptr), 0);
        for (const char* path : {".", "a", "b"})
            learn_mount(path);

        const Lane here = lane_of("");
        EXPECT_TRUE(here.is_local);
        for (const char* path : {"a", "b", "b/deeper", "b/not-there"})
            EXPECT_EQ(lane_of(path), here) << path;
        EXPECT_NE(lane_of("/proc"), here);
    });
}

} // namespace
