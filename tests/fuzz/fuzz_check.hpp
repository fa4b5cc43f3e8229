#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

// Ends the run on a broken invariant, naming it and, when given, the bytes it broke on (in hex,
// so that every byte shows); libFuzzer then keeps the input that led there.
[[noreturn]] inline void fail(const char* what, std::string_view subject = {})
{
    std::fprintf(stderr, "violated: %s\n", what);
    if (!subject.empty()) {
        std::fprintf(stderr, "subject (%zu bytes): ", subject.size());
        for (unsigned char c : subject)
            std::fprintf(stderr, "%02x", c);
        std::fputc('\n', stderr);
    }
    std::abort();
}

inline void require(bool holds, const char* what, std::string_view subject = {})
{
    if (!holds)
        fail(what, subject);
}
