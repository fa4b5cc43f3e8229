#pragma once

#include "base/fd.hpp"
#include "local_response/response.hpp"

#include <cstdint>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

// 200 with the bytes of the open regular file `fd` streamed in chunks of at most 32 KiB. `size`
// is the length the caller read from the file's metadata; `name` picks the content type.
Response file_send(const net::any_io_executor& ex, UniqueFd fd, std::uint64_t size,
                   std::string_view name, bool show_html);
