#pragma once

#include "base/file_system_types.hpp"
#include "base/runtime.hpp"

#include <cstdint>
#include <string_view>
#include <sys/stat.h>

// Which files a worker thread may touch. Looking up, opening, reading the status of a file the
// kernel holds in memory, or sending its cached pages, never waits on a local file system, but
// may on a network file system or FUSE (which check with their server or daemon first), and
// forever on a hung one. Each mount is decided once, with statfs(2) on the blocking pool.

// A mount as statx(2) names it. The device is part of it for kernels whose mount IDs are given to
// a new mount once the old one is gone: both would have to be taken over at once.
struct MountKey {
    std::uint64_t mount_id = 0;
    std::uint64_t device = 0;
    bool operator==(const MountKey&) const = default;
};

// The mount of a statx(2) answer asked for kernel_features().mount_id_mask.
MountKey mount_of(const struct statx& stx);

// Whether the mount `key` is known to hold a local file system; never waits. The first time a
// mount is met, a duplicate of `fd` (a descriptor of a file on it; O_PATH will do) goes to the
// blocking pool, where statfs decides; the answer is no until then.
bool is_known_local(MountKey key, int fd);

// is_known_local for the mount of the open file `fd`.
bool is_on_known_local_mount(int fd);

// Decides with statfs(2) whether the file system holding `path` is a local one, as the first
// look at a file on it has the pool do. May wait on the file system's server: run it on the
// blocking pool.
void learn_mount(const char* path);

// The lane of blocking work on `path` (relative to the serving directory, "" for itself): the
// file system (the device) of the path or of its deepest ancestor that the kernel holds in
// memory, where the work is bound to reach, counted as local once its mount is known to be (as
// is_known_local tells, which this sets learning); else, where the kernel cannot name mounts, the
// path's first component. Never waits, but takes a system call or a few: for work that is going
// to the pool anyway.
Lane lane_of(std::string_view path);

// The lane of blocking work on the open file `fd`, as above; never waits.
Lane lane_of_file(int fd);
