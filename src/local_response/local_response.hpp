#pragma once

#include "local_response/response.hpp"

#include <memory>
#include <string>
#include <string_view>

// The value of the "server" header on every response.
inline constexpr std::string_view SERVER_NAME = "Tandrel";

// The answer to a path that leads to nothing the server may send: 404, "server" and a 13-byte
// body held once by the program.
Response not_found();

// 400 to a request that breaks the protocol's rules, with a 15-byte body held once by the
// program, which ends the connection.
Response bad_request();

// 200 carrying a listing page; the response takes the page over.
Response index(std::string page);

// How a listing page goes out (--compress).
struct ListingCoding {
    // The answer depends on the request's Accept-Encoding, and says so to caches ("vary").
    bool is_varied = false;
    // The page gzip-compressed, to send instead of the page, when the request takes gzip.
    std::shared_ptr<const std::string> gzip_page;
};

// The listing page of the directory the request's `decoded` path names, from its encoded rows,
// or that page compressed as `coding` gives it; its length, as sent, is counted on the status
// line like the bytes of any body.
Response listing_answer(std::string_view decoded, std::string_view rows_json, bool show_html,
                        const ListingCoding& coding);

// 503 with "retry-after", for a request the server could not answer for want of descriptors: what
// it asks for may well be there, so a 404 would be wrong, and descriptors come free again as
// other answers end.
Response service_unavailable();
