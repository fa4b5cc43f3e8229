#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One row of a directory listing.
struct DirectoryFile {
    bool is_dir = false;
    std::string file_size; // empty for directories
    std::string file_name; // a directory's name ends in "/"
};

// A byte count in B, KB, MB or GB (powers of 1000) with two decimals above bytes.
std::string format_file_size(std::uint64_t bytes);

// The listing page of a directory: `path` is the decoded request path with its leading "/",
// `show_html` the flag the page's links carry on.
std::string build_html2(std::string path, std::vector<DirectoryFile> rows, bool show_html);
