#pragma once

#include "local_response/response.hpp"

#include <cstdint>
#include <filesystem>

// 200 with the file's bytes streamed in chunks of at most 32 KiB, or the 404 answer when the file
// cannot be opened. `size` is the length the caller just read from the file's metadata.
net::awaitable<Response> file_send(std::filesystem::path path, std::uint64_t size, bool show_html);
