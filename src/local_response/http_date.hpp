#pragma once

#include "base/clock_text.hpp"

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

// `t` as an HTTP date in the one form that is sent, IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
// Names of days and months are English whatever the locale: the program never sets one.
TimeText format_http_date(std::time_t t);

// The time an HTTP date names, in any of the three forms a recipient accepts: IMF-fixdate, the
// obsolete RFC 850 form ("Sunday, 06-Nov-94 08:49:37 GMT") and asctime's ("Sun Nov  6 08:49:37
// 1994"). Nothing for any other text, or a day that no month has. A two-digit year is the latest
// year with those digits that is not more than 50 years after `now`.
std::optional<std::time_t> parse_http_date(std::string_view text, std::time_t now);
