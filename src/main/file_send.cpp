#include "main/file_send.hpp"

#include "local_response/local_response.hpp"

net::awaitable<Response> file_send(std::filesystem::path, std::uint64_t, bool)
{
    co_return not_found();
}
