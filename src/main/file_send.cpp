/*
 * Builds the answer for an open file; `size` sets both content-length and the body's range, so the
 * two agree.
 */
#include "main/file_send.hpp"

#include "local_response/local_response.hpp"
#include "main/mime_types.hpp"

#include <string>

Response file_send(SharedFd fd, std::uint64_t size, std::string_view name, bool show_html)
{
    Response res;
    res.head.set("content-type", content_type_for(name, show_html));
    res.head.set("content-length", std::to_string(size));
    res.head.set("server", SERVER_NAME);
    res.body = FileBody{std::move(fd), 0, size};
    return res;
}
