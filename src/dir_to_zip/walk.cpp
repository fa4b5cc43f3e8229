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

// Whether the open that just failed found no descriptor to give.
bool lacked_descriptor()
{
    return is_out_of_descriptors({errno, boost::system::system_category()});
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

std::string path_below(std::string_view root, std::string_view name)
{
    std::string path(root);
    if (!path.ends_with('/'))
        path += '/';
    path += name;
    return path;
}

std::string TreeWalk::path_below_root(std::string_view name) const
{
    return path_below(root_, name);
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

// Goes into the directory that the next entry of the one the walk is in names, taking the entry;
// one that cannot be opened is passed over. False, with the entry left in place, when no
// descriptor was left for it.
bool TreeWalk::descend()
{
    Frame& parent = stack_.back();
    const std::string& name = parent.ahead[parent.next_ahead].name;
    UniqueFd handle = open_handle(parent.handle.get(), name.c_str());
    if (!handle && lacked_descriptor())
        return false;
    struct stat st {};
    const bool is_open = handle && ::fstat(handle.get(), &st) == 0;
    boost::system::result<Directory> dir = boost::system::error_code();
    if (is_open) {
        dir = Directory::open_at(handle.get(), ".");
        if (!dir && ::is_out_of_descriptors(dir.error()))
            return false;
    }
    const std::string taken = std::move(parent.ahead[parent.next_ahead++].name);
    if (!is_open || !dir)
        return true;
    if (stack_.size() > 1)
        parent.handle.reset(); // reached again through ".." on the way back
    name_prefix_ += taken;
    name_prefix_ += '/';
    stack_.push_back(Frame{
        name_prefix_.size(), std::move(handle), st.st_dev, st.st_ino, std::move(*dir), {}, 0});
    return true;
}

// Leaves the directory the walk is in for its parent. False, with nothing changed, when no
// descriptor was left for a handle on the parent.
bool TreeWalk::ascend()
{
    if (stack_.size() > 1 && !stack_[stack_.size() - 2].handle) {
        Frame& parent = stack_[stack_.size() - 2];
        UniqueFd up = open_handle(stack_.back().handle.get(), "..");
        if (!up && lacked_descriptor())
            return false;
        if (!parent.is_at(up))
            return reach_from_root(stack_.size() - 2);
        parent.handle = std::move(up);
    }
    stack_.pop_back();
    if (!stack_.empty())
        name_prefix_.resize(stack_.back().prefix_size);
    return true;
}

// Seeks the directory at `depth` of the stack again by name from the root, and goes up into it,
// leaving what is below it; a directory on the way no longer where it was is left too, with
// everything below it. False, with nothing changed, when no descriptor was left on the way.
bool TreeWalk::reach_from_root(std::size_t depth)
{
    UniqueFd reached;
    std::size_t kept = depth + 1;
    for (std::size_t i = 1; i <= depth; ++i) {
        const std::size_t from = stack_[i - 1].prefix_size;
        const std::string name = name_prefix_.substr(from, stack_[i].prefix_size - from - 1);
        UniqueFd next =
            open_handle(i == 1 ? stack_.front().handle.get() : reached.get(), name.c_str());
        if (!next && lacked_descriptor())
            return false;
        if (!stack_[i].is_at(next)) {
            kept = i;
            break;
        }
        reached = std::move(next);
    }
    stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(kept), stack_.end());
    name_prefix_.resize(stack_.back().prefix_size);
    if (stack_.size() > 1)
        stack_.back().handle = std::move(reached);
    return true;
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

bool TreeWalk::open_root()
{
    if (is_started_)
        return true;
    // The one path taken whole, as the request named it; a link to a directory is followed here.
    UniqueFd handle(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!handle) {
        if (lacked_descriptor())
            return false;
        is_started_ = true;
        is_root_a_file_ = errno == ENOTDIR;
        return true;
    }
    auto dir = Directory::open_at(handle.get(), ".");
    if (!dir && ::is_out_of_descriptors(dir.error()))
        return false;
    is_started_ = true;
    if (dir)
        stack_.push_back(Frame{0, std::move(handle), 0, 0, std::move(*dir), {}, 0});
    return true;
}

std::optional<WalkItem> TreeWalk::next()
{
    std::size_t unbounded = std::numeric_limits<std::size_t>::max();
    return next(unbounded);
}

std::optional<WalkItem> TreeWalk::next(std::size_t& budget)
{
    is_out_of_descriptors_ = false;
    if (!is_started_) {
        if (budget == 0)
            return std::nullopt;
        --budget;
        if (!open_root()) {
            is_out_of_descriptors_ = true;
            return std::nullopt;
        }
    }
    if (is_root_a_file_) {
        is_root_a_file_ = false;
        std::string_view own = root_;
        own = own.substr(own.rfind('/') + 1);
        return WalkItem{AT_FDCWD, root_, std::string(own)};
    }
    while (!stack_.empty()) {
        if (budget == 0)
            return std::nullopt;
        --budget;
        Frame& top = stack_.back();
        DirectoryEntry* entry = top.next_entry();
        if (!entry) {
            if (!ascend()) {
                is_out_of_descriptors_ = true;
                return std::nullopt;
            }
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
        if (entry->kind == DT_DIR) {
            if (!descend()) {
                is_out_of_descriptors_ = true;
                return std::nullopt;
            }
            continue;
        }
        DirectoryEntry taken = std::move(*entry);
        ++top.next_ahead;
        switch (taken.kind) {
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
            if (!ascend())
                return std::nullopt;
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
