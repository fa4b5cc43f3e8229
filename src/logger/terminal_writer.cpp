/*
 * Hands the queue a write function that ignores failed writes.
 */
#include "logger/terminal_writer.hpp"

#include "base/fd.hpp"

TerminalWriter::TerminalWriter(int fd)
    : queue_("terminal", [fd](std::string_view bytes) { (void)write_all(fd, bytes); })
{
}
