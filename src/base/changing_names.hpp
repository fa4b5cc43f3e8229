#pragma once

#include "base/file_access.hpp"

#include <type_traits>

// The answer of `look`, called again while `is_changed` says that the name it looked at led to
// another file by the time it was opened, at most MAX_LOOKS times in all: the last answer is
// returned as it is, changed or not, for the caller to take as missing.
template <class Look, class IsChanged>
std::invoke_result_t<Look&> look_until_settled(Look look, IsChanged is_changed)
{
    for (int looks = 1;; ++looks) {
        auto answer = look();
        if (looks == MAX_LOOKS || !is_changed(answer))
            return answer;
    }
}
