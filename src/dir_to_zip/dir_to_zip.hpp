#pragma once

#include "local_response/response.hpp"

#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

// Answers at once with the headers of a ZIP download of `dir` (relative to the serving
// directory, "." for itself) and a body fed by a detached task on `ex` that walks the tree. The
// task waits for the body's first read, so a response that is never sent (an answer to HEAD)
// walks nothing.
Response dir_to_zip(const net::any_io_executor& ex, std::string dir);

// The name offered for the download, without ".zip": "result" for the serving directory, else
// the path with "/" (and every character a header value cannot carry) as "_".
std::string download_name(std::string_view dir);

// The "content-disposition" value that offers `file_name` as a download: unquoted when the name
// is a token (docs.zip), else quoted, with an extended UTF-8 form beside it for a name beyond
// ASCII, so that no character of a name can end or change the parameter.
std::string attachment_disposition(std::string_view file_name);
