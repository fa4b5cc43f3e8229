#pragma once

#include "base/fd.hpp"
#include "local_response/byte_range.hpp"
#include "local_response/response.hpp"
#include "lookup/look_up.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <sys/stat.h>

// 200 with the whole of the open regular file `fd`, `size` bytes as its open descriptor reported,
// or as many as it holds when its bytes are read; `name` picks the content type.
Response file_send(SharedFd fd, std::uint64_t size, std::string_view name, bool show_html);

// The answer when byte ranges are served, with the validators that a client sends back to resume:
// 206 with the part that `ask` chooses, 416 for a range past the end, else 200 with every byte.
// `status` is that of the open descriptor `fd` itself, so that the length, the entity tag and the
// date describe the very file that is sent.
Response ranged_file_send(SharedFd fd, const struct stat& status, std::string_view name,
                          bool show_html, const RangeRequest& ask);

// The answer with a file that a look-up found: with its validators and the part the request asks
// for when ranges are served (`ranges`), else as the server has always answered.
Response file_answer(FoundFile file, bool show_html, const std::optional<RangeRequest>& ranges);
