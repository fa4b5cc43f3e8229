#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

// The terminal's bytes, written by a thread of their own: a terminal that stops taking them
// (Ctrl-S, a slow link, a pipe nobody reads) holds up that thread alone, never the logger thread
// and the request log file behind it. Bytes handed over are written in order, each once.
class TerminalWriter {
public:
    // Starts the writing thread (detached: it may be stuck in a write when the process ends);
    // `fd` stays the caller's and must outlive the thread.
    explicit TerminalWriter(int fd);
    TerminalWriter(TerminalWriter&&) noexcept = default;
    TerminalWriter& operator=(TerminalWriter&&) noexcept = default;
    // Lets the thread end once it has written what it was given.
    ~TerminalWriter();

    // Queues `bytes` (taken, left empty) behind what waits already. Never waits for the
    // terminal.
    void write(std::string& bytes) const;

    // The bytes queued and not yet taken up by the thread; the write under way holds at most as
    // many as were queued when the thread took them.
    std::size_t queued() const;

    // Waits until everything queued so far has been written (or failed), for `limit` at most;
    // false when the time ran out first.
    bool drain(std::chrono::steady_clock::duration limit) const;

private:
    struct State;
    // Shared with the writing thread.
    std::shared_ptr<State> state_;
};
