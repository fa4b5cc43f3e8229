#pragma once

#include <cstdint>

// What the server counts on from a file system, by its statfs(2) type.

// Whether the file system opens a file, reports its status and hands out its cached pages without
// waiting on a network, another machine or a user-space daemon: the kernel's own disk, memory and
// image file systems. A network file system (NFS, SMB, Ceph, AFS, 9p), a cluster one (GFS2,
// OCFS2) or FUSE (sshfs, virtiofs, ntfs-3g) may ask another machine or a process, so it is not;
// nor is anything unknown.
bool is_local_file_system(std::uint64_t f_type);

// Whether every change to the file system goes through this kernel, so that inotify reports it:
// local file systems, not an overlay (whose layers can be changed beneath it), nor network file
// systems or FUSE.
bool has_reliable_events(std::uint64_t f_type);
