#pragma once

#include "base/set_once.hpp"
#include "logger/write_queue.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// The request log file, as typed on the command line; set once at start.
extern SetOnce<std::string> LOG_FILE;

// The request log file's lines, written by a thread of their own: a file that stops taking them
// (a FIFO nobody reads, a full disk, a hung network file system) holds up that thread alone,
// never the logger thread and the terminal behind it. Every batch handed over leaves in one
// write (more only after a short one), so a busy server pays one system call per batch.
//
// The file is opened, and emptied, for the first batch, and opened afresh, for appending,
// whenever its path has disappeared or names another file (rotated by renaming). Every write
// goes at the file's end, wherever it is now (rotated by emptying in place). The open never waits
// (a FIFO without a reader is a failed open): a failed open loses the batch, is reported once until
// an open succeeds again, and is tried again with the next batch. A failed write loses what it did
// not write, and the lines lost are counted; a line cut short gets its rest written first, before
// any other, so that every line in the file is whole.
class LogFileWriter {
public:
    // Takes the text of a failed open's report, on the writing thread.
    using Report = std::function<void(std::string)>;

    // Starts the writing thread. `path` is read at every batch: it is filled during start-up,
    // while the logger already runs.
    LogFileWriter(const SetOnce<std::string>& path, Report report);

    // Whether a log file was asked for (so far).
    bool has_path() const;

    // Queues `lines` (whole lines, each with its "\n"; taken, left empty) behind what waits
    // already. Never waits for the file.
    void write(std::string& lines) const { queue_.write(lines); }

    // The bytes queued and not yet taken up by the thread.
    std::size_t queued() const { return queue_.queued(); }

    // The lines lost to failed writes since the last call.
    std::uint64_t take_lost() const;

    // False from a failed write until a write succeeds: the file takes no lines now.
    bool is_taking() const;

    // Waits until everything queued so far has been written (or failed), for `limit` at most.
    bool drain(std::chrono::steady_clock::duration limit) const { return queue_.drain(limit); }

private:
    struct File;
    // Shared with the writing thread.
    std::shared_ptr<File> file_;
    WriteQueue queue_;
};

// An OS error as `Os { code: 2, kind: NotFound, message: "No such file or directory" }`.
std::string describe_os_error(int error);
