/*
 * Reads the rows twice, once for the standard hash and once for libdeflate's CRC-32.
 */
#include "lookup/rows_digest.hpp"

#include <functional>

#include <libdeflate.h>

RowsDigest digest_rows(std::string_view rows_json)
{
    return RowsDigest{std::hash<std::string_view>{}(rows_json),
                      libdeflate_crc32(0, rows_json.data(), rows_json.size()), rows_json.size()};
}
