"""The log file whatever it does: a FIFO nobody reads or one read slowly, a full file system, and
the end by a signal while it is stuck. The terminal and the server go on; memory stays bounded;
every line that reaches the file is whole, and the lines that do not are counted in it."""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from harness import DEADLINE, build_request, log_server, read_response, wait_until
from test_operator_output import (EXIT_SIGNALS, RSS_GROWTH_LIMIT_KIB, SANITIZED,
                                  as_from_a_terminal, burst, count_lines)

NOT_WRITTEN = re.compile(
    rb"\.\.\. ([0-9,]+) request lines? not written: the log file did not keep up\n")
# A request line as the file holds it, whole.
REQUEST_LINE = re.compile(rb":\d+ \[\d\d-\d\d-\d{4} \d\d:\d\d:\d\d\] --> \S+ --> GET /\S+")
IS_ROOT = os.geteuid() == 0


def not_written(data):
    return sum(int(m.group(1).replace(b",", b"")) for m in NOT_WRITTEN.finditer(data))


def open_fifo_reader(path):
    """A reader on the FIFO that does not wait for a writer."""
    return os.open(path, os.O_RDONLY | os.O_NONBLOCK)


def read_available(fd):
    out = bytearray()
    while True:
        try:
            chunk = os.read(fd, 1 << 16)
        except BlockingIOError:
            return bytes(out)
        if not chunk:
            return bytes(out)
        out.extend(chunk)


def assert_whole_lines(test, data):
    """Every line ends with its line end and is a request line or a message, never two run into
    one or one cut short."""
    test.assertTrue(data.endswith(b"\n"), data[-200:])
    for line in data.split(b"\n")[:-1]:
        if line.startswith(b":"):
            test.assertRegex(line, REQUEST_LINE.pattern + rb"$")
        else:
            test.assertTrue(line.startswith((b"Listening on ", b"... ")), line)


class StuckLogFile(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tandrel-logfile-")
        self.addCleanup(shutil.rmtree, self.root, True)

    def fifo(self):
        path = os.path.join(self.root, "log.fifo")
        os.mkfifo(path)
        return path

    def test_a_fifo_without_a_reader_is_a_failed_open_and_the_terminal_goes_on(self):
        path = self.fifo()
        with log_server(path, root=self.root) as server:
            self.assertTrue(server.wait_for_output(
                "Failed to create log file: Err(Os { code: 6, kind: Uncategorized, "
                "message: \"No such device or address\" })"), server.output())
            self.assertIn("Listening on", server.output())
            burst(server, 1000)
            before = server.rss_kib()
            burst(server, 20_000)
            self.assertTrue(server.wait_for_output("GET /missing-19999"))
            if not SANITIZED:
                self.assertLess(server.rss_kib() - before, RSS_GROWTH_LIMIT_KIB)
            # Reported once, not at every line that fails to open it.
            self.assertEqual(server.output().count("Failed to create log file"), 1)

            reader = open_fifo_reader(path)
            self.addCleanup(os.close, reader)
            got = bytearray()

            def arrived():
                server.request("/after-the-reader")
                got.extend(read_available(reader))
                return b"GET /after-the-reader\n" in got
            self.assertTrue(wait_until(arrived, step=0.1), bytes(got[-300:]))
            assert_whole_lines(self, bytes(got))

    def test_a_slow_reader_misses_lines_and_the_file_says_how_many(self):
        path = self.fifo()
        reader = open_fifo_reader(path)
        self.addCleanup(os.close, reader)
        # Enough lines to fill the pipe, the write under way and the bound behind it.
        requests = 45_000
        with log_server(path, root=self.root) as server:
            burst(server, 1000)
            got = bytearray(read_available(reader))
            before = server.rss_kib()
            # Nothing reads meanwhile: the pipe fills, then the bound.
            burst(server, requests)
            if not SANITIZED:
                self.assertLess(server.rss_kib() - before, RSS_GROWTH_LIMIT_KIB)
            self.assertTrue(server.wait_for_output("GET /missing-%d" % (requests - 1)))

            # The reader reads again: it gets what waited, then the count of what did not.
            def caught_up():
                got.extend(read_available(reader))
                return NOT_WRITTEN.search(got)
            self.assertTrue(wait_until(caught_up, step=0.05), bytes(got[-300:]))
            self.assertEqual(server.request("/after-the-gap")[0], 404)
            self.assertTrue(wait_until(lambda: caught_up() and b"/after-the-gap\n" in got,
                                       step=0.05))
            # On the terminal too, as an Error.
            self.assertTrue(server.wait_for_output(" not written: the log file did not keep up"))
        data = bytes(got)
        assert_whole_lines(self, data)
        missing = 1000 + requests - data.count(b" --> GET /missing-")
        self.assertGreater(missing, 0)
        self.assertEqual(not_written(data), missing)
        self.assertLess(data.rindex(b"not written"), data.index(b"/after-the-gap"))

    def test_the_terminal_flows_while_the_log_file_is_stuck(self):
        path = self.fifo()
        reader = open_fifo_reader(path)
        self.addCleanup(os.close, reader)
        with log_server(path, root=self.root) as server:
            burst(server, 20_000)
            self.assertTrue(server.wait_for_output("GET /missing-19999"))
            self.assertEqual(server.output().count("--> GET /missing-"), 20_000)

    def test_exit_signals_end_the_process_in_time_while_the_log_file_is_stuck(self):
        for sig in EXIT_SIGNALS:
            with self.subTest(signal=sig.name):
                path = self.fifo()
                reader = open_fifo_reader(path)
                try:
                    with log_server(path, root=self.root,
                                    preexec_fn=as_from_a_terminal(1)) as server:
                        burst(server, 10_000)
                        start = time.monotonic()
                        server.proc.send_signal(sig)
                        self.assertEqual(server.proc.wait(DEADLINE), -sig)
                        self.assertLess(time.monotonic() - start, 3.0)
                finally:
                    os.close(reader)
                    os.unlink(path)

    @unittest.skipUnless(IS_ROOT, "mounts a small tmpfs")
    def test_a_full_file_system_tears_no_line_and_logging_resumes_once_there_is_room(self):
        mount = os.path.join(self.root, "small")
        os.mkdir(mount)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", mount], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", mount])
        filler = os.path.join(mount, "filler")
        with open(filler, "wb") as f:
            f.write(b"x" * (192 * 1024))
        log = os.path.join(mount, "requests.log")
        with log_server(log, root=self.root) as server:
            burst(server, 5000)
            self.assertTrue(server.wait_for_output("GET /missing-4999"))
            size = os.path.getsize(log)
            burst(server, 1000)
            time.sleep(0.5)
            self.assertEqual(os.path.getsize(log), size, "the full file system took more")
            os.unlink(filler)
            def logged_again():
                self.assertEqual(server.request("/after-the-room")[0], 404)
                with open(log, "rb") as f:
                    return b"GET /after-the-room\n" in f.read()
            self.assertTrue(wait_until(logged_again, step=0.1))
            self.assertTrue(server.wait_for_output(" not written: the log file did not keep up"))
        with open(log, "rb") as f:
            data = f.read()
        assert_whole_lines(self, data)
        self.assertEqual(data.count(b"--> GET /missing-") + not_written(data), 6000)

    def test_an_exit_signal_under_load_leaves_the_line_of_every_answered_request(self):
        # Clients pipeline requests for names of their own, and note each one answered; the
        # terminal does not read. At the signal, every answered name must be in the file.
        for run in range(20):
            with self.subTest(run=run):
                self.answered_requests_are_logged_at_a_signal(signal.SIGTERM)

    def answered_requests_are_logged_at_a_signal(self, sig):
        r, w = os.pipe()
        log = os.path.join(self.root, "requests.log")
        answered = []
        try:
            with log_server(log, root=self.root, preexec_fn=as_from_a_terminal(w)) as server:
                os.close(w)
                w = None
                clients = [threading.Thread(target=pipeline_until_closed,
                                            args=(server.port, "c%d" % c, answered))
                           for c in range(8)]
                for c in clients:
                    c.start()
                self.assertTrue(wait_until(lambda: len(answered) > 2000))
                server.proc.send_signal(sig)
                self.assertEqual(server.proc.wait(DEADLINE), -sig)
                for c in clients:
                    c.join(DEADLINE)
        finally:
            os.close(r)
            if w is not None:
                os.close(w)
        with open(log, "rb") as f:
            logged = set(re.findall(rb"--> GET (/\S+)\n", f.read()))
        missing = [name for name in answered if name not in logged]
        self.assertEqual(missing, [], "%d of %d answered" % (len(missing), len(answered)))
        os.unlink(log)


def pipeline_until_closed(port, name, answered):
    """Sends rounds of pipelined requests for /<name>-<n> and appends each answered name to
    `answered` until the server closes the connection."""
    n = 0
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=DEADLINE) as s:
            f = s.makefile("rb")
            while True:
                targets = ["/%s-%d" % (name, i) for i in range(n, n + 50)]
                n += 50
                s.sendall(b"".join(build_request(t) for t in targets))
                for t in targets:
                    if read_response(f)[0] != 404:
                        return
                    answered.append(t.encode())
    except (OSError, ValueError, AttributeError):
        return


if __name__ == "__main__":
    unittest.main()
