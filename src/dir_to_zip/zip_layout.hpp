#pragma once

#include "dir_to_zip/zip_writer.hpp"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// One file of an archive laid out before it is written: what its entry is made of, and what its
// file must still be when its turn comes. Its offset follows from the entries before it, so it
// takes no more memory than the record that the stream keeps of an entry.
struct LaidOutEntry {
    // Below the root, components joined by "/", bytes as the system gave them: the name the file
    // is opened by; the entry's name is this made valid UTF-8.
    std::string name;
    std::uint64_t size = 0;
    // Which file it is: another one renamed over its name, even of the same length and time, is
    // not the file laid out.
    std::uint64_t inode = 0;
    std::int64_t modified_seconds = 0;
    std::uint32_t modified_nanoseconds = 0;
    // Known once the entry's data are written, for the central directory.
    std::uint32_t crc32 = 0;
};

// The archive of a tree as its walk found it: every entry in the order of the stream, the
// archive's length and its entity tag.
struct ArchiveLayout {
    // The tree as the walk was given it; when it is a file, that file is the one entry.
    std::string root;
    bool is_root_a_file = false;
    std::vector<LaidOutEntry> entries;
    std::uint64_t central_directory_offset = 0;
    std::uint64_t length = 0;
    std::string etag;
};

// The entries of a layout one after the other, each as the record its headers are made of at
// the offset the entries before it take up: the one description that the archive's length and
// its bytes both follow.
class LayoutCursor {
public:
    explicit LayoutCursor(const std::vector<LaidOutEntry>& entries) : entries_(&entries) {}

    bool is_done() const { return next_ == entries_->size(); }

    // The record of the next entry; the cursor moves past its header, data and descriptor.
    ZipEntryRecord next();

    // Where the next entry starts; once all are done, where the central directory does.
    std::uint64_t offset() const { return offset_; }

private:
    const std::vector<LaidOutEntry>* entries_;
    std::size_t next_ = 0;
    std::uint64_t offset_ = 0;
};

// The record whose headers `entry` goes out with, at `header_offset`. The local header carries
// ZIP64 fields when the walked size needs them.
ZipEntryRecord laid_out_record(const LaidOutEntry& entry, std::uint64_t header_offset);

// Where the central directory of an archive starts, and the bytes of the whole archive: entries,
// central directory and end records.
struct ArchiveExtent {
    std::uint64_t central_directory_offset = 0;
    std::uint64_t length = 0;
};

// The extent of an archive measured entry by entry as its walk finds them, by the same sizes that
// LayoutCursor places the entries' records by, without making their records.
class ArchiveMeasure {
public:
    // Adds an entry of `size` bytes whose name, made valid UTF-8, takes `name_size` bytes.
    void add(std::size_t name_size, std::uint64_t size);

    ArchiveExtent extent() const;

private:
    std::uint64_t entries_ = 0;
    std::uint64_t offset_ = 0;
    std::uint64_t cd_size_ = 0;
};

// The path that `entry`'s file is opened by, from the serving directory.
std::string path_to_open(const ArchiveLayout& layout, const LaidOutEntry& entry);
