#include "main/dispatch.hpp"

#include "local_response/local_response.hpp"

net::awaitable<Response> handle_response(const Request&, net::ip::tcp::endpoint, std::uint16_t)
{
    co_return not_found();
}
