#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include <boost/system/error_code.hpp>

// An open file descriptor with one owner; closed when dropped or replaced.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset(int fd = -1);
    // Gives up ownership without closing.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

// A descriptor that several owners may use at once (an open file that several answers send);
// closed when the last one drops it.
using SharedFd = std::shared_ptr<const UniqueFd>;

// Writes `bytes` with as few write(2) calls as the descriptor allows: a short write is continued
// while it makes progress, and a write that fails or writes nothing gives up on the rest (a
// closed terminal, a full disk, a non-blocking descriptor that would block). Returns how many
// bytes were written.
std::size_t write_until_stopped(int fd, std::string_view bytes);

// Whether write_until_stopped wrote everything.
inline bool write_all(int fd, std::string_view bytes)
{
    return write_until_stopped(fd, bytes) == bytes.size();
}

// Whether `ec` says the process (or the system) has no descriptor left to give.
bool is_out_of_descriptors(const boost::system::error_code& ec);
