"""The operator's output under pressure: a terminal that stops reading, and the end by a signal."""

import os
import re
import select
import shutil
import signal
import tempfile
import threading
import unittest

from harness import DEADLINE, Server, build_request, log_server, read_response, wait_until

# Requests go out in pipelined rounds: Python sends and reads them far faster that way.
ROUND = 200
# The terminal may hold a little under a megabyte of output, however much waits for it; RSS
# also moves with the allocator and the connections, so the check leaves room for that.
RSS_GROWTH_LIMIT_KIB = 8 * 1024
# The sanitizers keep freed memory in quarantine: the resident size shows nothing of the server.
SANITIZED = bool(os.environ.get("TANDREL_SANITIZED"))
EXIT_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
NOT_SHOWN = re.compile(rb"\.\.\. ([0-9,]+) request lines? not shown")


def as_from_a_terminal(stdout_fd):
    """A preexec_fn: standard output is `stdout_fd`, and the exit signals have their default
    action, as in a shell in a terminal, whatever the test runner left ignored."""
    def prepare():
        os.dup2(stdout_fd, 1)
        for sig in EXIT_SIGNALS:
            signal.signal(sig, signal.SIG_DFL)
    return prepare


def burst(server, count):
    """`count` requests for missing paths, each a request line; returns when all are answered."""
    with server.connect() as s:
        f = s.makefile("rb")
        for start in range(0, count, ROUND):
            n = min(ROUND, count - start)
            s.sendall(b"".join(build_request("/missing-%d" % i) for i in range(start, start + n)))
            for _ in range(n):
                if read_response(f)[0] != 404:
                    raise AssertionError("not a 404")


def count_lines(path):
    try:
        with open(path, "rb") as f:
            return f.read().count(b"\n")
    except FileNotFoundError:
        return 0


class OperatorOutput(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tandrel-output-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.log = os.path.join(self.root, "requests.log")

    def server(self, stdout_fd):
        return log_server(self.log, root=self.root, preexec_fn=as_from_a_terminal(stdout_fd))

    def unread_pipe(self):
        r, w = os.pipe()
        self.addCleanup(os.close, r)
        return r, w

    def test_unread_terminal_holds_bounded_memory_and_the_log_file_gets_every_line(self):
        requests = 100_000
        r, w = self.unread_pipe()
        with self.server(w) as server:
            os.close(w)
            burst(server, 1000)
            before = server.rss_kib()
            burst(server, requests)
            # The Listening line and one line per answered request, no more and no fewer.
            expected = 1 + 1000 + requests
            self.assertTrue(wait_until(lambda: count_lines(self.log) == expected),
                            (count_lines(self.log), expected))
            if not SANITIZED:
                self.assertLess(server.rss_kib() - before, RSS_GROWTH_LIMIT_KIB)

    def test_terminal_that_reads_again_sees_how_many_lines_it_missed(self):
        r, w = self.unread_pipe()
        with self.server(w) as server:
            os.close(w)
            burst(server, 30_000)
            self.assertTrue(wait_until(lambda: count_lines(self.log) == 30_001))
            seen = bytearray()
            stop = threading.Event()

            def read_terminal():
                while not stop.is_set():
                    if select.select([r], [], [], 0.05)[0]:
                        seen.extend(os.read(r, 1 << 16))

            reader = threading.Thread(target=read_terminal)
            reader.start()
            try:
                # Once it has caught up, the terminal says how many lines it missed (at the
                # latest with the next status line), and shows new lines as usual.
                self.assertTrue(wait_until(lambda: NOT_SHOWN.search(seen)), bytes(seen[-500:]))
                self.assertEqual(server.request("/after-the-gap")[0], 404)
                self.assertTrue(wait_until(lambda: b"/after-the-gap\x1b[K" in seen))
            finally:
                stop.set()
                reader.join(DEADLINE)
        notices = list(NOT_SHOWN.finditer(seen))
        missed = sum(int(n.group(1).replace(b",", b"")) for n in notices)
        shown = seen.count(b" --> GET /missing-")
        self.assertEqual(shown + missed, 30_000)
        self.assertLess(notices[-1].start(), seen.index(b"/after-the-gap"))
        self.assertIn(b"Total requests: ", seen[notices[-1].end():])

    def test_exit_signal_right_after_a_burst_leaves_every_line_in_the_log_file(self):
        for sig in EXIT_SIGNALS:
            with self.subTest(signal=sig.name):
                # With the terminal not reading, the log file must not wait for it either.
                r, w = self.unread_pipe()
                with self.server(w) as server:
                    os.close(w)
                    burst(server, 5000)
                    server.proc.send_signal(sig)
                    self.assertEqual(server.proc.wait(DEADLINE), -sig)
                    self.assertEqual(count_lines(self.log), 1 + 5000)
                os.unlink(self.log)

    def test_closed_standard_streams_are_taken_by_dev_null(self):
        def closed():
            for fd in (0, 1, 2):
                os.close(fd)
        with Server(root=self.root, preexec_fn=closed) as server:
            self.assertEqual(server.request("/missing")[0], 404)
            for fd in (0, 1, 2):
                self.assertEqual(os.readlink("/proc/%d/fd/%d" % (server.proc.pid, fd)),
                                 "/dev/null")


if __name__ == "__main__":
    unittest.main()
