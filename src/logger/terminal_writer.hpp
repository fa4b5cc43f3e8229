#pragma once

#include "logger/write_queue.hpp"

#include <chrono>
#include <cstddef>
#include <string>

// The terminal's bytes, written by a thread of their own: a terminal that stops taking them
// (Ctrl-S, a slow link, a pipe nobody reads) holds up that thread alone, never the logger thread
// and the request log file behind it. A failed write (the terminal is gone) drops its bytes; the
// next ones try again.
class TerminalWriter {
public:
    // `fd` stays the caller's and must outlive the writing thread.
    explicit TerminalWriter(int fd);

    void write(std::string& bytes) const { queue_.write(bytes); }
    std::size_t queued() const { return queue_.queued(); }
    bool drain(std::chrono::steady_clock::duration limit) const { return queue_.drain(limit); }

private:
    WriteQueue queue_;
};
