#pragma once

#include "local_response/response.hpp"
#include "logger/fd.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

// A regular file opened for sending, with the size it had when opened.
struct OpenedFile {
    UniqueFd fd;
    std::uint64_t size = 0;
};

// Opens `path` if it names a regular file (following links). Blocks on the disk: callers run it
// on the blocking pool.
std::optional<OpenedFile> open_regular_file(const char* path);

// 200 with the file's bytes streamed in chunks of at most 32 KiB. `name` picks the content type.
Response file_send(const net::any_io_executor& ex, OpenedFile file, std::string_view name,
                   bool show_html);
