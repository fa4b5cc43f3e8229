#pragma once

#include "local_response/response.hpp"
#include "main/socket_writer.hpp"

#include <cstdint>
#include <optional>
#include <string>

// Sends `head` (the response's head as text) and then the body that `stream` yields: exactly
// `length` bytes when that is known, else framed in the chunked coding if `is_chunked`, else
// up to its end (the connection then closes). The body may never run past what
// "content-length" promised, and a body that ends short of it fails the connection: the client
// could not tell where the next response starts. A body of unknown length whose first chunk is
// not ready has its head sent at once, and fails as soon as the client is seen gone while it
// has nothing to send.
net::awaitable<boost::system::error_code> send_stream(SocketWriter& writer, std::string head,
                                                      ChunkStream& stream,
                                                      std::optional<std::uint64_t> length,
                                                      bool is_chunked);
