#pragma once

#include "html/html.hpp"

#include <string>
#include <sys/stat.h>
#include <vector>

#include <boost/system/result.hpp>

// Told what a directory scan reads, so that it can watch each thing before it is read.
class ScanObserver {
public:
    // The directory was opened, as `dir_fd`, and is about to be read.
    virtual void opened(int dir_fd) = 0;
    // The status of the entry `name`, which is not a directory, is about to be read.
    virtual void before_status(int dir_fd, const std::string& name) = 0;
    // What that read gave: nothing when it failed.
    virtual void status(const struct stat* st) = 0;

protected:
    ~ScanObserver() = default;
};

// The immediate entries of a directory, in the order the system gives them, as listing rows.
// Fails only when the directory cannot be opened.
boost::system::result<std::vector<DirectoryFile>>
get_files_in_dir2(const std::string& path, ScanObserver* observer = nullptr);
