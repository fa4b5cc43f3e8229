#include "html/html.hpp"

std::string format_file_size(std::uint64_t bytes)
{
    return std::to_string(bytes) + " B";
}

std::string build_html2(std::string path, std::vector<DirectoryFile>, bool)
{
    return "<h1>Contents of " + path + "</h1>";
}
