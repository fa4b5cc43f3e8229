#pragma once

#include "base/pipe.hpp"
#include "dir_to_zip/archive_window.hpp"
#include "dir_to_zip/walk.hpp"
#include "dir_to_zip/zip_layout.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

// Frees up to about `wanted` descriptors that the server may give up at any time, for a task that
// found none left, and returns how many it freed.
using MakeRoom = net::awaitable<std::size_t> (*)(std::size_t wanted);

// What `attempt` (an awaitable's maker) comes to, made once more when the first outcome
// `found_no_descriptor` and `make_room` (if given) then frees some of `room` descriptors.
template <class Attempt, class FoundNoDescriptor>
auto attempt_with_room(Attempt attempt, FoundNoDescriptor found_no_descriptor, MakeRoom make_room,
                       std::size_t room) -> decltype(attempt())
{
    auto outcome = co_await attempt();
    if (found_no_descriptor(outcome) && make_room && co_await make_room(room) != 0)
        outcome = co_await attempt();
    co_return outcome;
}

// The walk of the tree at `root` with its root open, on the ZIP pool; nothing when no
// descriptor was left for that. A root that is missing or no directory is left for the walk.
net::awaitable<std::optional<TreeWalk>> open_walk(std::string root);

// Writes the ZIP archive of `walk`'s tree into `writer`, then drops the writer, which ends the
// stream. Made to run detached: it reports nothing, skips what it cannot read and stops early
// once the reader is gone. Out of descriptors it has `make_room` (if given) make room and tries
// again once; failing that, it ends the stream short with the error, for the archive must not
// look whole without what it could not open.
net::awaitable<void> zip_task(TreeWalk walk, PipeWriter writer, MakeRoom make_room);

// A tree whose walk went past the bound of its layout (a second, or 100,000 files), or that holds
// a file whose path from the serving directory is longer than the system opens by name (its
// layout opens each file by that path): it is streamed without a length instead.
struct TooLongToLayOut {};
// A step of the walk found no descriptor, even after room was made.
struct NoDescriptorToLayOut {};
using LaidOut = std::variant<ArchiveLayout, TooLongToLayOut, NoDescriptorToLayOut>;

// The layout of the archive of `walk`'s tree (whose root, as given to the walk, is `root`): the
// walk taken to its end on the ZIP pool, a slice at a time in the lanes the stream's walk takes,
// each file opened for its status and closed. The wait for a trip ends at the layout's deadline
// even while the trip is held on a file system whose server is away. Out of descriptors,
// `make_room` (if given) makes room once a step.
net::awaitable<LaidOut> lay_out_archive(std::string root, TreeWalk walk, MakeRoom make_room);

// Writes the bytes of `window` of the archive that `layout` describes into `writer`, exactly those
// that the whole archive has there, opening each file whose data, descriptor or central directory
// record lies in the window when its turn comes. A file's CRC-32 is computed while all its data are
// sent, else taken from what the process remembers of it, else learnt by reading it whole (only
// its window's bytes are sent). Made to run detached, as zip_task. A file that is not what the
// walk found (gone, another file, another length or time), or that ends before its walked
// length, or that cannot be opened, ends the stream short with the error: the head promised this
// archive and no other. A file that grew is sent at its walked length.
net::awaitable<void> laid_out_zip_task(ArchiveLayout layout, WindowBounds window, PipeWriter writer,
                                       MakeRoom make_room);
