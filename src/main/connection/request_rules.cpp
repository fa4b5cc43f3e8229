#include "main/connection/request_rules.hpp"

#include <algorithm>
#include <iterator>

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_hex_digit(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_unreserved(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

bool is_sub_delim(char c)
{
    return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// A host name of unreserved characters, percent-escapes and sub-delims; an IPv4 address is one.
bool is_reg_name(std::string_view name)
{
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '%') {
            if (i + 2 >= name.size() || !is_hex_digit(name[i + 1]) || !is_hex_digit(name[i + 2]))
                return false;
            i += 2;
        } else if (!is_unreserved(c) && !is_sub_delim(c)) {
            return false;
        }
    }
    return true;
}

// The inside of "[...]": an IPv6 address in any of its text forms, or the "v" form kept for
// later versions of IP.
bool is_ip_literal(std::string_view inside)
{
    if (!inside.empty() && (inside[0] == 'v' || inside[0] == 'V')) {
        auto dot = inside.find('.');
        if (dot == std::string_view::npos || dot < 2 || dot + 1 == inside.size())
            return false;
        auto version = inside.substr(1, dot - 1);
        auto rest = inside.substr(dot + 1);
        return std::all_of(version.begin(), version.end(), is_hex_digit) &&
               std::all_of(rest.begin(), rest.end(),
                           [](char c) { return is_unreserved(c) || is_sub_delim(c) || c == ':'; });
    }
    // Hex groups, colons and a trailing dotted IPv4 part; the parts' counts are not checked,
    // since the name is only told apart from one that cannot be a host.
    return inside.size() >= 2 &&
           std::all_of(inside.begin(), inside.end(),
                       [](char c) { return is_hex_digit(c) || c == ':' || c == '.'; }) &&
           inside.find(':') != std::string_view::npos;
}

} // namespace

std::size_t empty_lines_before_request(std::string_view bytes)
{
    std::size_t n = 0;
    while (n < bytes.size() && (bytes[n] == '\r' || bytes[n] == '\n'))
        ++n;
    return n;
}

bool mend_minor_version(std::span<char> line)
{
    static constexpr std::string_view LATER = " HTTP/1.";
    const std::size_t n = line.size();
    if (n < LATER.size() + 1)
        return false;
    const std::string_view ending(line.data() + n - LATER.size() - 1, LATER.size());
    char& minor = line[n - 1];
    if (ending != LATER || minor < '2' || minor > '9')
        return false;
    minor = '1';
    return true;
}

bool is_valid_host(std::string_view value)
{
    std::string_view port;
    if (value.starts_with('[')) {
        auto close = value.find(']');
        if (close == std::string_view::npos || !is_ip_literal(value.substr(1, close - 1)))
            return false;
        port = value.substr(close + 1);
    } else {
        auto colon = value.find(':');
        if (!is_reg_name(value.substr(0, colon)))
            return false;
        port = colon == std::string_view::npos ? "" : value.substr(colon);
    }
    if (port.empty())
        return true;
    return port[0] == ':' && std::all_of(port.begin() + 1, port.end(), is_digit);
}

bool is_bad_request(const Request& req)
{
    if (req.target() == "*" && req.method() != http::verb::options)
        return true;
    auto [host, end] = req.equal_range(http::field::host);
    if (host == end)
        return req.version() >= 11;
    return std::next(host) != end || !is_valid_host(host->value());
}
