#pragma once

#include <functional>

// Lets an interrupt (SIGINT), a termination request (SIGTERM) or a closed terminal (SIGHUP) end
// the process only once the request log file holds every line queued before it, for a bounded
// time, and the terminal has taken what it takes at once; the process then ends by that signal's
// default action, so the exit status that shells and service managers see is the usual one.
// A signal that the process was started with ignored (nohup's SIGHUP) stays ignored.
//
// Must be called before any other thread starts: it blocks the signals in the calling thread,
// every later thread inherits that, and one thread of its own takes them.
void flush_log_on_exit_signals();

// Runs `stop` at such a signal before the log file is waited for: what stops the server's output
// of its own, so that nothing sent after the wait began is left unwritten.
void stop_before_exit(std::function<void()> stop);
