#pragma once

#include "main/connection/request.hpp"

#include <cstddef>
#include <span>
#include <string_view>

// What HTTP/1.1 asks of a request before it is answered at all. Pure functions: the connection
// mends the bytes of a request's start before its parser reads them, and the dispatcher refuses
// a parsed request that breaks a rule with 400.

// How many bytes at the start of `bytes` are empty lines (CR or LF): an old client sends a CRLF
// after a POST body, and a server ignores such lines before a request line.
std::size_t empty_lines_before_request(std::string_view bytes);

// A request line of a later HTTP/1 minor version ("HTTP/1.2") is answered as HTTP/1.1, its
// highest version the server speaks; the parser knows only 1.0 and 1.1. `line` is the request
// line up to its CRLF, which is written over in place. False when the line is left as it was.
bool mend_minor_version(std::span<char> line);

// Whether `value` is a valid Host field value: a host name, an IPv4 address or a bracketed IP
// literal, then an optional ":" and port.
bool is_valid_host(std::string_view value);

// Whether `req` breaks a rule that makes it a bad request: an HTTP/1.1 request without Host, any
// request with two Host fields or an invalid one, or the asterisk form of the target with any
// method but OPTIONS.
bool is_bad_request(const Request& req);
