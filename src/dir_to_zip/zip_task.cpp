#include "dir_to_zip/zip_task.hpp"

#include "base/fd.hpp"
#include "base/file_access.hpp"
#include "base/file_bytes.hpp"
#include "base/local_mounts.hpp"
#include "base/runtime.hpp"
#include "dir_to_zip/archive_window.hpp"
#include "dir_to_zip/crc_memory.hpp"
#include "dir_to_zip/walk.hpp"
#include "dir_to_zip/zip_writer.hpp"
#include "html/utf8.hpp"
#include "local_response/entity_tag.hpp"
#include "logger/log_msg.hpp"

#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/errc.hpp>

namespace {

// File data are read in blocks of this size: on the worker while the pages are in memory, else
// in a trip to the ZIP pool (a file's first block comes along with its open). The bytes in the
// archive do not depend on it.
constexpr std::size_t FILE_BLOCK_SIZE = 65536;

// A trip of the walk to the pool takes at most this many steps (an entry looked at, a directory
// opened, a batch of entries read) and then comes back, file or not: a millisecond or so through
// directories the kernel holds in memory. Between trips the task looks whether its client is
// still there, and the other downloads get their turn at the threads, so a tree of empty
// directories neither holds a thread for its whole walk nor is walked on for nobody.
constexpr std::size_t WALK_SLICE_STEPS = 256;

// The threads of the ZIP pool. Downloads do their blocking work (directory reads, data not in
// memory) there, never on the blocking pool: however many of them walk large trees at once, the
// opens and listings that requests need never queue behind them. More downloads than threads take
// turns, a slice of a walk or a block of a file at a time; more threads would read few disks
// faster and would crowd the workers off the processors. Downloads that reach a hung file system
// hold only its lane's share of them, and those on any number of hung servers half of them.
constexpr int ZIP_POOL_THREADS = 8;

// Idle connections closed for a walk that ran out of descriptors: its next step opens a file or
// a directory and its handle.
constexpr std::size_t ROOM_FOR_A_STEP = 4;

BlockingPool& zip_pool()
{
    static BlockingPool pool(ZIP_POOL_THREADS);
    return pool;
}

// A regular file, open for reading, with what the entry needs from its status and the first
// block of its data.
struct OpenedFile {
    SharedFd fd;
    std::string name;
    DosDateTime when;
    std::uint64_t size = 0;
    Block first;
};

struct Skipped {};
struct NotInMemory {};
struct NoDescriptor {};
using Opening = std::variant<OpenedFile, Skipped, NotInMemory, NoDescriptor>;

// Opens a walk item if it is a regular file and reads its first block into `buf`. Without the
// disk (`cached_only`) that may come to NotInMemory. The item is looked at before it is opened,
// so a link to a device or a FIFO is passed over without being opened; the entry's size and time
// come from the open descriptor.
Opening open_item(const WalkItem& item, char* buf, Access access)
{
    auto file = open_regular_file(item.at, item.path.c_str(), access);
    if (!file) {
        if (would_block(file.error()))
            return NotInMemory{};
        if (is_out_of_descriptors(file.error()))
            return NoDescriptor{};
        return Skipped{};
    }
    Block first = read_block(file->fd->get(), 0, net::buffer(buf, FILE_BLOCK_SIZE), access);
    if (first.would_block)
        return NotInMemory{};
    return OpenedFile{std::move(file->fd), repair_utf8(item.name),
                      local_date_time(file->status.modified.tv_sec), file->size(), first};
}

// The lane of a trip that starts at `cold`, or else where the walk takes its next step.
Lane trip_lane(const TreeWalk& walk, const std::optional<WalkItem>& cold)
{
    if (!cold)
        return lane_of(walk.next_step_path());
    // The root itself, when it is a file, else an entry below it.
    return lane_of(cold->at == AT_FDCWD ? cold->path : walk.path_below_root(cold->name));
}

// What a trip of the walk to the pool brings back: the next file, or nothing yet, or where the
// walk found no descriptor left (walk.is_out_of_descriptors() for a step of its own).
struct Trip {
    std::optional<OpenedFile> file;
    // An item whose file could not be opened for want of a descriptor, to be opened again.
    std::optional<WalkItem> unopened;
};

// Takes up to WALK_SLICE_STEPS steps of the walk, handing each item it meets to `take` until that
// returns true; stops before a step that would leave the file system of `lane`, the trip's
// (walk.is_done() tells which): a hung mount below the download's root holds only a thread of its
// own lane. A file system found local meanwhile is not left for that: its later trips go in its
// local lane. The first step goes anyway, so that every trip gets on, unless `is_lane_checked`
// says the trip is already on its way elsewhere (an item taken first). Out of descriptors the
// trip ends there (walk.is_out_of_descriptors()), leaving that step to the next one. Blocking:
// reads directories.
template <class Take> void take_slice(TreeWalk& walk, Lane lane, bool is_lane_checked, Take take)
{
    // Steps within one directory share its lane: only a new step path needs a look.
    std::optional<std::string> looked_at;
    if (!is_lane_checked)
        looked_at = walk.next_step_path();
    for (std::size_t steps = 0; steps < WALK_SLICE_STEPS && !walk.is_done(); ++steps) {
        std::string step_path = walk.next_step_path();
        if (step_path != looked_at) {
            if (lane_of(step_path).id != lane.id)
                return; // the next trip goes in that lane
            looked_at = std::move(step_path);
        }
        std::size_t one_step = 1;
        auto item = walk.next(one_step);
        if (walk.is_out_of_descriptors())
            return;
        if (item && take(std::move(*item)))
            return;
    }
}

// The next item of the walk that opens as a regular file, `first` before the rest when given,
// its first block read into `buf`; nothing when the walk is done, or when its slice ended first
// (see take_slice). Out of descriptors the trip ends there, leaving that item or step to the next
// one. Blocking: reads directories, opens and reads files.
Trip open_next_file(TreeWalk& walk, char* buf, std::optional<WalkItem> first, Lane lane)
{
    if (first) {
        auto opening = open_item(*first, buf, Access::may_wait);
        if (auto* file = std::get_if<OpenedFile>(&opening))
            return {std::move(*file), {}};
        if (std::holds_alternative<NoDescriptor>(opening))
            return {{}, std::move(first)};
    }
    Trip trip;
    take_slice(walk, lane, first.has_value(), [&](WalkItem item) {
        auto opening = open_item(item, buf, Access::may_wait);
        if (auto* file = std::get_if<OpenedFile>(&opening)) {
            trip.file = std::move(*file);
            return true;
        }
        if (std::holds_alternative<NoDescriptor>(opening)) {
            trip.unopened = std::move(item);
            return true;
        }
        return false;
    });
    return trip;
}

// The data of an open file, block by block into the task's buffer; a slow disk holds no worker
// thread.
class FileSource {
public:
    // Reads from `offset` on; `first`, when given, is the block already read there.
    FileSource(int fd, char* buf, std::uint64_t offset, std::optional<Block> first)
        : fd_(fd), buf_(buf), first_(first), offset_(offset)
    {
    }

    net::awaitable<boost::system::result<net::const_buffer>> next_piece()
    {
        Block block;
        if (first_) {
            block = *first_;
            first_.reset();
        } else if (is_at_end_) {
            co_return net::const_buffer{};
        } else {
            block =
                co_await read_block(fd_, offset_, net::buffer(buf_, FILE_BLOCK_SIZE), zip_pool());
        }
        if (!block.filled)
            co_return block.filled.error();
        is_at_end_ = block.is_at_end;
        offset_ += *block.filled;
        co_return net::const_buffer(buf_, *block.filled);
    }

private:
    int fd_;
    char* buf_;
    std::optional<Block> first_;
    std::uint64_t offset_;
    bool is_at_end_ = false;
};

// The bound of the walk that lays an archive out before its head goes out: past either, the
// download is streamed as without a length, so that its first byte never waits long for a tree
// of any size. The entries bound holds a layout's memory at some MiB.
constexpr auto LAYOUT_WALK_TIME = std::chrono::seconds(1);
constexpr std::size_t LAYOUT_ENTRIES = 100'000;

// What a trip of the layout's walk ran into: nothing (the walk goes on, or is done), or no
// descriptor left for a step or for the open of `unopened`.
struct LayoutTrip {
    bool is_out_of_descriptors = false;
    std::optional<WalkItem> unopened;
};

// What a layout's walk has found so far: the entries, their tag's hash, and the archive's extent.
struct LayoutWork {
    ArchiveLayout layout;
    TagHash hash;
    ArchiveMeasure measure;
    // A file was found whose path is too long to open by name when its turn comes.
    bool is_past_path_max = false;
};

// Adds `item`'s file to `work` when it is a regular file the process may read, as the stream would
// add it, its status looked at by name: nothing is opened for a layout. An item whose entry name
// would not fit its field is left out, as the stream leaves it out. False when no descriptor was
// left to look at it. Blocking.
bool lay_out_item(const WalkItem& item, LayoutWork& work)
{
    auto file = read_readable_status(item.at, item.path.c_str());
    if (!file)
        return !is_out_of_descriptors(file.error());
    const std::size_t entry_name_size = repair_utf8(item.name).size();
    if (entry_name_size > ZIP16_LIMIT)
        return true;
    const FileStatus& status = *file;
    ArchiveLayout& layout = work.layout;
    // Counted with the "/" between, which a root of "." may not need: a tree near the bound is
    // streamed, which is right for any tree.
    if (layout.root.size() + 1 + item.name.size() >= PATH_MAX)
        work.is_past_path_max = true;
    work.measure.add(entry_name_size, status.size);
    if (item.at == AT_FDCWD)
        layout.is_root_a_file = true;
    layout.entries.push_back(
        LaidOutEntry{item.name, status.size, static_cast<std::uint64_t>(status.inode),
                     status.modified.tv_sec, static_cast<std::uint32_t>(status.modified.tv_nsec)});
    const std::uint64_t name_size = item.name.size();
    work.hash.add(&name_size, sizeof name_size);
    work.hash.add(item.name.data(), item.name.size());
    add_file_state(work.hash, status);
    return true;
}

// Lays out every file that a slice of the walk meets (see take_slice), `first` before the rest
// when given. Blocking.
LayoutTrip lay_out_slice(TreeWalk& walk, LayoutWork& work, std::optional<WalkItem> first, Lane lane)
{
    if (first && !lay_out_item(*first, work))
        return {true, std::move(first)};
    LayoutTrip trip;
    take_slice(walk, lane, first.has_value(), [&](WalkItem item) {
        if (lay_out_item(item, work))
            return false;
        trip = {true, std::move(item)};
        return true;
    });
    trip.is_out_of_descriptors = trip.is_out_of_descriptors || walk.is_out_of_descriptors();
    return trip;
}

// A layout's walk under way, shared by the download that waits for its trips and the trip on the
// pool, which may outlast that wait: a trip into a file system whose server is away holds it until
// the server answers.
struct LayingOut {
    LayingOut(TreeWalk tree_walk, const net::any_io_executor& executor)
        : walk(std::move(tree_walk)), trip_done(executor)
    {
    }

    TreeWalk walk;
    LayoutWork work;
    // Expires at the layout's deadline; cancelled when a trip comes back, to wake the download.
    net::steady_timer trip_done;
    // What the last trip brought back, once it is back.
    std::optional<boost::system::result<LayoutTrip>> trip;
};

// Takes one trip of the layout's walk on the ZIP pool, `first` before the rest, and wakes the
// download that waits for it. Runs on the download's own worker loop, as the download does, so
// the two take turns at the state.
net::awaitable<void> take_layout_trip(std::shared_ptr<LayingOut> state,
                                      std::optional<WalkItem> first, Lane lane)
{
    auto trip = co_await run_blocking(zip_pool(), lane, lay_out_slice, std::ref(state->walk),
                                      std::ref(state->work), std::move(first), lane);
    state->trip = std::move(trip);
    state->trip_done.cancel();
}

// What an answer needs of a laid-out entry's file: the bytes of its data that lie in the window,
// and whether its CRC-32 does (in its descriptor or its central directory record).
struct TurnNeeds {
    SpanInWindow data;
    bool needs_crc = false;
};

// A laid-out entry's file opened when its turn comes, still the file the walk found, and which of
// its bytes are read: those in the window, or all of them when its CRC is needed and not
// remembered, or when they are all sent anyway (the CRC is then computed, and remembered).
struct TurnRead {
    SharedFd fd;
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    bool computes_crc = false;
    // The CRC remembered for the file as it is, when it is needed and not computed.
    std::optional<std::uint32_t> remembered_crc;
    // What a CRC computed by this read is remembered by.
    CrcKey key;
    std::timespec read_began{};
    bool is_known_local = false;
    // The block at `from`, read along with an open that went to the pool.
    std::optional<Block> first;
};

struct TurnOpening {
    std::optional<TurnRead> read;
    boost::system::error_code failure;
};

// Opens the file at `path` for `entry` when its turn comes and plans its read for `needs`; with
// `buf`, reads the first block into it as well. A file that is gone, is no longer a regular file,
// is another file (another inode), or whose length or time differs from the walk's fails: the
// archive laid out cannot be made of it. With Access::cached_only, never waits.
TurnOpening open_at_turn(const std::string& path, const LaidOutEntry& entry, TurnNeeds needs,
                         Access access, char* buf)
{
    // Before the status that gives the key: a write that begins later changes the key.
    const std::timespec read_began = crc_read_moment();
    auto file = open_regular_file(path.c_str(), access);
    if (!file)
        return {{}, file.error()};
    struct stat st {};
    if (::fstat(file->fd->get(), &st) != 0)
        return {{}, boost::system::error_code(errno, boost::system::system_category())};
    const CrcKey key = CrcKey::of(st);
    if (key.size != entry.size || key.inode != entry.inode ||
        key.modified_sec != entry.modified_seconds ||
        key.modified_nsec != entry.modified_nanoseconds)
        return {{}, boost::system::error_code(ESTALE, boost::system::system_category())};
    TurnRead read;
    // A cached-only open succeeds only on a file system known to be local.
    read.is_known_local = access == Access::cached_only || is_on_known_local_mount(file->fd->get());
    read.fd = std::move(file->fd);
    read.key = key;
    read.read_began = read_began;
    const bool sends_all = needs.data.from == 0 && needs.data.to == entry.size;
    if (!sends_all && needs.needs_crc)
        read.remembered_crc = crc_memory().find(key);
    read.computes_crc = sends_all || (needs.needs_crc && !read.remembered_crc);
    read.from = read.computes_crc ? 0 : needs.data.from;
    read.to = read.computes_crc ? entry.size : needs.data.to;
    if (buf && read.from < read.to)
        read.first = read_block(read.fd->get(), read.from, net::buffer(buf, FILE_BLOCK_SIZE),
                                Access::may_wait);
    return {std::move(read), {}};
}

// The pipe's writer once the body's first read asks for bytes; nothing when the reader is gone
// first, so that nothing is walked or read for a body that is never sent (an answer to HEAD).
net::awaitable<std::optional<PipeWriter>> writer_once_read(PipeWriter writer)
{
    co_await writer.wait_until_read();
    if (writer.is_broken())
        co_return std::nullopt;
    co_return std::move(writer);
}

// The walk of `root` with its root open; nothing when no descriptor was left for that.
// Blocking.
std::optional<TreeWalk> start_walk(std::string root)
{
    TreeWalk walk(std::move(root));
    if (!walk.open_root())
        return std::nullopt;
    return walk;
}

} // namespace

net::awaitable<std::optional<TreeWalk>> open_walk(std::string root)
{
    const Lane lane = lane_of(root);
    auto started = co_await run_blocking(zip_pool(), lane, start_walk, std::move(root));
    // A root the pool could not look at is walked as one that cannot be opened: nothing in it.
    if (!started)
        co_return TreeWalk(std::string());
    co_return std::move(*started);
}

net::awaitable<void> zip_task(TreeWalk walk, PipeWriter writer, MakeRoom make_room)
{
    auto started = co_await writer_once_read(std::move(writer));
    if (!started)
        co_return;
    ZipStreamWriter<PipeWriter> zip(std::move(*started));
    auto buf = std::make_unique_for_overwrite<char[]>(FILE_BLOCK_SIZE);
    // An item that found no descriptor for its file, to be opened before the walk goes on.
    std::optional<WalkItem> unopened;
    // Whether room was made for the last trip, which ran out of descriptors: running out again
    // right after ends the download.
    bool has_made_room = false;
    for (;;) {
        // Items the walk has listed already whose files the kernel holds in memory are opened
        // right here; reading more of a directory, descending, and files that need the disk take
        // a trip to the pool, which costs two thread switches. Items that fail to open are
        // passed over a slice at a time here too, then the pool goes on from there.
        std::optional<OpenedFile> file;
        std::optional<WalkItem> cold = std::exchange(unopened, std::nullopt);
        for (std::size_t looked = 0; !cold && looked < WALK_SLICE_STEPS; ++looked) {
            auto item = walk.next_listed();
            if (!item)
                break;
            auto opening = open_item(*item, buf.get(), Access::cached_only);
            if (auto* opened = std::get_if<OpenedFile>(&opening)) {
                file = std::move(*opened);
                break;
            }
            if (!std::holds_alternative<Skipped>(opening)) {
                cold = std::move(item);
                break;
            }
        }
        if (!file) {
            const Lane lane = trip_lane(walk, cold);
            auto trip = co_await run_blocking(zip_pool(), lane, open_next_file, std::ref(walk),
                                              buf.get(), std::move(cold), lane);
            if (!trip)
                break; // the walk's state is unknown after a failure: end the archive here
            if (trip->unopened || walk.is_out_of_descriptors()) {
                // An archive closed without what could not be opened would look whole: room is
                // made once, else the download is cut short, for the client to see.
                if (has_made_room || !make_room || co_await make_room(ROOM_FOR_A_STEP) == 0) {
                    zip.sink().fail(make_error_code(boost::system::errc::too_many_files_open));
                    co_return;
                }
                has_made_room = true;
                unopened = std::move(trip->unopened);
                continue;
            }
            has_made_room = false;
            file = std::move(trip->file);
            if (!file && !walk.is_done()) {
                if (zip.sink().is_broken())
                    co_return; // the client is gone: the rest of the tree would go nowhere
                // The connection waits for bytes that are not coming yet: it looks whether its
                // client is still there, and drops the reader end if not.
                zip.sink().nudge_reader();
                continue;
            }
        }
        if (!file)
            break;
        FileSource source(file->fd->get(), buf.get(), 0, file->first);
        auto ec = co_await zip.add_entry(std::move(file->name), file->when, source, file->size);
        if (ec == net::error::broken_pipe)
            co_return; // the client is gone: the rest of the tree would go nowhere
    }
    co_await zip.finish();
}

net::awaitable<LaidOut> lay_out_archive(std::string root, TreeWalk walk, MakeRoom make_room)
{
    const net::any_io_executor executor = co_await net::this_coro::executor;
    auto state = std::make_shared<LayingOut>(std::move(walk), executor);
    state->work.layout.root = std::move(root);
    state->trip_done.expires_after(LAYOUT_WALK_TIME);
    std::optional<WalkItem> unopened;
    bool has_made_room = false;
    while (!state->walk.is_done() || unopened) {
        const Lane lane = trip_lane(state->walk, unopened);
        state->trip.reset();
        net::co_spawn(executor,
                      take_layout_trip(state, std::exchange(unopened, std::nullopt), lane),
                      [](std::exception_ptr e) { report_task_exception("ZIP layout trip", e); });
        co_await state->trip_done.async_wait(use_nothrow);
        // The deadline came first: the trip is left to end by itself, and the tree is streamed.
        if (!state->trip)
            co_return TooLongToLayOut{};
        // A trip the pool refused leaves the walk's state unknown: the stream starts over.
        if (!*state->trip || state->work.layout.entries.size() > LAYOUT_ENTRIES ||
            state->work.is_past_path_max)
            co_return TooLongToLayOut{};
        LayoutTrip trip = std::move(**state->trip);
        if (!trip.is_out_of_descriptors) {
            has_made_room = false;
            continue;
        }
        if (has_made_room || !make_room || co_await make_room(ROOM_FOR_A_STEP) == 0)
            co_return NoDescriptorToLayOut{};
        has_made_room = true;
        unopened = std::move(trip.unopened);
    }
    ArchiveLayout layout = std::move(state->work.layout);
    const ArchiveExtent extent = state->work.measure.extent();
    layout.central_directory_offset = extent.central_directory_offset;
    layout.length = extent.length;
    layout.etag = std::string(state->work.hash.tag().view());
    co_return layout;
}

namespace {

// Opens the file of `entry` for its turn: on the worker while the kernel holds what the open
// needs, else in a trip to the ZIP pool, which reads its first block as well. Out of descriptors,
// `make_room` (if given) makes room once.
net::awaitable<TurnOpening> open_for_turn(const std::string& path, const LaidOutEntry& entry,
                                          TurnNeeds needs, char* buf, MakeRoom make_room)
{
    TurnOpening opening = open_at_turn(path, entry, needs, Access::cached_only, nullptr);
    if (opening.read || (!would_block(opening.failure) && !is_out_of_descriptors(opening.failure)))
        co_return opening;
    co_return co_await attempt_with_room(
        [&]() -> net::awaitable<TurnOpening> {
            auto done = co_await run_blocking(zip_pool(), lane_of(path), open_at_turn, path,
                                              std::cref(entry), needs, Access::may_wait, buf);
            co_return done ? std::move(*done) : TurnOpening{{}, done.error()};
        },
        [](const TurnOpening& o) { return !o.read && is_out_of_descriptors(o.failure); }, make_room,
        ROOM_FOR_A_STEP);
}

// Writes what of the data of `size` bytes that `read` plans lies in the window of `out`, which
// stands at the data's first byte, and moves `out` past the data. Returns the data's CRC-32 when
// it was computed or remembered, or nothing. A file that ends before its walked length fails with
// net::error::eof: any byte in its place would be another archive than the one laid out.
net::awaitable<boost::system::result<std::optional<std::uint32_t>>>
write_entry_data(ArchiveWindow<PipeWriter>& out, TurnRead& read, std::uint64_t size, char* buf)
{
    out.skip(read.from);
    FileSource source(read.fd->get(), buf, read.from, read.first);
    std::uint32_t crc = 0;
    for (std::uint64_t count = read.from; count < read.to;) {
        boost::system::result<net::const_buffer> piece = co_await source.next_piece();
        if (!piece)
            co_return piece.error();
        if (piece->size() == 0)
            co_return make_error_code(net::error::eof);
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece->size(), read.to - count));
        if (read.computes_crc)
            crc = libdeflate_crc32(crc, piece->data(), n);
        count += n;
        if (auto ec = co_await out.put(net::buffer(piece->data(), n)))
            co_return ec;
    }
    out.skip(size - read.to);
    if (!read.computes_crc)
        co_return read.remembered_crc;
    crc_memory().remember(read.key, crc, read.read_began, read.is_known_local);
    co_return crc;
}

// Writes what of `record`, made only when the window wants it, lies in the window of `out`.
template <class MakeRecord>
net::awaitable<boost::system::error_code> put_record(ArchiveWindow<PipeWriter>& out,
                                                     std::uint64_t size, MakeRecord make_record)
{
    if (!out.wants(size)) {
        out.skip(size);
        co_return boost::system::error_code{};
    }
    const std::string record = make_record();
    co_return co_await out.put(net::buffer(record));
}

// Entries passed over in a row without a pause, at most, before the task lets the worker's other
// connections run: entries whose only need is their remembered CRC are opened on the worker.
constexpr std::size_t ENTRIES_BETWEEN_PAUSES = 256;

} // namespace

net::awaitable<void> laid_out_zip_task(ArchiveLayout layout, WindowBounds window, PipeWriter writer,
                                       MakeRoom make_room)
{
    auto started = co_await writer_once_read(std::move(writer));
    if (!started)
        co_return;
    ArchiveWindow<PipeWriter> out(std::move(*started), window);
    auto buf = std::make_unique_for_overwrite<char[]>(FILE_BLOCK_SIZE);
    // A write that fails ends the body short with its error; when the client is gone, it goes
    // nowhere anyway.
    auto fail = [&](boost::system::error_code ec) {
        if (ec != net::error::broken_pipe)
            out.sink().fail(ec);
    };
    LayoutCursor cursor(layout.entries);
    // Where the central directory record of the next entry starts.
    std::uint64_t record_at = layout.central_directory_offset;
    std::size_t since_pause = 0;
    for (LaidOutEntry& entry : layout.entries) {
        if (out.is_done())
            co_return;
        if (++since_pause == ENTRIES_BETWEEN_PAUSES) {
            since_pause = 0;
            co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
            if (out.sink().is_broken())
                co_return;
        }
        ZipEntryRecord rec = cursor.next();
        const std::uint64_t header_size = local_file_header_size(rec);
        const std::uint64_t descriptor_size = data_descriptor_size(rec);
        const std::uint64_t record_size = central_directory_header_size(rec);
        const std::uint64_t data_at = rec.header_offset + header_size;
        const TurnNeeds needs{span_in_window(window, data_at, rec.size),
                              out.wants_at(data_at + rec.size, descriptor_size) ||
                                  out.wants_at(record_at, record_size)};
        record_at += record_size;
        if (auto ec =
                co_await put_record(out, header_size, [&] { return local_file_header(rec); })) {
            fail(ec);
            co_return;
        }
        if (needs.data.is_empty() && !needs.needs_crc) {
            out.skip(rec.size + descriptor_size);
            continue;
        }
        const std::string path = path_to_open(layout, entry);
        TurnOpening opening = co_await open_for_turn(path, entry, needs, buf.get(), make_room);
        // The head promised this very file: without it the body ends short, never padded.
        if (!opening.read) {
            out.sink().fail(opening.failure);
            co_return;
        }
        auto crc = co_await write_entry_data(out, *opening.read, rec.size, buf.get());
        if (!crc) {
            fail(crc.error());
            co_return;
        }
        entry.crc32 = rec.crc32 = crc->value_or(0);
        if (auto ec =
                co_await put_record(out, descriptor_size, [&] { return data_descriptor(rec); })) {
            fail(ec);
            co_return;
        }
    }
    LayoutCursor directory(layout.entries);
    std::uint64_t cd_size = 0;
    while (!directory.is_done() && !out.is_done()) {
        const ZipEntryRecord rec = directory.next();
        const std::uint64_t size = central_directory_header_size(rec);
        cd_size += size;
        if (auto ec =
                co_await put_record(out, size, [&] { return central_directory_header(rec); })) {
            fail(ec);
            co_return;
        }
    }
    if (out.is_done())
        co_return;
    const std::string end =
        end_records(layout.entries.size(), cd_size, layout.central_directory_offset);
    if (auto ec = co_await out.put(net::buffer(end)))
        fail(ec);
}
