#include "dir_to_zip/walk.hpp"

#include "base/directory.hpp"
#include "base/fd.hpp"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>

namespace {

// The kind of the entry `name` of `at` when the listing did not say, links not followed;
// DT_UNKNOWN if it vanished meanwhile.
unsigned char kind_of(int at, const std::string& name)
{
    struct stat st {};
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return DT_UNKNOWN;
    return static_cast<unsigned char>(IFTODT(st.st_mode));
}

// A handle on the directory `name` of `at` that reads nothing; a link there is never followed.
UniqueFd open_handle(int at, const char* name)
{
    return UniqueFd(::openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

} // namespace

struct TreeWalk::Frame {
    std::size_t prefix_size; // of name_prefix_ while the walk is in this directory
    UniqueFd handle;         // held by the root and by the directory the walk is in
    dev_t device;            // which directory this is, to know it again through ".."
    ino_t inode;
    Directory dir; // open until read to the end or read ahead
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

    // Whether `fd` is a handle on this very directory.
    bool is_at(const UniqueFd& fd) const
    {
        struct stat st {};
        return fd && ::fstat(fd.get(), &st) == 0 && st.st_dev == device && st.st_ino == inode;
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

std::string TreeWalk::path_below_root(std::string_view name) const
{
    std::string path = root_;
    if (!path.ends_with('/'))
        path += '/';
    path += name;
    return path;
}

std::string TreeWalk::next_step_path() const
{
    if (!is_started_ || stack_.empty())
        return root_;
    const DirectoryEntry* entry = stack_.back().peek_read();
    // A directory's path as the walk reads in it once descended, so that the two are one path.
    if (entry && entry->kind == DT_DIR)
        return path_below_root(name_prefix_ + entry->name + '/');
    if (entry && entry->kind == DT_UNKNOWN)
        return path_below_root(name_prefix_ + entry->name);
    return path_below_root(name_prefix_);
}

void TreeWalk::descend(const std::string& name)
{
    Frame& parent = stack_.back();
    UniqueFd handle = open_handle(parent.handle.get(), name.c_str());
    struct stat st {};
    if (!handle || ::fstat(handle.get(), &st) != 0)
        return;
    auto dir = Directory::open_at(handle.get(), ".");
    if (!dir)
        return;
    if (stack_.size() > 1)
        parent.handle.reset(); // reached again through ".." on the way back
    name_prefix_ += name;
    name_prefix_ += '/';
    stack_.push_back(Frame{
        name_prefix_.size(), std::move(handle), st.st_dev, st.st_ino, std::move(*dir), {}, 0});
}

void TreeWalk::ascend()
{
    UniqueFd left = std::move(stack_.back().handle);
    stack_.pop_back();
    if (stack_.empty())
        return;
    Frame& top = stack_.back();
    name_prefix_.resize(top.prefix_size);
    if (top.handle)
        return;
    UniqueFd up = open_handle(left.get(), "..");
    if (top.is_at(up))
        top.handle = std::move(up);
    else
        reach_from_root();
}

void TreeWalk::reach_from_root()
{
    UniqueFd reached;
    for (std::size_t i = 1; i < stack_.size(); ++i) {
        const std::size_t from = stack_[i - 1].prefix_size;
        const std::string name = name_prefix_.substr(from, stack_[i].prefix_size - from - 1);
        UniqueFd next =
            open_handle(i == 1 ? stack_.front().handle.get() : reached.get(), name.c_str());
        if (!stack_[i].is_at(next)) {
            stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(i), stack_.end());
            break;
        }
        reached = std::move(next);
    }
    name_prefix_.resize(stack_.back().prefix_size);
    if (stack_.size() > 1)
        stack_.back().handle = std::move(reached);
}

WalkItem TreeWalk::item_in_top(std::string entry_name) const
{
    std::string name = name_prefix_ + entry_name;
    return WalkItem{stack_.back().handle.get(), std::move(entry_name), std::move(name)};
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
    // The one path taken whole, as the request named it; a link to a directory is followed here.
    UniqueFd handle(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!handle) {
        if (errno != ENOTDIR)
            return std::nullopt;
        std::string_view own = root_;
        own = own.substr(own.rfind('/') + 1);
        return WalkItem{AT_FDCWD, root_, std::string(own)};
    }
    auto dir = Directory::open_at(handle.get(), ".");
    if (!dir)
        return std::nullopt;
    stack_.push_back(Frame{0, std::move(handle), 0, 0, std::move(*dir), {}, 0});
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
            ascend();
            continue;
        }
        if (entry->kind == DT_UNKNOWN)
            entry->kind = kind_of(top.handle.get(), entry->name);
        if (entry->kind == DT_DIR && open_dirs() == MAX_OPEN_DIRS) {
            // A handle must be freed first: the oldest directory is read on, a batch a step,
            // until it is read to the end. The entry waits where it is.
            read_ahead_oldest();
            continue;
        }
        DirectoryEntry taken = std::move(*entry);
        ++top.next_ahead;
        switch (taken.kind) {
        case DT_DIR:
            descend(taken.name);
            break;
        case DT_REG:
        case DT_LNK:
        case DT_UNKNOWN:
            return item_in_top(std::move(taken.name));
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
            if (stack_.size() > 2)
                return std::nullopt; // reaching the parent again may ask the disk
            ascend();
            continue;
        }
        switch (entry->kind) {
        case DT_REG:
        case DT_LNK: {
            return item_in_top(std::move(top.ahead[top.next_ahead++].name));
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
