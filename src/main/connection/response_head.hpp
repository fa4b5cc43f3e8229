#pragma once

#include "base/recycled_memory.hpp"
#include "local_response/response.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>

namespace http = boost::beast::http;

// A header that the connection adds to a builder's head. `id` names it as Beast knows it, so that
// finding a field of the head with its name compares no text; unknown, the name is compared.
struct AddedField {
    std::string_view name;
    std::string_view value;
    http::field id = http::field::unknown;
};

// The text of a head, in the worker's recycled memory.
using HeadText = std::basic_string<char, std::char_traits<char>, RecyclingAllocator<char>>;

// The head of an HTTP/1.1 answer as text: the status line, the fields of `head` in their order,
// then `added` in order, each in place of any field of `head` with its name. Byte for byte what
// Beast's serializer writes for `head` once each of `added` is set on it, without the copy of the
// head and the allocation of a field for each header that setting them would take.
//
// `content_length`, when given, is the value of the content-length field: written where `head`
// holds the field (a builder of an answer places it, and the sender, which knows the length the
// body is sent with, says it), else right after `head`'s own fields.
HeadText response_head_text(const ResponseHead& head, std::span<const AddedField> added,
                            std::optional<std::string_view> content_length = std::nullopt);
