#include "main/directory_scan.hpp"

#include "html/escape.hpp"
#include "html/utf8.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <sys/stat.h>

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

bool is_dot_or_dot_dot(std::string_view name)
{
    return name == "." || name == "..";
}

// The entry's own type as the directory read reports it, or from its status without following
// a symbolic link when the file system reports none; `st` is filled when that status was read.
bool entry_is_dir(int dir_fd, const dirent& entry, struct stat& st, bool& have_stat)
{
    if (entry.d_type != DT_UNKNOWN)
        return entry.d_type == DT_DIR;
    have_stat = ::fstatat(dir_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    return have_stat && S_ISDIR(st.st_mode);
}

} // namespace

boost::system::result<std::vector<DirectoryFile>> get_files_in_dir2(const std::string& path)
{
    DirHandle dir(::opendir(path.empty() ? "." : path.c_str()));
    if (!dir)
        return boost::system::error_code(errno, boost::system::system_category());
    const int dir_fd = ::dirfd(dir.get());

    std::vector<DirectoryFile> rows;
    // readdir reports the end and a failed read alike with nullptr; either ends the listing
    // with the entries read so far, since the stream's position after an error is undefined.
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (is_dot_or_dot_dot(name))
            continue;
        struct stat st {};
        bool have_stat = false;
        DirectoryFile row;
        // Names are bytes on Linux; the page is UTF-8, so invalid sequences show as U+FFFD.
        row.file_name = repair_utf8(name);
        row.is_dir = entry_is_dir(dir_fd, *entry, st, have_stat);
        if (row.is_dir) {
            row.file_name += '/';
        } else {
            if (!have_stat)
                have_stat = ::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
            row.file_size =
                format_file_size(have_stat ? static_cast<std::uint64_t>(st.st_size) : 0);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}
