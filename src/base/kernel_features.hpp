#pragma once

#include <cstdint>

// What the kernel lets the server use, found out once: the first call probes, and start-up makes
// it before any worker runs. Nothing is switched off later: a feature that fails one call
// sends that call to its fallback, never the ones after it.
struct KernelFeatures {
    // The statx mask bit that names a file's mount (see local_mounts.hpp), which tells whether
    // its file system is a local one: STATX_MNT_ID_UNIQUE (Linux 6.8) is never given to another
    // mount, STATX_MNT_ID (5.8) may be once its mount is gone. Without either, no file system is
    // known to be local, and the worker threads leave every file to the blocking pool.
    std::uint32_t mount_id_mask = 0;
    // Lookups and opens of what the kernel holds in memory, made on a worker thread: openat2
    // with RESOLVE_CACHED (Linux 5.12), and mount IDs. Without them every lookup and open goes to
    // the blocking pool.
    bool has_cached_lookups = false;
    // cachestat (Linux 6.5) shows whether a file's pages are in memory, so that sendfile never
    // waits for the disk. Without it every byte is read into the server and written out.
    bool has_cache_status = false;
    // A connection may choose Reno congestion control (TCP_CONGESTION, Linux 2.6.13), which the
    // kernel has built in and lets any process choose unless the administrator withholds it; see
    // loopback_pacing.hpp. Without it every connection is sent with the system's choice.
    bool has_unpaced_congestion_control = false;
};

// The features of the running kernel. Probes on the first call, which may throw only on a
// failure to allocate.
const KernelFeatures& kernel_features();
