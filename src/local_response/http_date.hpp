#pragma once

#include <ctime>
#include <string>

// `t` as an HTTP date in the one form that is sent, IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
// Names of days and months are English whatever the locale: the program never sets one.
std::string format_http_date(std::time_t t);
