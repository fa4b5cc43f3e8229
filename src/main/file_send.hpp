#pragma once

#include "base/fd.hpp"
#include "local_response/response.hpp"

#include <cstdint>
#include <string_view>

// 200 with the `size` bytes of the open regular file `fd` (the length its open descriptor
// reported); `name` picks the content type.
Response file_send(SharedFd fd, std::uint64_t size, std::string_view name, bool show_html);
