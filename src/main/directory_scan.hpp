#pragma once

#include "html/html.hpp"

#include <string>
#include <vector>

#include <boost/system/result.hpp>

// The immediate entries of a directory, in the order the system gives them, as listing rows.
// Fails only when the directory cannot be opened.
boost::system::result<std::vector<DirectoryFile>> get_files_in_dir2(const std::string& path);
