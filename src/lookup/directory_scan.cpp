#include "lookup/directory_scan.hpp"

#include "base/directory.hpp"
#include "html/escape.hpp"
#include "html/utf8.hpp"

#include <fcntl.h>

namespace {

// The entry's own type as the directory read reports it, or from its status without following
// a symbolic link when the file system reports none; `st` is filled when that status was read.
bool entry_is_dir(int dir_fd, const DirectoryEntry& entry, struct stat& st, bool& have_stat)
{
    if (entry.kind != DT_UNKNOWN)
        return entry.kind == DT_DIR;
    have_stat = ::fstatat(dir_fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    return have_stat && S_ISDIR(st.st_mode);
}

} // namespace

boost::system::result<std::vector<DirectoryFile>> get_files_in_dir2(const std::string& path,
                                                                    ScanObserver* observer)
{
    auto dir = Directory::open(path.empty() ? "." : path.c_str());
    if (!dir)
        return dir.error();
    if (observer)
        observer->opened(dir->fd());

    std::vector<DirectoryFile> rows;
    // A failed read ends the listing like the end of the directory, with the entries read so far.
    while (auto entry = dir->next()) {
        const int dir_fd = dir->fd();
        struct stat st {};
        bool have_stat = false;
        DirectoryFile row;
        // Names are bytes on Linux; the page is UTF-8, so invalid sequences show as U+FFFD.
        row.file_name = repair_utf8(entry->name);
        row.is_dir = entry_is_dir(dir_fd, *entry, st, have_stat);
        if (row.is_dir) {
            row.file_name += '/';
        } else {
            // An observer watches the entry first: only a status read after that may be shown.
            if (observer) {
                observer->before_status(dir_fd, entry->name);
                have_stat = false;
            }
            if (!have_stat)
                have_stat = ::fstatat(dir_fd, entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
            if (observer)
                observer->status(have_stat ? &st : nullptr);
            row.file_size =
                format_file_size(have_stat ? static_cast<std::uint64_t>(st.st_size) : 0);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}
