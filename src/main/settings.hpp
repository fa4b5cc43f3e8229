#pragma once

#include "base/set_once.hpp"

#include <filesystem>

// Process-wide settings, set once during start-up and only read afterwards.

// The single-page-application file served for every directory, when configured.
extern SetOnce<std::filesystem::path> SPA_FILE;
// Files are shown in the browser unless a request asks otherwise (--html, implied by --spa).
extern SetOnce<bool> HTML_BY_DEFAULT;
// Byte-range requests are answered, and file answers carry their validators (--ranges).
extern SetOnce<bool> BYTE_RANGES;
// Listing pages go out gzip-compressed to the requests that take it (--compress).
extern SetOnce<bool> COMPRESS_LISTINGS;
