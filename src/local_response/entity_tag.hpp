#pragma once

#include "base/open_file.hpp"

#include <cstddef>
#include <string>

#include <boost/uuid/detail/sha1.hpp>

// A keyed hash of the state of what an answer sends, made into a strong entity tag. The key is
// drawn once a run: without it, a tag would let a client work out the device and inode numbers it
// is made of.
class TagHash {
public:
    TagHash();

    void add(const void* bytes, std::size_t size) { hash_.process_bytes(bytes, size); }

    // The tag, quoted, of everything added so far.
    std::string tag();

private:
    boost::uuids::detail::sha1 hash_;
};

// A strong entity tag for one state of a file: a keyed hash of which file it is (device and
// inode), its length, and its modification time to the nanosecond, so that every write the clock
// tells apart changes it, and a file replaced by one of the same length and time has another.
std::string entity_tag(const FileStatus& status);

// Adds to `hash` what entity_tag() makes a file's tag of.
void add_file_state(TagHash& hash, const FileStatus& status);
