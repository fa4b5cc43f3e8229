#include "dir_to_zip/walk.hpp"

#include "base/directory.hpp"

#include <limits>
#include <sys/stat.h>

#include <boost/system/errc.hpp>

namespace {

// The kind of an entry when the listing did not say, links not followed; DT_UNKNOWN if it
// vanished meanwhile.
unsigned char kind_of(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return DT_UNKNOWN;
    return static_cast<unsigned char>(IFTODT(st.st_mode));
}

} // namespace

struct TreeWalk::Frame {
    std::string path_prefix; // ends with "/"
    std::string name_prefix; // "" for the root, else ends with "/"
    Directory dir;           // open until read to the end or read ahead
    std::vector<DirectoryEntry> ahead;
    std::size_t next_ahead = 0;

    // The next entry, left in place, or nothing at the end of the directory. Entries come from
    // the handle in batches, through which next_listed can go on without touching the disk.
    DirectoryEntry* next_entry()
    {
        if (next_ahead == ahead.size() && dir) {
            ahead.clear();
            next_ahead = 0;
            read_batch();
        }
        return next_ahead < ahead.size() ? &ahead[next_ahead] : nullptr;
    }

    // Up to READ_BATCH more entries from the open handle, behind those read already; at the end
    // (or a read error) the handle is closed.
    void read_batch()
    {
        for (std::size_t n = 0; n < READ_BATCH; ++n) {
            auto pending = dir.next();
            if (!pending)
                break;
            ahead.push_back(std::move(*pending));
        }
    }

    // The next entry if it has been read already.
    const DirectoryEntry* peek_read() const
    {
        return next_ahead < ahead.size() ? &ahead[next_ahead] : nullptr;
    }
};

TreeWalk::TreeWalk(std::string root) : root_(std::move(root)) {}
TreeWalk::TreeWalk(TreeWalk&&) noexcept = default;
TreeWalk& TreeWalk::operator=(TreeWalk&&) noexcept = default;
TreeWalk::~TreeWalk() = default;

std::size_t TreeWalk::open_dirs() const
{
    std::size_t n = 0;
    for (const auto& frame : stack_)
        n += frame.dir ? 1 : 0;
    return n;
}

std::string TreeWalk::next_step_path() const
{
    if (!is_started_ || stack_.empty())
        return root_;
    const Frame& top = stack_.back();
    const DirectoryEntry* entry = top.peek_read();
    // A directory's path as the walk reads in it once descended, so that the two are one path.
    if (entry && entry->kind == DT_DIR)
        return top.path_prefix + entry->name + '/';
    if (entry && entry->kind == DT_UNKNOWN)
        return top.path_prefix + entry->name;
    return top.path_prefix;
}

void TreeWalk::descend(std::string path_prefix, std::string name_prefix)
{
    auto dir = Directory::open(path_prefix.c_str());
    if (!dir)
        return;
    stack_.push_back(Frame{std::move(path_prefix), std::move(name_prefix), std::move(*dir), {}, 0});
}

void TreeWalk::read_ahead_oldest()
{
    for (auto& frame : stack_) {
        if (frame.dir) {
            frame.read_batch();
            return;
        }
    }
}

std::optional<WalkItem> TreeWalk::start()
{
    is_started_ = true;
    auto dir = Directory::open(root_.c_str());
    if (!dir) {
        if (dir.error() != boost::system::errc::not_a_directory)
            return std::nullopt;
        std::string_view own = root_;
        own = own.substr(own.rfind('/') + 1);
        return WalkItem{root_, std::string(own)};
    }
    std::string prefix = root_;
    if (prefix.back() != '/')
        prefix += '/';
    stack_.push_back(Frame{std::move(prefix), "", std::move(*dir), {}, 0});
    return std::nullopt;
}

std::optional<WalkItem> TreeWalk::next()
{
    std::size_t unbounded = std::numeric_limits<std::size_t>::max();
    return next(unbounded);
}

std::optional<WalkItem> TreeWalk::next(std::size_t& budget)
{
    if (!is_started_) {
        if (budget == 0)
            return std::nullopt;
        --budget;
        if (auto own = start())
            return own;
    }
    while (!stack_.empty()) {
        if (budget == 0)
            return std::nullopt;
        --budget;
        Frame& top = stack_.back();
        DirectoryEntry* entry = top.next_entry();
        if (!entry) {
            stack_.pop_back();
            continue;
        }
        if (entry->kind == DT_UNKNOWN)
            entry->kind = kind_of(top.path_prefix + entry->name);
        if (entry->kind == DT_DIR && open_dirs() == MAX_OPEN_DIRS) {
            // A handle must be freed first: the oldest directory is read on, a batch a step,
            // until it is read to the end. The entry waits where it is.
            read_ahead_oldest();
            continue;
        }
        DirectoryEntry taken = std::move(*entry);
        ++top.next_ahead;
        std::string path = top.path_prefix + taken.name;
        std::string name = top.name_prefix + taken.name;
        switch (taken.kind) {
        case DT_DIR:
            path += '/';
            name += '/';
            descend(std::move(path), std::move(name));
            break;
        case DT_REG:
        case DT_LNK:
        case DT_UNKNOWN:
            return WalkItem{std::move(path), std::move(name)};
        default:
            break; // FIFOs, sockets and devices never become entries
        }
    }
    return std::nullopt;
}

std::optional<WalkItem> TreeWalk::next_listed()
{
    while (is_started_ && !stack_.empty()) {
        Frame& top = stack_.back();
        const DirectoryEntry* entry = top.peek_read();
        if (!entry) {
            if (top.dir)
                return std::nullopt; // the directory has more to read
            stack_.pop_back();
            continue;
        }
        switch (entry->kind) {
        case DT_REG:
        case DT_LNK: {
            DirectoryEntry taken = std::move(top.ahead[top.next_ahead++]);
            return WalkItem{top.path_prefix + taken.name, top.name_prefix + taken.name};
        }
        case DT_DIR:
        case DT_UNKNOWN:
            return std::nullopt; // opening a directory or finding out the kind reads the disk
        default:
            ++top.next_ahead; // FIFOs, sockets and devices never become entries
        }
    }
    return std::nullopt;
}
