#include "main/directory_scan.hpp"

boost::system::result<std::vector<DirectoryFile>> get_files_in_dir2(const std::string&)
{
    return std::vector<DirectoryFile>{};
}
