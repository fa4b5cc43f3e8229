/*
 * Renders an endpoint as text; IPv6 addresses go in brackets, which keep their own colons apart
 * from the port's.
 */
#include "main/endpoint.hpp"

std::string format_endpoint(const boost::asio::ip::tcp::endpoint& ep)
{
    const auto& addr = ep.address();
    std::string text;
    if (addr.is_v6()) {
        text += '[';
        text += addr.to_string();
        text += ']';
    } else {
        text += addr.to_string();
    }
    text += ':';
    text += std::to_string(ep.port());
    return text;
}
