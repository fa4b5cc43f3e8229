#pragma once

#include "local_response/conditional.hpp"
#include "local_response/entity_tag.hpp"
#include "local_response/response.hpp"
#include "lookup/look_up.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// The value of the "server" header on every response.
inline constexpr std::string_view SERVER_NAME = "Tandrel";

// The "cache-control" value of every answer with validators: a client may keep its copy but asks
// whether it is still current before each use, which the validators answer with a 304 for a few
// bytes, instead of reusing a copy for as long as its own heuristic guesses.
inline constexpr std::string_view REVALIDATE = "no-cache";

// The answer to a path that leads to nothing the server may send: 404, "server" and a 13-byte
// body held once by the program.
Response not_found();

// 400 to a request that breaks the protocol's rules, with a 15-byte body held once by the
// program, which ends the connection.
Response bad_request();

// 200 carrying a listing page; the response takes the page over.
Response index(SharedText page);

// How a listing page goes out (--compress).
struct ListingCoding {
    // The answer depends on the request's Accept-Encoding, and says so to caches ("vary").
    bool is_varied = false;
    // The page is gzip-compressed, as the request takes it.
    bool is_gzip = false;
};

// A directory's listing page, as the look-up made it for the request (compressed as `coding`
// says); its length, as sent, is counted on the status line like the bytes of any body.
Response listing_answer(SharedText page, const ListingCoding& coding);

// The entity tag of the listing page with `digest`'s rows for the request's `decoded` path, with
// `show_html`'s flag, in `encoding` ("identity" for the page as it is): a keyed hash of all that
// fills the page, so that it changes whenever a byte of the page would, each encoding of the
// same page with its own tag.
TagText listing_tag(const RowsDigest& digest, std::string_view decoded, bool show_html,
                    std::string_view encoding);

// listing_answer() with the page's tag (the compressed page's own when `coding` sends it), when
// validators are sent: 304 with the tag when `conditions` find the client's copy current.
Response validated_listing_answer(std::string_view decoded, const FoundListing& listing,
                                  bool show_html, const ConditionalRequest& conditions,
                                  const ListingCoding& coding);

// 304 to a request whose copy is current: "server" and no body. The caller adds the validators
// and the cache-control that a 200 would carry.
Response not_modified();

// 416 to a range that starts at or past the end of the `size` bytes it was asked of:
// "content-range" with the size, "server" and no body. The caller adds the validators.
Response range_not_satisfiable(std::uint64_t size);

// 503 with "retry-after", for a request the server could not answer for want of descriptors: what
// it asks for may well be there, so a 404 would be wrong, and descriptors come free again as
// other answers end.
Response service_unavailable();
