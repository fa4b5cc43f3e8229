#pragma once

#include "base/open_file.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include <boost/uuid/detail/sha1.hpp>

// A tag's text, quoted, held in place: every answer with validators has one, and its 26 bytes are
// past what a std::string holds without allocating.
class TagText {
public:
    static constexpr std::size_t SIZE = 1 + 24 + 1;

    explicit TagText(const std::array<char, SIZE>& bytes) : bytes_(bytes) {}

    // Valid for as long as this value lives.
    std::string_view view() const { return {bytes_.data(), bytes_.size()}; }

private:
    std::array<char, SIZE> bytes_;
};

// A keyed hash of the state of what an answer sends, made into a strong entity tag. The key is
// drawn once a run: without it, a tag would let a client work out the device and inode numbers it
// is made of.
class TagHash {
public:
    TagHash();

    void add(const void* bytes, std::size_t size) { hash_.process_bytes(bytes, size); }

    // The tag, quoted, of everything added so far.
    TagText tag();

private:
    boost::uuids::detail::sha1 hash_;
};

// A strong entity tag for one state of a file: a keyed hash of which file it is (device and
// inode), its length, and its modification time to the nanosecond, so that every write the clock
// tells apart changes it, and a file replaced by one of the same length and time has another.
TagText entity_tag(const FileStatus& status);

// Adds to `hash` what entity_tag() makes a file's tag of.
void add_file_state(TagHash& hash, const FileStatus& status);
