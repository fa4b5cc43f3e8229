#include "logger/log_file.hpp"

#include "base/fd.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

SetOnce<std::string> LOG_FILE;

namespace {

constexpr mode_t LOG_FILE_MODE = 0666; // narrowed by the umask, as for any file the user makes

// The names operators know from the error's diagnostic form; the rest are lumped together.
std::string_view error_kind(int error)
{
    switch (error) {
    case ENOENT:
        return "NotFound";
    case EPERM:
    case EACCES:
        return "PermissionDenied";
    case EEXIST:
        return "AlreadyExists";
    case ENOTDIR:
        return "NotADirectory";
    case EISDIR:
        return "IsADirectory";
    case EROFS:
        return "ReadOnlyFilesystem";
    case ELOOP:
        return "FilesystemLoop";
    case ENAMETOOLONG:
        return "InvalidFilename";
    case ENOSPC:
        return "StorageFull";
    case EDQUOT:
        return "FilesystemQuotaExceeded";
    case EFBIG:
        return "FileTooLarge";
    case ETXTBSY:
        return "ExecutableFileBusy";
    case EBUSY:
        return "ResourceBusy";
    case EINVAL:
        return "InvalidInput";
    case EINTR:
        return "Interrupted";
    case EAGAIN:
        return "WouldBlock";
    case ENOMEM:
        return "OutOfMemory";
    default:
        return "Uncategorized";
    }
}

} // namespace

std::string describe_os_error(int error)
{
    std::string out = "Os { code: " + std::to_string(error) + ", kind: ";
    out += error_kind(error);
    out += ", message: \"";
    for (char c : std::system_category().message(error)) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += "\" }";
    return out;
}

// The file's side of the writer: all of it the writing thread's, but the counts.
struct LogFileWriter::File {
    File(const SetOnce<std::string>& p, Report r) : path(&p), report(std::move(r)) {}

    void write_batch(std::string_view lines)
    {
        if (!open_file())
            return;
        if (!cut_rest.empty()) {
            const std::size_t n = write_until_stopped(file.get(), cut_rest);
            cut_rest.erase(0, n);
            if (!cut_rest.empty()) {
                lose(lines);
                return;
            }
        }
        const std::size_t n = write_until_stopped(file.get(), lines);
        if (n == lines.size()) {
            is_taking.store(true, std::memory_order_relaxed);
            return;
        }
        std::string_view unwritten = lines.substr(n);
        if (n != 0 && lines[n - 1] != '\n') {
            // Cut in the middle of a line: its rest goes first at the next batch.
            const std::size_t end = unwritten.find('\n') + 1;
            cut_rest.assign(unwritten.substr(0, end));
            unwritten.remove_prefix(end);
        }
        lose(unwritten);
    }

    void lose(std::string_view lines)
    {
        is_taking.store(false, std::memory_order_relaxed);
        const auto count = static_cast<std::uint64_t>(std::count(lines.begin(), lines.end(), '\n'));
        lost.fetch_add(count, std::memory_order_relaxed);
    }

    bool open_file()
    {
        const std::string* name = path->get();
        if (name == nullptr)
            return false;
        struct stat status {};
        if (file && ::stat(name->c_str(), &status) == 0 && status.st_dev == file_dev &&
            status.st_ino == file_ino)
            return true;
        if (!cut_rest.empty()) {
            // The line cut short stays so in the file the path no longer names.
            lose(cut_rest);
            cut_rest.clear();
        }
        // Non-blocking, so that a FIFO without a reader fails instead of waiting for one.
        // Appending, so that a file emptied in place under us (logrotate's copytruncate) goes on
        // at its new end instead of leaving a hole of zeros up to the old offset. Emptied only
        // until the run's first open: a file found at the path later (logrotate's create, or one
        // an operator moved there) keeps what it holds.
        const int emptying = has_opened ? 0 : O_TRUNC;
        int fd =
            ::open(name->c_str(), O_WRONLY | O_CREAT | O_APPEND | emptying | O_CLOEXEC | O_NONBLOCK,
                   LOG_FILE_MODE);
        if (fd < 0) {
            const int error = errno;
            file.reset();
            if (!is_failure_reported) {
                // Once until an open succeeds: the report is a line for this file too.
                is_failure_reported = true;
                report("Failed to create log file: Err(" + describe_os_error(error) + ")");
            }
            return false;
        }
        // The writes may wait for a slow reader: they wait on this thread alone.
        if (int flags = ::fcntl(fd, F_GETFL); flags >= 0)
            (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        file.reset(fd);
        // The file's identity, to notice when its path names another file: an open file's never
        // changes, so asking once spares a call per batch. A failure leaves inode 0, which no
        // file has: the next batch then opens afresh.
        struct stat opened {};
        (void)::fstat(fd, &opened);
        file_dev = opened.st_dev;
        file_ino = opened.st_ino;
        has_opened = true;
        is_failure_reported = false;
        return true;
    }

    const SetOnce<std::string>* path;
    const Report report;
    UniqueFd file;
    dev_t file_dev = 0;
    ino_t file_ino = 0;
    bool has_opened = false;
    bool is_failure_reported = false;
    // The rest of a line that a failed write cut short.
    std::string cut_rest;
    // Read by the logger thread.
    std::atomic<std::uint64_t> lost{0};
    std::atomic<bool> is_taking{true};
};

LogFileWriter::LogFileWriter(const SetOnce<std::string>& path, Report report)
    : file_(std::make_shared<File>(path, std::move(report))),
      queue_("log file", [file = file_](std::string_view lines) { file->write_batch(lines); })
{
}

bool LogFileWriter::has_path() const
{
    return file_->path->get() != nullptr;
}

std::uint64_t LogFileWriter::take_lost() const
{
    return file_->lost.exchange(0, std::memory_order_relaxed);
}

bool LogFileWriter::is_taking() const
{
    return file_->is_taking.load(std::memory_order_relaxed);
}
