#pragma once

#include "base/fd.hpp"

#include <cstdint>

// openat2(2) of `name` (against the directory `at`, or AT_FDCWD) with open flags `flags` and
// RESOLVE_* flags `resolve`, the descriptor closed on exec: the one place the call is made. An
// invalid descriptor, with errno set, when it fails (ENOSYS where the kernel lacks it).
UniqueFd open_resolved(int at, const char* name, std::uint64_t flags, std::uint64_t resolve);
