#include "base/kernel_features.hpp"

#include "base/congestion_control.hpp"
#include "base/fd.hpp"
#include "base/openat2.hpp"

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef SYS_cachestat
#define SYS_cachestat 451
#endif
#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x4000U
#endif

namespace {

// The root directory is always in the caches, so a kernel that knows RESOLVE_CACHED resolves it;
// an older kernel, or a sandbox without openat2, refuses the call.
bool probe_cached_lookup()
{
    return bool(open_resolved(AT_FDCWD, "/", O_PATH, RESOLVE_CACHED));
}

// A kernel answers only the bits it knows of, and every one since Linux 5.8 sets STATX_MNT_ID.
std::uint32_t probe_mount_id_mask()
{
    struct statx stx {};
    if (::statx(AT_FDCWD, "/", AT_STATX_DONT_SYNC, STATX_MNT_ID_UNIQUE, &stx) != 0)
        return 0;
    if (stx.stx_mask & STATX_MNT_ID_UNIQUE)
        return STATX_MNT_ID_UNIQUE;
    return stx.stx_mask & STATX_MNT_ID;
}

// A kernel with cachestat checks the descriptor first: a bad one gets EBADF, where a kernel or
// sandbox without the call answers ENOSYS (or EPERM).
bool probe_cache_status()
{
    std::uint64_t range[2] = {0, 0};
    std::uint64_t status[5] = {};
    return ::syscall(SYS_cachestat, -1, range, status, 0) != 0 && errno == EBADF;
}

bool probe_unpaced_congestion_control()
{
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return fd && choose_unpaced_congestion_control(fd.get());
}

KernelFeatures probe()
{
    KernelFeatures features;
    features.mount_id_mask = probe_mount_id_mask();
    features.has_cached_lookups = probe_cached_lookup() && features.mount_id_mask != 0;
    features.has_cache_status = probe_cache_status();
    features.has_unpaced_congestion_control = probe_unpaced_congestion_control();
    return features;
}

} // namespace

const KernelFeatures& kernel_features()
{
    static const KernelFeatures features = probe();
    return features;
}
