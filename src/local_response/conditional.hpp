#pragma once

#include "base/recycled_memory.hpp"
#include "local_response/byte_range.hpp"

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

// Whether a request's copy of what it asks for is current, from its If-None-Match and
// If-Modified-Since fields (RFC 9110 13.2.2). Pure functions of text and numbers: the caller
// supplies the validators of the answer it would send.

// What a GET or HEAD says of the copy it holds. The caller leaves both out for other methods,
// and an If-Modified-Since sent twice, which is no one date.
struct ConditionalRequest {
    // Every If-None-Match field's value, joined into one list as the fields' order gives them, in
    // the worker's recycled memory: a revalidation makes and drops it with each request.
    std::optional<std::basic_string<char, std::char_traits<char>, RecyclingAllocator<char>>>
        if_none_match;
    std::optional<std::string_view> if_modified_since;
};

// What a request asks of an answer that carries validators: whether its copy is current, checked
// first, and then the part it wants.
struct ValidatedAsk {
    ConditionalRequest conditions;
    RangeRequest range;
};

// Whether an If-None-Match value names `etag` (a strong tag, quoted) by the weak comparison: "*",
// or a list in which the tag stands, a weak W/ form of it too. A list that breaks the grammar
// names nothing past the break.
bool if_none_match_names(std::string_view if_none_match, std::string_view etag);

// Whether a request with `ask` is answered 304: its If-None-Match names `etag`; or, without an
// If-None-Match, its If-Modified-Since is a date (as parse_http_date() reads it at `now`) that
// `modified` is not after. An answer without a date of its own (`modified` absent) is judged by
// its tag alone.
bool is_not_modified(const ConditionalRequest& ask, std::string_view etag,
                     std::optional<std::time_t> modified, std::time_t now);
