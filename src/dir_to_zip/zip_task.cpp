#include "dir_to_zip/zip_task.hpp"

#include "dir_to_zip/walk.hpp"
#include "dir_to_zip/zip_writer.hpp"
#include "html/utf8.hpp"
#include "logger/fd.hpp"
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

// File data are read in blocks of this size, one trip to the blocking pool per block; a file
// that fits in one block costs one trip in all, since its open brings the first block along.
// The bytes in the archive do not depend on it.
constexpr std::size_t FILE_BLOCK_SIZE = 65536;

struct Block {
    boost::system::result<std::size_t> filled;
    bool is_at_end = false;
};

// Fills `buf` until it is full or the file ends. Blocking.
Block read_block(int fd, char* buf)
{
    std::size_t total = 0;
    while (total < FILE_BLOCK_SIZE) {
        ssize_t n = ::read(fd, buf + total, FILE_BLOCK_SIZE - total);
        if (n > 0)
            total += static_cast<std::size_t>(n);
        else if (n == 0)
            return {total, true};
        else if (errno != EINTR)
            return {error_code(errno, boost::system::system_category())};
    }
    return {total, false};
}

// A regular file, open for reading, with what the entry needs from its status and the first
// block of its data.
struct OpenedFile {
    UniqueFd fd;
    std::string name;
    DosDateTime when;
    std::uint64_t size = 0;
    Block first;
};

// The next item of the walk that opens as a regular file, its first block read into `buf`.
// Blocking: reads directories, opens and reads files.
std::optional<OpenedFile> open_next_file(TreeWalk& walk, char* buf)
{
    while (auto item = walk.next()) {
        // Without O_NONBLOCK a FIFO with no writer would hold the open forever; what the item
        // really is only shows once it is open, since it may have changed since the listing.
        // The flag can stay: plain reads of a regular file ignore it.
        UniqueFd fd(::open(item->path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (!fd)
            continue;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        Block first = read_block(fd.get(), buf);
        return OpenedFile{std::move(fd), repair_utf8(item->name),
                          local_date_time(st.st_mtim.tv_sec),
                          static_cast<std::uint64_t>(st.st_size), first};
    }
    return std::nullopt;
}

// The data of an open file, block by block into the task's buffer, read on the blocking pool
// so that a slow disk holds no worker thread.
class FileSource {
public:
    FileSource(int fd, char* buf, Block first) : fd_(fd), buf_(buf), first_(first) {}

    net::awaitable<boost::system::result<net::const_buffer>> next_piece()
    {
        Block block;
        if (first_) {
            block = *first_;
            first_.reset();
        } else if (is_at_end_) {
            co_return net::const_buffer{};
        } else {
            block = co_await run_blocking([fd = fd_, buf = buf_] { return read_block(fd, buf); });
        }
        if (!block.filled)
            co_return block.filled.error();
        is_at_end_ = block.is_at_end;
        co_return net::const_buffer(buf_, *block.filled);
    }

private:
    int fd_;
    char* buf_;
    std::optional<Block> first_;
    bool is_at_end_ = false;
};

} // namespace

net::awaitable<void> zip_task(std::string root, PipeWriter writer)
{
    ZipStreamWriter<PipeWriter> zip(std::move(writer));
    TreeWalk walk(std::move(root));
    auto buf = std::make_unique_for_overwrite<char[]>(FILE_BLOCK_SIZE);
    for (;;) {
        std::optional<OpenedFile> file =
            co_await run_blocking([&walk, b = buf.get()] { return open_next_file(walk, b); });
        if (!file)
            break;
        FileSource source(file->fd.get(), buf.get(), file->first);
        auto ec = co_await zip.add_entry(std::move(file->name), file->when, source, file->size);
        if (ec == net::error::broken_pipe)
            co_return; // the client is gone: the rest of the tree would go nowhere
    }
    co_await zip.finish();
}
