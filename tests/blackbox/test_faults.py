"""Faults and load over the real binary: clients that reset, stall or pipeline behind a close,
files that change while they are sent, descriptors running out, two thousand connections at once
and a standard output that goes away. Through all of it the server must not crash, hang, spin,
leak descriptors or stop serving everyone else."""

import io
import os
import resource
import select
import shutil
import socket
import struct
import sys
import tempfile
import time
import unittest
import zipfile

from harness import (DEADLINE, Server, build_request, header, read_response, wait_until,
                     worker_cpus)

SMALL = b"small file\n"
PATTERN = bytes(range(256)) * 4096  # 1 MiB that shows where a byte came from
BIG_SIZE = 32 << 20  # far more than the socket buffers between client and server hold
ZIP_MEMBER_SIZE = 16 << 20
# Socket receive buffer of a client that reads slowly or not at all, so that the server meets a
# full buffer early.
SMALL_RCVBUF = 4096
# CPU share of one core that counts as idle: the status line and the accept pause wake the server
# a few times a second, a spinning thread takes the whole core.
IDLE_CPU_SHARE = 0.25
CPU_WINDOW = 1.0


def make_tree(root):
    with open(os.path.join(root, "small.txt"), "wb") as f:
        f.write(SMALL)
    with open(os.path.join(root, "big.bin"), "wb") as f:
        f.truncate(BIG_SIZE)  # sparse: reads cost no disk
    zipdir = os.path.join(root, "zipdir")
    os.mkdir(zipdir)
    for name in ("a.bin", "b.bin"):
        with open(os.path.join(zipdir, name), "wb") as f:
            f.truncate(ZIP_MEMBER_SIZE)
    with open(os.path.join(zipdir, "pattern.bin"), "wb") as f:
        f.write(PATTERN)
    smalldir = os.path.join(root, "smalldir")
    os.mkdir(smalldir)
    with open(os.path.join(smalldir, "s.txt"), "wb") as f:
        f.write(SMALL)


def cpu_seconds(pid):
    """User and system time the process has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_share(pid, window=CPU_WINDOW):
    """The share of one core the process used over `window` seconds."""
    start_cpu, start = cpu_seconds(pid), time.monotonic()
    time.sleep(window)  # a measuring window, not a wait for an event
    return (cpu_seconds(pid) - start_cpu) / (time.monotonic() - start)


def reset(sock):
    """Closes with a reset instead of an orderly end, as a client that crashes does."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def slow_client(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SMALL_RCVBUF)
    s.settimeout(DEADLINE)
    s.connect(("127.0.0.1", port))
    return s


def read_head(f):
    """Status and headers of a response, leaving its body in `f`."""
    status = int(f.readline().split()[1])
    headers = {}
    while True:
        line = f.readline()
        if line in (b"\r\n", b""):
            return status, headers
        name, _, value = line.decode("latin-1").partition(":")
        headers[name.strip().lower()] = value.strip()


def read_until_end(f):
    """Everything up to the end of the connection; raises when it is reset instead."""
    chunks = []
    while True:
        chunk = f.read1(1 << 20)
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)


def read_at_least(sock, n):
    got = 0
    while got < n:
        chunk = sock.recv(65536)
        if not chunk:
            break
        got += len(chunk)
    return got


def raise_own_open_files_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted and (hard == resource.RLIM_INFINITY or hard >= wanted):
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def open_fds(server):
    """What the server's descriptors refer to ("socket:[...]", a path, "anon_inode:[...]")."""
    fd_dir = "/proc/%d/fd" % server.proc.pid
    targets = []
    for fd in os.listdir(fd_dir):
        try:
            targets.append(os.readlink(os.path.join(fd_dir, fd)))
        except FileNotFoundError:
            pass  # closed while listed
    return targets


def served_files(server, fds):
    """The descriptors of `fds` that are files of the served tree."""
    root = os.path.realpath(server.root) + os.sep
    return [t for t in fds if t.startswith(root)]


def own_fds(server):
    """The server's descriptors but the served files it keeps open: each worker thread may keep
    a file it has sent open for the next request, until the file changes."""
    fds = open_fds(server)
    served = served_files(server, fds)
    return [t for t in fds if t not in served]


def is_quiet(server, count=None):
    """No socket but the listener is open (and, if given, `count` descriptors of its own)."""
    fds = own_fds(server)
    sockets = sum(t.startswith("socket:") for t in fds)
    return sockets == 1 and (count is None or len(fds) == count)


class ServerChecks:
    def quiet_fd_count(self, server):
        """The descriptors the server holds for itself, once its last connection is closed;
        a request for a file and one for a ZIP come first, so that whatever is opened once for
        good is open by then."""
        server.request("/small.txt")
        server.request("/*/smalldir")
        self.assertTrue(wait_until(lambda: is_quiet(server)), open_fds(server))
        return len(own_fds(server))

    def assert_serves(self, server):
        self.assertIsNone(server.proc.poll(), "the server is still running")
        self.assertEqual(server.request("/small.txt")[::2], (200, SMALL))

    def assert_fds_back_to(self, server, baseline):
        """Every descriptor a test made the server open is closed once its clients are gone."""
        wait_until(lambda: is_quiet(server, baseline))
        self.assertEqual(len(own_fds(server)), baseline, open_fds(server))
        # A served file stays open at most once per worker thread.
        served = served_files(server, open_fds(server))
        for path in set(served):
            self.assertLessEqual(served.count(path), len(worker_cpus()), served)


class Clients(unittest.TestCase, ServerChecks):
    """Clients that misbehave, against one server that must go on serving the others."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="tandrel-faults-")
        make_tree(cls.root)
        cls.server = Server(root=cls.root).__enter__()

    def setUp(self):
        self.baseline = self.quiet_fd_count(self.server)

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)
        shutil.rmtree(cls.root, ignore_errors=True)

    def tearDown(self):
        self.assert_serves(self.server)
        self.assert_fds_back_to(self.server, self.baseline)

    def test_reset_in_the_middle_of_a_file_and_of_a_zip(self):
        for target in ("/big.bin", "/*/zipdir"):
            for _ in range(10):
                with self.subTest(target=target):
                    s = self.server.connect()
                    s.sendall(build_request(target))
                    self.assertGreaterEqual(read_at_least(s, 1 << 20), 1 << 20)
                    reset(s)
        # A reset before the first byte of the answer, and one before the request is complete.
        for partial in (build_request("/*/zipdir"), b"GET /big.bin HTTP/1.1\r\nHo"):
            s = self.server.connect()
            s.sendall(partial)
            reset(s)

    def test_client_that_stops_reading_does_not_hold_up_others(self):
        stalled = []
        for target in ("/big.bin", "/*/zipdir"):
            s = slow_client(self.server.port)
            s.sendall(build_request(target))
            stalled.append(s)
        # The server cannot get rid of either answer while everyone else is served.
        for i in range(40):
            self.assertEqual(self.server.request("/small.txt")[::2], (200, SMALL))
        status, _, body = self.server.request("/*/smalldir")
        self.assertEqual(status, 200)
        self.assertEqual(zipfile.ZipFile(io.BytesIO(body)).read("s.txt"), SMALL)
        status, _, body = self.server.request("/zipdir/pattern.bin")
        self.assertEqual((status, body), (200, PATTERN))
        # Once they read again, the stalled clients get their answers whole.
        file_client, zip_client = stalled
        status, _, body = read_response(file_client.makefile("rb"))
        self.assertEqual((status, len(body)), (200, BIG_SIZE))
        status, _, body = read_response(zip_client.makefile("rb"))
        self.assertEqual(status, 200)
        archive = zipfile.ZipFile(io.BytesIO(body))
        self.assertEqual(archive.read("pattern.bin"), PATTERN)
        self.assertIsNone(archive.testzip())
        for s in stalled:
            s.close()

    def test_file_truncated_while_sent_ends_the_connection(self):
        path = os.path.join(self.root, "shrinking.bin")
        with open(path, "wb") as f:
            f.truncate(BIG_SIZE)
        self.addCleanup(os.unlink, path)
        failures = self.server.output().count("Failed to serve connection")
        s = slow_client(self.server.port)
        s.sendall(build_request("/shrinking.bin"))
        f = s.makefile("rb")
        status, headers = read_head(f)
        self.assertEqual((status, int(headers["content-length"])), (200, BIG_SIZE))
        self.assertEqual(len(f.read(1 << 20)), 1 << 20)
        os.truncate(path, 2 << 20)
        # The body cannot be completed: the connection ends (rather than waiting for bytes that
        # will never come), short of the promised length.
        try:
            rest = read_until_end(f)
        except ConnectionResetError:
            rest = None
        if rest is not None:
            self.assertLess((1 << 20) + len(rest), BIG_SIZE)
        self.assertTrue(wait_until(
            lambda: self.server.output().count("Failed to serve connection") > failures))
        s.close()

    def test_file_deleted_while_sent_arrives_whole(self):
        path = os.path.join(self.root, "deleted.bin")
        content = PATTERN * 8
        with open(path, "wb") as f:
            f.write(content)
        s = slow_client(self.server.port)
        s.sendall(build_request("/deleted.bin"))
        f = s.makefile("rb")
        status, headers = read_head(f)
        self.assertEqual(status, 200)
        first = f.read(1 << 20)
        os.unlink(path)
        rest = f.read(int(headers["content-length"]) - len(first))
        self.assertEqual(first + rest, content)
        s.close()
        self.assertEqual(self.server.request("/deleted.bin")[0], 404)

    def test_file_that_grows_while_sent_is_cut_at_its_announced_length(self):
        path = os.path.join(self.root, "growing.bin")
        with open(path, "wb") as f:
            f.write(PATTERN * 4)
        self.addCleanup(os.unlink, path)
        s = slow_client(self.server.port)
        s.sendall(build_request("/growing.bin"))
        f = s.makefile("rb")
        status, headers = read_head(f)
        first = f.read(1 << 20)
        with open(path, "ab") as grow:
            grow.write(b"\xff" * (4 << 20))
        rest = f.read(int(headers["content-length"]) - len(first))
        self.assertEqual(first + rest, PATTERN * 4)
        # Nothing beyond the length: the next answer on the connection starts right there.
        s.sendall(build_request("/small.txt"))
        self.assertEqual(read_response(f)[::2], (200, SMALL))
        s.close()

    def test_answer_that_closes_arrives_whole_although_requests_follow_it(self):
        # The client pipelines behind a request after which the server closes. Closing with
        # those requests unread would reset the connection and cut the answer short.
        behind = build_request("/small.txt") * 50
        cases = [
            (b"GET /big.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", None),
            (b"GET /*/zipdir HTTP/1.0\r\n\r\n", "zip"),  # body ends where the connection does
        ]
        for request, kind in cases:
            with self.subTest(request=request):
                s = self.server.connect()
                s.sendall(request + behind)
                f = s.makefile("rb")
                status, headers = read_head(f)
                self.assertEqual(status, 200)
                self.assertEqual(headers["connection"], "close")
                body = read_until_end(f)
                if kind == "zip":
                    archive = zipfile.ZipFile(io.BytesIO(body))
                    self.assertEqual(archive.read("pattern.bin"), PATTERN)
                    self.assertEqual(sorted(archive.namelist()),
                                     ["a.bin", "b.bin", "pattern.bin"])
                else:
                    self.assertEqual(len(body), BIG_SIZE)
                s.close()

    def test_a_head_is_bounded_as_a_whole_however_its_reads_cut_it(self):
        # The first read takes in the request line and some whole fields; the head's limit must
        # still count them once the rest comes.
        limit = 64 * 1024
        first = b"GET /small.txt HTTP/1.1\r\nHost: x\r\n" + b"X-Early: e\r\n" * 40
        for total, is_answered in ((limit - 300, True), (limit + 300, False)):
            with self.subTest(head_bytes=total):
                pad = total - len(first) - len(b"X-Pad: \r\n\r\n")
                s = self.server.connect()
                s.sendall(first)
                time.sleep(0.05)
                try:
                    s.sendall(b"X-Pad: " + b"p" * pad + b"\r\n\r\n")
                except (BrokenPipeError, ConnectionResetError):
                    pass  # refused on the way: the server has closed
                try:
                    answer = s.recv(65536)
                except ConnectionResetError:
                    answer = b""
                s.close()
                if is_answered:
                    self.assertTrue(answer.startswith(b"HTTP/1.1 200"), answer[:40])
                else:
                    self.assertEqual(answer, b"", "a head past the limit was answered")

class Resources(unittest.TestCase, ServerChecks):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tandrel-faults-")
        self.addCleanup(shutil.rmtree, self.root, True)
        make_tree(self.root)

    def test_descriptors_exhausted_by_busy_connections_then_released(self):
        limit = 64

        def low_limit():
            # Hard as well as soft: the server raises its soft limit to the hard one at start.
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

        with Server(root=self.root, preexec_fn=low_limit) as server:
            baseline = self.quiet_fd_count(server)
            # Each in the middle of an answer it does not read, which nothing may cut short.
            busy = []
            for _ in range(limit + 16):
                busy.append(slow_client(server.port))
                busy[-1].sendall(build_request("/big.bin"))
            # The server takes what its limit allows; the rest wait in the listen backlog.
            self.assertTrue(wait_until(lambda: server.fd_count() >= limit - 1))
            self.assertLessEqual(server.fd_count(), limit)
            waiting = server.connect()
            waiting.sendall(build_request("/small.txt"))
            share = cpu_share(server.proc.pid)
            self.assertLess(share, IDLE_CPU_SHARE, "the server spins while out of descriptors")
            self.assertIsNone(server.proc.poll())
            for s in busy:
                s.close()
            # Served as soon as descriptors are free again: the one that waited, then anyone.
            self.assertEqual(read_response(waiting.makefile("rb"))[::2], (200, SMALL))
            waiting.close()
            self.assert_serves(server)
            self.assert_fds_back_to(server, baseline)

    def test_idle_connections_make_room_for_new_clients(self):
        limit, idle_count, busy_count = 128, 200, 4
        if raise_own_open_files_limit(idle_count + 64) < idle_count + 64:
            self.skipTest("this process may not open %d descriptors" % (idle_count + 64))

        def low_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
            # At most two workers, as on a small machine: each takes descriptors of its own for
            # its event loop and caches, and many would leave few of 128 for connections.
            os.sched_setaffinity(0, sorted(worker_cpus())[:2])

        def ask(sock):
            sock.sendall(build_request("/small.txt"))
            return read_response(sock.makefile("rb"))[::2]

        with Server(root=self.root, preexec_fn=low_limit) as server:
            # The oldest connections are in the middle of answers they cannot finish yet: those
            # are never closed, however long ago they began.
            busy = [slow_client(server.port) for _ in range(busy_count)]
            for b in busy:
                b.sendall(build_request("/big.bin"))
                self.assertEqual(b.recv(12), b"HTTP/1.1 200")
            idle = [server.connect() for _ in range(idle_count)]
            start = time.monotonic()
            with server.connect() as new:
                self.assertEqual(ask(new), (200, SMALL))
            sys.stderr.write("\nanswered in %.2f s behind %d idle connections at a limit of %d "
                             "descriptors\n" % (time.monotonic() - start, idle_count, limit))
            # Each idle client is answered, on its own connection or, once the server has
            # closed that, on a new one, as a client retries a request it sent on a connection
            # closed before an answer came.
            closed = 0
            for i, sock in enumerate(idle):
                try:
                    self.assertEqual(ask(sock), (200, SMALL))
                    continue
                except (ConnectionError, OSError):
                    closed += 1
                sock.close()
                idle[i] = server.connect()
                self.assertEqual(ask(idle[i]), (200, SMALL))
            self.assertGreater(closed, 0)
            for sock in idle:
                sock.close()
            for b in busy:
                with b, b.makefile("rb") as f:
                    f.readline()  # the rest of the status line
                    while f.readline() not in (b"\r\n", b""):
                        pass
                    self.assertEqual(len(f.read(BIG_SIZE)), BIG_SIZE)
            self.assert_serves(server)

    def test_two_thousand_connections_at_once(self):
        count = 2000
        if raise_own_open_files_limit(count + 200) < count + 200:
            self.skipTest("this process may not open %d descriptors" % (count + 200))
        with Server(root=self.root) as server:
            baseline = self.quiet_fd_count(server)
            rss_before = server.rss_kib()
            conns = [server.connect() for _ in range(count)]
            # All of them are held at the same time, not served one after another.
            self.assertTrue(wait_until(lambda: server.fd_count() >= baseline + count))
            per_connection = (server.rss_kib() - rss_before) / count
            sys.stderr.write("\n%d connections held at once; %.1f KiB of memory per idle "
                             "connection\n" % (count, per_connection))
            for c in conns:
                c.sendall(build_request("/small.txt"))
            for c in conns:
                status, headers, body = read_response(c.makefile("rb"))
                self.assertEqual((status, body), (200, SMALL))
                c.close()
            self.assert_serves(server)
            self.assert_fds_back_to(server, baseline)


class StandardOutput(unittest.TestCase, ServerChecks):
    """The operator's terminal or pipe goes away, or stops reading, while the server runs."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tandrel-faults-")
        self.addCleanup(shutil.rmtree, self.root, True)
        make_tree(self.root)

    def serve_through_it(self, server, requests=100):
        """Requests (each one a line for the terminal), then the checks every case shares."""
        baseline = self.quiet_fd_count(server)
        for _ in range(requests):
            self.assertEqual(server.request("/small.txt")[::2], (200, SMALL))
        self.assertEqual(server.request("/*/smalldir")[0], 200)
        self.assertLess(cpu_share(server.proc.pid), IDLE_CPU_SHARE)
        self.assert_serves(server)
        self.assert_fds_back_to(server, baseline)

    def output_arrives(self, fd):
        """Reads from `fd` until the server has written something, within the deadline."""
        ready, _, _ = select.select([fd], [], [], DEADLINE)
        return bool(ready) and len(os.read(fd, 65536)) > 0

    def test_pipe_whose_reader_goes_away(self):
        r, w = os.pipe()
        with Server(root=self.root, preexec_fn=lambda: os.dup2(w, 1)) as server:
            os.close(w)
            self.assertTrue(self.output_arrives(r))
            os.close(r)  # from now on every write fails with a broken pipe
            self.serve_through_it(server)

    def test_terminal_that_goes_away(self):
        master, slave = os.openpty()
        with Server(root=self.root, preexec_fn=lambda: os.dup2(slave, 1)) as server:
            os.close(slave)
            self.assertTrue(self.output_arrives(master))
            os.close(master)  # the terminal window closes: writes fail with EIO
            self.serve_through_it(server)

    def test_closed_from_the_start(self):
        with Server(root=self.root, preexec_fn=lambda: os.close(1)) as server:
            self.serve_through_it(server)

    def test_pipe_nobody_reads_does_not_stop_the_server(self):
        r, w = os.pipe()
        self.addCleanup(os.close, r)
        with Server(root=self.root, preexec_fn=lambda: os.dup2(w, 1)) as server:
            os.close(w)
            # Far more request lines than the pipe holds: the logger waits on the full pipe,
            # the connections must not.
            self.serve_through_it(server, requests=1000)
            self.assertTrue(self.output_arrives(r))


if __name__ == "__main__":
    unittest.main()
