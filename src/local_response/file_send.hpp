#pragma once

#include "base/open_file.hpp"
#include "local_response/conditional.hpp"
#include "local_response/response.hpp"
#include "lookup/look_up.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

// 200 with the whole of `file`, as many bytes as its status says, or as it holds when its bytes
// are read; `name` picks the content type.
Response file_send(OpenFile file, std::string_view name, bool show_html);

// The answer when byte ranges are served, with the validators that a client sends back to resume
// or to revalidate its copy: 304 when `ask`'s conditions find the client's copy current, else 206
// with the part that `ask` chooses, 416 for a range past the end, else 200 with every byte. The
// length, the entity tag and the date come from the status of the open descriptor, so that they
// describe the very file that is sent.
Response ranged_file_send(OpenFile file, std::string_view name, bool show_html,
                          const ValidatedAsk& ask);

// The answer with a file that a look-up found: with its validators and the part the request asks
// for when ranges are served (`ranges`), else as the server has always answered.
Response file_answer(FoundFile found, bool show_html, const std::optional<ValidatedAsk>& ranges);
