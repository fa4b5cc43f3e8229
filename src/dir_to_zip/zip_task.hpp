#pragma once

#include "base/pipe.hpp"
#include "dir_to_zip/walk.hpp"

#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

// Frees up to about `wanted` descriptors that the server may give up at any time, for a task that
// found none left, and returns how many it freed.
using MakeRoom = net::awaitable<std::size_t> (*)(std::size_t wanted);

// The walk of the tree at `root` with its root open, on the ZIP pool; nothing when no
// descriptor was left for that. A root that is missing or no directory is left for the walk.
net::awaitable<std::optional<TreeWalk>> open_walk(std::string root);

// Writes the ZIP archive of `walk`'s tree into `writer`, then drops the writer, which ends the
// stream. Made to run detached: it reports nothing, skips what it cannot read and stops early
// once the reader is gone. Out of descriptors it has `make_room` (if given) make room and tries
// again once; failing that, it ends the stream short with the error, for the archive must not
// look whole without what it could not open.
net::awaitable<void> zip_task(TreeWalk walk, PipeWriter writer, MakeRoom make_room);
