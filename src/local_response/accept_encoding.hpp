#pragma once

#include <span>
#include <string_view>

// Whether a request's Accept-Encoding fields (each value as sent, in order; none when the request
// has no such field) let a page go out gzip-compressed rather than as it is. Each list element is
// a coding with an optional weight (";q=" with up to three decimals), names and the "q" in any
// case, spaces around the separators; "x-gzip" stands for gzip, and "*" for every coding not
// named. gzip is chosen when its weight is above zero and at least that of identity, which is
// acceptable, and least preferred, unless named or "*" gives it a weight. An element that does
// not parse (a weight out of range, another parameter) is passed over as if it were not there.
// Without any field the page goes out as it is: every client takes that, while a client that
// sends nothing may not be able to decode anything else.
bool accepts_gzip(std::span<const std::string_view> fields);
