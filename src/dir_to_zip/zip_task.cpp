#include "dir_to_zip/zip_task.hpp"

#include "dir_to_zip/walk.hpp"
#include "dir_to_zip/zip_writer.hpp"
#include "main/runtime.hpp"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/error.hpp>

using boost::system::error_code;

namespace {

class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~UniqueFd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// A regular file, open for reading, with what the entry needs from its status.
struct OpenedFile {
    UniqueFd fd;
    std::string name;
    DosDateTime when;
    std::uint64_t size = 0;
};

// The next item of the walk that opens as a regular file. Blocking: reads directories, opens
// and checks files.
std::optional<OpenedFile> open_next_file(TreeWalk& walk)
{
    while (auto item = walk.next()) {
        // Without O_NONBLOCK a FIFO with no writer would hold the open forever; what the item
        // really is only shows once it is open, since it may have changed since the listing.
        UniqueFd fd(::open(item->path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (fd.get() < 0)
            continue;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        int flags = ::fcntl(fd.get(), F_GETFL);
        if (flags >= 0)
            ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
        return OpenedFile{std::move(fd), to_utf8_lossy(item->name),
                          local_date_time(st.st_mtim.tv_sec),
                          static_cast<std::uint64_t>(st.st_size)};
    }
    return std::nullopt;
}

// Reads an open file on the blocking pool, so that a slow disk holds no worker thread.
class FileSource {
public:
    explicit FileSource(int fd) : fd_(fd) {}

    net::awaitable<boost::system::result<std::size_t>> read_some(net::mutable_buffer buf)
    {
        co_return co_await run_blocking([fd = fd_, buf]() -> boost::system::result<std::size_t> {
            for (;;) {
                ssize_t n = ::read(fd, buf.data(), buf.size());
                if (n >= 0)
                    return static_cast<std::size_t>(n);
                if (errno != EINTR)
                    return error_code(errno, boost::system::system_category());
            }
        });
    }

private:
    int fd_;
};

} // namespace

net::awaitable<void> zip_task(std::string root, PipeWriter writer)
{
    ZipStreamWriter<PipeWriter> zip(std::move(writer));
    TreeWalk walk(std::move(root));
    for (;;) {
        std::optional<OpenedFile> file =
            co_await run_blocking([&walk] { return open_next_file(walk); });
        if (!file)
            break;
        FileSource source(file->fd.get());
        auto ec = co_await zip.add_entry(std::move(file->name), file->when, source, file->size);
        if (ec == net::error::broken_pipe)
            co_return; // the client is gone: the rest of the tree would go nowhere
    }
    co_await zip.finish();
}
