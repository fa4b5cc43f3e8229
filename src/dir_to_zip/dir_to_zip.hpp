#pragma once

#include "local_response/response.hpp"

#include <string>

// Answers at once with the headers of a ZIP download of `dir` (relative to the serving
// directory, "." for itself) and a body fed by a detached task that walks the tree.
Response dir_to_zip(std::string dir);
