/*
 * Closes descriptors as they are replaced, carries writes past short counts and recognises
 * descriptor exhaustion.
 */
#include "base/fd.hpp"

#include <cerrno>
#include <unistd.h>

#include <boost/system/errc.hpp>

void UniqueFd::reset(int fd)
{
    // A self-move has already set fd_ to -1, so nothing is closed.
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

std::size_t write_until_stopped(int fd, std::string_view bytes)
{
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // After 3 of 10 bytes, the next call asks for 7.
        written += static_cast<std::size_t>(n);
    }
    return written;
}

bool is_out_of_descriptors(const boost::system::error_code& ec)
{
    namespace errc = boost::system::errc;
    return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system;
}
