/*
 * Looks up metadata and opens regular files, either waiting for the disk or from kernel memory
 * alone. Both public calls go through open_at for cached lookups, and would_block recognises the
 * EAGAIN it reports. One process-wide flag, shared by all threads, turns cached lookups off once
 * the kernel rejects them.
 */
#include "main/file_access.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using boost::system::error_code;

namespace {

// Cleared for good when the kernel turns out not to know cached lookups (before Linux 5.12).
std::atomic<bool> CACHED_LOOKUPS{true};

// Call it straight after the failing call, before anything else can overwrite errno.
error_code last_error()
{
    return {errno, boost::system::system_category()};
}

boost::system::result<UniqueFd> open_at(const char* path, int flags, Access access)
{
    if (access == Access::may_wait) {
        UniqueFd fd(::open(path, flags | O_CLOEXEC));
        if (!fd)
            return last_error();
        return fd;
    }
    if (!CACHED_LOOKUPS.load(std::memory_order_relaxed))
        return error_code(EAGAIN, boost::system::system_category());
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_CACHED;
    UniqueFd fd(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how)));
    if (!fd) {
        // These errors are taken to mean the kernel lacks openat2 or RESOLVE_CACHED. Reporting
        // EAGAIN makes an old kernel look like a cache miss, so would_block holds for it too.
        if (errno == ENOSYS || errno == EINVAL || errno == E2BIG) {
            CACHED_LOOKUPS.store(false, std::memory_order_relaxed);
            return error_code(EAGAIN, boost::system::system_category());
        }
        return last_error();
    }
    return fd;
}

} // namespace

boost::system::result<Metadata> read_metadata(const char* path, Access access)
{
    struct stat st {};
    if (access == Access::may_wait) {
        if (::stat(path, &st) != 0)
            return last_error();
    } else {
        // An O_PATH descriptor opens nothing: a device's driver never sees it.
        auto fd = open_at(path, O_PATH, access);
        if (!fd)
            return fd.error();
        if (::fstat(fd->get(), &st) != 0)
            return last_error();
    }
    // A directory or device still succeeds here with is_regular false; only open_regular_file
    // turns those into errors.
    return Metadata{S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_size)};
}

boost::system::result<UniqueFd> open_regular_file(const char* path, Access access,
                                                  struct stat* status)
{
    // O_NOCTTY keeps a terminal at this path from becoming the process's controlling one.
    auto fd = open_at(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, access);
    if (!fd)
        return fd.error();
    struct stat own {};
    struct stat& st = status ? *status : own;
    if (::fstat(fd->get(), &st) != 0)
        return last_error();
    // The type is checked on the open descriptor, so renaming the path cannot alter the verdict. A
    // caller's `status` is already filled when this refuses.
    if (!S_ISREG(st.st_mode))
        return error_code(EINVAL, boost::system::system_category());
    return std::move(*fd);
}

bool would_block(const error_code& ec)
{
    return ec == error_code(EAGAIN, boost::system::system_category());
}
