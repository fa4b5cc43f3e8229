#pragma once

#include "dir_to_zip/zip_task.hpp"
#include "local_response/conditional.hpp"
#include "local_response/response.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

// Answers with the headers of a ZIP download of `dir` (relative to the serving directory, "."
// for itself) once its root is open, and a body fed by a detached task on the calling executor
// that walks the tree. The task waits for the body's first read, so a response that is never
// sent (an answer to HEAD) walks nothing. Out of descriptors, `make_room` (if given) makes room
// for the root and the walk; when that cannot help, the answer is the 503 and a walk under way
// ends the body short (see zip_task).
//
// With `ranges` (byte ranges are served) the tree is walked first and the archive laid out (see
// lay_out_archive): the answer then carries the archive's length and entity tag, offers ranges,
// and answers the part that `ranges` asks for as a file answer does (304 to a current copy, 206,
// 416, or the whole with 200), its body written to that layout (see laid_out_zip_task). A tree
// whose walk goes past the layout's bound is streamed as without it, walked again from the start,
// whatever part was asked.
net::awaitable<Response> dir_to_zip(std::string dir, MakeRoom make_room,
                                    std::optional<ValidatedAsk> ranges);

// The name offered for the download, without ".zip": "result" for the serving directory, else
// the path with "/" (and every character a header value cannot carry) as "_".
std::string download_name(std::string_view dir);

// The "content-disposition" value that offers `file_name` as a download: unquoted when the name
// is a token (docs.zip), else quoted, with an extended UTF-8 form beside it for a name beyond
// ASCII, so that no character of a name can end or change the parameter.
std::string attachment_disposition(std::string_view file_name);
