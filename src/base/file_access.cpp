#include "base/file_access.hpp"

#include "base/changing_names.hpp"
#include "base/kernel_features.hpp"
#include "base/local_mounts.hpp"
#include "base/openat2.hpp"

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using boost::system::error_code;

namespace {

error_code last_error()
{
    return {errno, boost::system::system_category()};
}

// The look-up's own outcomes, apart from every error the kernel reports: a real EAGAIN or ESTALE
// (an NFS handle gone stale) is the kernel's failure, never read as one of these.
enum class Outcome { would_block = 1, changed };

class OutcomeCategory : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "tandrel lookup"; }
    std::string message(int value) const override
    {
        return value == static_cast<int>(Outcome::would_block)
                   ? "the answer needs a look that may wait"
                   : "the name leads to another file than the one looked at";
    }
};

error_code outcome(Outcome which)
{
    static const OutcomeCategory category;
    return {static_cast<int>(which), category};
}

// The failures of a cached lookup that hold as they are: the caches know the name is missing,
// or the path cannot lead anywhere.
bool is_final_lookup_error(int error)
{
    return error == ENOENT || error == ENOTDIR || error == ELOOP || error == ENAMETOOLONG ||
           error == EACCES;
}

boost::system::result<UniqueFd> open_at(int at, const char* path, int flags, Access access)
{
    if (access == Access::may_wait) {
        UniqueFd fd(::openat(at, path, flags | O_CLOEXEC));
        if (!fd)
            return last_error();
        return fd;
    }
    if (!kernel_features().has_cached_lookups)
        return outcome(Outcome::would_block);
    UniqueFd fd = open_resolved(at, path, static_cast<std::uint64_t>(flags), RESOLVE_CACHED);
    if (!fd) {
        // Only what the caches answer for sure is final. Anything else (a driver's EINVAL, E2BIG,
        // a sandbox's EPERM) sends this one call to the pool, whose plain call says what it is.
        if (is_final_lookup_error(errno))
            return last_error();
        return outcome(Outcome::would_block);
    }
    return fd;
}

// The status of the file that the O_PATH descriptor `fd` refers to, as the kernel holds it, for a
// file system known to be local; would_block (the pool's part) for any other, and when the kernel
// cannot say. A statx that may not sync never asks a network file system's server. It takes the
// place of fstat(2), and names the mount too.
error_code read_cached_status(int fd, struct stat& st)
{
    const std::uint32_t mount_id_mask = kernel_features().mount_id_mask;
    const std::uint32_t wanted = STATX_TYPE | STATX_SIZE | STATX_INO | mount_id_mask;
    struct statx stx {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_BASIC_STATS | mount_id_mask,
                &stx) != 0 ||
        (stx.stx_mask & wanted) != wanted)
        return outcome(Outcome::would_block);
    if (!is_known_local(mount_of(stx), fd))
        return outcome(Outcome::would_block);
    st = {};
    st.st_dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    st.st_ino = stx.stx_ino;
    st.st_mode = stx.stx_mode;
    st.st_nlink = stx.stx_nlink;
    st.st_uid = stx.stx_uid;
    st.st_gid = stx.stx_gid;
    st.st_rdev = makedev(stx.stx_rdev_major, stx.stx_rdev_minor);
    st.st_size = static_cast<off_t>(stx.stx_size);
    st.st_blksize = static_cast<blksize_t>(stx.stx_blksize);
    st.st_blocks = static_cast<blkcnt_t>(stx.stx_blocks);
    st.st_atim = {stx.stx_atime.tv_sec, stx.stx_atime.tv_nsec};
    st.st_mtim = {stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec};
    st.st_ctim = {stx.stx_ctime.tv_sec, stx.stx_ctime.tv_nsec};
    return {};
}

boost::system::result<Metadata> read_metadata_at(int at, const char* path, Access access)
{
    struct stat st {};
    if (access == Access::may_wait) {
        if (::fstatat(at, path, &st, 0) != 0)
            return last_error();
    } else {
        // An O_PATH descriptor opens nothing: a device's driver never sees it.
        auto fd = open_at(at, path, O_PATH, access);
        if (!fd)
            return fd.error();
        if (auto ec = read_cached_status(fd->get(), st))
            return ec;
    }
    return Metadata{S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_size), st.st_dev,
                    st.st_ino};
}

boost::system::result<OpenFile> open_seen_file_at(int at, const char* path, Access access,
                                                  const Metadata& seen)
{
    if (!seen.is_regular)
        return error_code(EINVAL, boost::system::system_category());
    auto fd = open_at(at, path, O_RDONLY | O_NONBLOCK | O_NOCTTY, access);
    if (!fd)
        return fd.error();
    struct stat status {};
    if (::fstat(fd->get(), &status) != 0)
        return last_error();
    if (!S_ISREG(status.st_mode) || status.st_dev != seen.device || status.st_ino != seen.inode)
        return outcome(Outcome::changed);
    return OpenFile{std::make_shared<const UniqueFd>(std::move(*fd)), FileStatus::of(status)};
}

} // namespace

boost::system::result<Metadata> read_metadata(const char* path, Access access)
{
    return read_metadata_at(AT_FDCWD, path, access);
}

boost::system::result<OpenFile> open_seen_file(const char* path, Access access,
                                               const Metadata& seen)
{
    return open_seen_file_at(AT_FDCWD, path, access, seen);
}

boost::system::result<OpenFile> open_regular_file(const char* path, Access access)
{
    return open_regular_file(AT_FDCWD, path, access);
}

boost::system::result<OpenFile> open_regular_file(int at, const char* path, Access access)
{
    return look_until_settled(
        [&]() -> boost::system::result<OpenFile> {
            auto meta = read_metadata_at(at, path, access);
            if (!meta)
                return meta.error();
            return open_seen_file_at(at, path, access, *meta);
        },
        [](const boost::system::result<OpenFile>& file) {
            return !file && is_changed(file.error());
        });
}

boost::system::result<FileStatus> read_readable_status(int at, const char* path)
{
    struct stat st {};
    if (::fstatat(at, path, &st, 0) != 0)
        return last_error();
    if (!S_ISREG(st.st_mode))
        return error_code(EINVAL, boost::system::system_category());
    // The check an open for reading makes, with the rights the process has: a file it could not
    // open is not one it can send.
    if (::faccessat(at, path, R_OK, AT_EACCESS) != 0)
        return last_error();
    return FileStatus::of(st);
}

bool would_block(const error_code& ec)
{
    return ec == outcome(Outcome::would_block);
}

bool is_changed(const error_code& ec)
{
    return ec == outcome(Outcome::changed);
}
