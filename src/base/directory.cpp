/*
 * Reads a directory through a DIR stream: both opens hand their stream to the Directory they
 * return, and next() pulls entries from it until readdir gives null.
 */
#include "base/directory.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <boost/system/error_code.hpp>

namespace {

bool is_dot_or_dot_dot(const char* name)
{
    // Stops at the first mismatch, so it never reads past the terminator; ".git" fails at name[1],
    // "..a" at name[2].
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

} // namespace

boost::system::result<Directory> Directory::open(const char* path)
{
    DIR* dir = ::opendir(path);
    if (!dir)
        return boost::system::error_code(errno, boost::system::system_category());
    return Directory(dir);
}

boost::system::result<Directory> Directory::open_at(int at, const char* name)
{
    int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return boost::system::error_code(errno, boost::system::system_category());
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        // Saved before close(), which may overwrite errno. A failed fdopendir leaves fd with this
        // function, so it must be closed here.
        auto ec = boost::system::error_code(errno, boost::system::system_category());
        ::close(fd);
        return ec;
    }
    return Directory(dir);
}

std::optional<DirectoryEntry> Directory::next()
{
    while (dir_) {
        const dirent* entry = ::readdir(dir_.get());
        if (!entry) {
            dir_.reset();
            break;
        }
        if (!is_dot_or_dot_dot(entry->d_name))
            return DirectoryEntry{entry->d_name, entry->d_type};
    }
    return std::nullopt;
}
