#pragma once

#include "base/recycled_memory.hpp"

#include <cstddef>
#include <cstdint>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/optional/optional.hpp>

namespace http = boost::beast::http;

// Request heads larger than this are refused.
constexpr std::size_t HEADER_LIMIT = 64 * 1024;
// The most one connection's read buffer holds: a head up to HEADER_LIMIT and the body bytes that
// arrive in the same reads, which are dropped as they are parsed, so that memory per connection
// has a bound whatever a client sends. Any bound well above HEADER_LIMIT does; this one (408 KiB)
// is the one the server has always had.
constexpr std::size_t READ_BUFFER_LIMIT = 417792;

// A request body is never used: it is dropped as it arrives, so an upload of any size costs no
// memory and leaves the connection ready for the next request.
struct DiscardBody {
    struct value_type {};

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type&)
        {
        }
        void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) { ec = {}; }
        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec)
        {
            ec = {};
            return boost::asio::buffer_size(buffers);
        }
        void finish(boost::system::error_code& ec) { ec = {}; }
    };
};

// A request's fields live in the worker's recycled memory: each request makes and drops them.
using RequestAllocator = RecyclingAllocator<char>;
using Request = http::request<DiscardBody, http::basic_fields<RequestAllocator>>;

// The parser of a request. A chunked body may end in trailer fields, which the server never
// uses: they are dropped as they are parsed. The head's limit does not bound them, and a field
// value of 64 KiB or more would make Beast throw out of the read (the head limit keeps the head's
// own fields below that).
class RequestParser final : public http::request_parser<DiscardBody, RequestAllocator> {
    void on_field_impl(http::field name, boost::beast::string_view name_string,
                       boost::beast::string_view value, boost::system::error_code& ec) override
    {
        ec = {};
        if (!is_header_done())
            get().insert(name, name_string, value);
    }
};
