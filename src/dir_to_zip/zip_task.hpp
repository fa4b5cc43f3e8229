#pragma once

#include "base/pipe.hpp"

#include <string>

#include <boost/asio/awaitable.hpp>

// Writes the ZIP archive of the tree at `root` into `writer`, then drops the writer, which
// ends the stream. Made to run detached: it reports nothing, skips what it cannot read and
// stops early once the reader is gone.
net::awaitable<void> zip_task(std::string root, PipeWriter writer);
