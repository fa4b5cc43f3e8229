#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The directory handles one walk may hold; the entries of directories beyond them are read
// ahead into memory, so a deep tree costs memory rather than descriptors.
constexpr std::size_t MAX_OPEN_DIRS = 10;

// Entries read from a directory at a time: a directory with more keeps its handle open while
// the walk is inside it.
constexpr std::size_t READ_BATCH = 256;

// One item that may become an entry of the archive.
struct WalkItem {
    int at;           // the directory `path` is taken from: valid until the walk is next called
    std::string path; // to open from `at`: the entry's own name, or the root as given
    std::string name; // below the root, components joined by "/", bytes as the system gave them
};

// The path of what `name` (a WalkItem's) names below `root`, as a walk of `root` has it.
std::string path_below(std::string_view root, std::string_view name);

// A depth-first walk of the tree at `root`. Each directory's contents come right where the
// directory was met, in the order the system lists them (unsorted), before its later siblings.
//
// Directories are descended, never yielded; symbolic links below the root are yielded as
// items (never descended), and so are regular files and entries of unknown kind. FIFOs,
// sockets and devices are left out. A root that is not a directory is the one item, named
// by its own file name; a root that is a link to a directory is descended. Directories that
// cannot be read, and entries that vanish, are passed over. next() blocks: it reads directories,
// a batch of entries at a time.
//
// Every directory is opened from its parent's descriptor by its own name, never by its whole
// path, so a tree deeper than the system's path limit is walked to its end. Besides the open
// directories, the walk holds two handles: the root's and the directory it is in. Coming back
// up, the parent is reached again through "..", and taken only if it is the very directory left
// (a directory moved meanwhile could lead anywhere); otherwise it is sought again by name from
// the root, and a directory no longer where it was is passed over like one that vanished.
//
// A step that finds no descriptor left to open a directory (the root, one to descend into, the
// parent to go back up to) is not taken: is_out_of_descriptors() says so, and the next call tries
// it again, so that a walk never passes over a subtree for want of descriptors.
class TreeWalk {
public:
    explicit TreeWalk(std::string root);
    TreeWalk(TreeWalk&&) noexcept;
    TreeWalk& operator=(TreeWalk&&) noexcept;
    ~TreeWalk();

    // The root opened, as next() opens it first (a root that is a file, or none at all, is left
    // for next() to give or pass over): false when no descriptor was left for it. Blocks.
    bool open_root();

    // Whether the last call took no step for want of a descriptor (see above).
    bool is_out_of_descriptors() const { return is_out_of_descriptors_; }

    // The next item, however much of the tree lies before it.
    std::optional<WalkItem> next();

    // The next item, taking at most `budget` steps to get there and counting them off it: a
    // step is one entry looked at (its kind looked up, its directory opened) or one batch of
    // entries read. Nothing when the walk is done, or when the budget ran out first
    // (is_done() tells which); the next call then goes on from the same place. Each call takes
    // at least one step, so a walk through empty directories can be done in bounded pieces.
    std::optional<WalkItem> next(std::size_t& budget);

    // True once next() has nothing more to give.
    bool is_done() const { return is_started_ && stack_.empty() && !is_root_a_file_; }

    // The next item, only if the walk has it from directory entries it has read already and
    // needs no disk to get there (no directory to open, no kind to look up); nothing otherwise,
    // and next() goes on from the same place. Never blocks.
    std::optional<WalkItem> next_listed();

    // Where next() takes its next step: the entry it looks at next when that is a directory or of
    // unknown kind (whose open or look-up may lead onto another mount), else the directory it
    // reads in; the root before the walk starts. Never blocks.
    std::string next_step_path() const;

    // The path from the serving directory of what `name` (a WalkItem's) names below the root.
    std::string path_below_root(std::string_view name) const;

    // Directory handles held now.
    std::size_t open_dirs() const;

private:
    struct Frame;

    bool descend();
    bool ascend();
    bool reach_from_root(std::size_t depth);
    WalkItem item_in_top(std::string entry_name) const;
    void read_ahead_oldest();

    std::string root_;
    bool is_started_ = false;
    // The root is a file, the walk's one item, not given yet.
    bool is_root_a_file_ = false;
    bool is_out_of_descriptors_ = false;
    std::vector<Frame> stack_;
    // The names from the root down to the directory the walk is in, each followed by "/".
    std::string name_prefix_;
};
