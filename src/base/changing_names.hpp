#pragma once

#include <type_traits>

// How often a name that changes between the look and the open is looked at again before it is
// taken as missing: an atomic replacement settles at once, a name replaced without pause never.
constexpr int MAX_LOOKS = 3;

// The answer of `look`, called again while `led_elsewhere` says that the name it looked at led to
// another file by the time it was opened, at most MAX_LOOKS times in all: the last answer is
// returned as it is, changed or not, for the caller to take as missing.
template <class Look, class LedElsewhere>
std::invoke_result_t<Look&> look_until_settled(Look look, LedElsewhere led_elsewhere)
{
    for (int looks = 1;; ++looks) {
        auto answer = look();
        if (looks == MAX_LOOKS || !led_elsewhere(answer))
            return answer;
    }
}
