#include "logger/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>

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

std::optional<std::string> RequestLog::log_request(std::string_view line)
{
    const std::string* path = path_->get();
    if (path == nullptr)
        return std::nullopt;

    struct stat status {};
    if (!file_ || ::stat(path->c_str(), &status) != 0) {
        int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, LOG_FILE_MODE);
        if (fd < 0) {
            int error = errno;
            file_.reset();
            if (failure_reported_)
                return std::nullopt;
            failure_reported_ = true;
            return "Failed to create log file: Err(" + describe_os_error(error) + ")";
        }
        file_.reset(fd);
        failure_reported_ = false;
    }
    (void)write_all(file_.get(), line);
    return std::nullopt;
}
