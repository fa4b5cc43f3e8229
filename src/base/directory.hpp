#pragma once

#include <dirent.h>
#include <memory>
#include <optional>
#include <string>

#include <boost/system/result.hpp>

// One entry of a directory as the directory read reports it.
struct DirectoryEntry {
    std::string name;   // bytes as the system gave them
    unsigned char kind; // d_type: DT_UNKNOWN where the file system does not say
};

// An open directory with one owner, read an entry at a time; "." and ".." are never given.
// Closed when dropped, and as soon as a read finds nothing more, so that a directory read to its
// end holds no descriptor.
class Directory {
public:
    // `path` opened for reading. opendir opens without blocking and with close-on-exec, so a FIFO
    // put in place of the directory cannot hold the caller.
    static boost::system::result<Directory> open(const char* path);

    // `name` in the directory `at` opened for reading, likewise, the last component not followed
    // if it is a symbolic link.
    static boost::system::result<Directory> open_at(int at, const char* name);

    Directory() = default;

    explicit operator bool() const { return dir_ != nullptr; }

    // The descriptor of the open directory, for the *at calls on its entries.
    int fd() const { return ::dirfd(dir_.get()); }

    // The next entry; nothing at the end, after a failed read (the stream's position after an
    // error is undefined, so reading on could skip or repeat entries) and once closed.
    std::optional<DirectoryEntry> next();

private:
    struct Closer {
        void operator()(DIR* dir) const { ::closedir(dir); }
    };

    explicit Directory(DIR* dir) : dir_(dir) {}

    std::unique_ptr<DIR, Closer> dir_;
};
