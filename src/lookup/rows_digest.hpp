#pragma once

#include <cstdint>
#include <string_view>

// A fingerprint of a listing's encoded rows, taken once when they are encoded and kept beside
// them, so that the tag of each answer with the listing is made without passing over the rows
// again. Of the bytes alone: two workers that read the same directory into the same rows take the
// same digest.
struct RowsDigest {
    std::uint64_t hash = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t length = 0;
};

// Two independent checks of the bytes and their length: a change of the rows that both of two
// unrelated functions miss at once is out of reach by chance. Both run at several bytes a cycle,
// where a cryptographic hash would take a large listing's encoding time again.
RowsDigest digest_rows(std::string_view rows_json);
