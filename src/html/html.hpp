#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One row of a directory listing.
struct DirectoryFile {
    bool is_dir = false;
    std::string file_size; // empty for directories
    std::string file_name; // a directory's name ends in "/"
};

// A byte count in B, KB, MB or GB (powers of 1000) with two decimals above bytes; the decimals
// are the exact binary quotient rounded half to even, so 1125 gives "1.12 KB".
std::string format_file_size(std::uint64_t bytes);

// The rows as the compact JSON array the listing page's script reads:
// [[is_dir,"size","name"],...], written so that it may stand inside a <script> element.
std::string build_rows_json(const std::vector<DirectoryFile>& rows);

// The listing page of a directory: `path` is the decoded request path with its leading "/",
// `show_html` the flag the page's links carry on.
std::string build_html2(std::string path, std::vector<DirectoryFile> rows, bool show_html);

// The same page from rows already encoded by build_rows_json.
std::string build_listing_page(std::string_view path, std::string_view rows_json, bool show_html);
