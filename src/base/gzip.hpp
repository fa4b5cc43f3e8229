#pragma once

#include <string>
#include <string_view>

// `text` as one gzip member, made by a compressor the calling thread keeps for its life.
std::string gzip_compress(std::string_view text);
