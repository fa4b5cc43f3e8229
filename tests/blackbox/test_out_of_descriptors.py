"""A server out of descriptors, under a limit of 64: what exists is answered, after room is made
from connections that wait between requests on any worker, or refused with a 503 that asks the
client to come back; it is never taken for missing, and a ZIP download that runs out on its way
is cut short rather than closed as a whole archive without some of its files.

Half-sent requests hold the descriptor table: no room can be made from them. Each test fills the
table with them, then frees the few descriptors it needs by ending the oldest: the connections it
opens then take those low numbers, which the listener does not take for a table running short.
The last descriptor goes to a download that the client does not read, not to a connection: the
listener, which makes room whenever an accept finds the table full, never sees the table full,
and the room a request needs is made by the request itself. The request comes last, on a
connection that has sent its first half before."""

import contextlib
import fcntl
import io
import os
import resource
import select
import shutil
import socket
import struct
import tempfile
import termios
import unittest
import zipfile

from harness import DEADLINE, Server, build_request, wait_until, worker_cpus
from test_faults import read_head

LIMIT = 64
# A request sent in two halves, split before the blank line that ends its head: the second is
# held back until the test sends it, or for good.
SPLIT = len(b"\r\n\r\n")
HALF_REQUEST = build_request("/one.txt")[:-SPLIT]
# A file far larger than the socket buffers between the server and a client that reads nothing.
BIG_SIZE = 32 << 20
SMALL_RCVBUF = 4096
TREE = {
    "one.txt": b"one\n",
    "two.txt": b"two\n",
    "five.txt": b"five\n",
    "sub/three.txt": b"three\n",
    "sub/deeper/four.txt": b"four\n",
}
# Idle connections enough for every room a request or a download makes.
IDLE_COUNT = 8


def make_tree(root):
    with open(os.path.join(root, "big.bin"), "wb") as f:
        f.truncate(BIG_SIZE)  # sparse: reads cost no disk
    for name, data in TREE.items():
        path = os.path.join(root, "tree", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def limited(cpus):
    """A preexec_fn that gives the server LIMIT descriptors and these CPUs (a worker each, which
    takes descriptors of its own: many would leave few of 64 for connections)."""
    def setup():
        # Hard as well as soft: the server raises its soft limit to the hard one at start.
        resource.setrlimit(resource.RLIMIT_NOFILE, (LIMIT, LIMIT))
        os.sched_setaffinity(0, cpus)
    return setup


def unacknowledged(sock):
    """The bytes `sock` has sent that the other end has not acknowledged yet."""
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0" * 4))[0]


def descriptors(server):
    """What the server's descriptors refer to, but its sockets, counted."""
    fd_dir = "/proc/%d/fd" % server.proc.pid
    targets = {}
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except FileNotFoundError:
            continue  # closed while listed
        if not target.startswith("socket:"):
            targets[target] = targets.get(target, 0) + 1
    return targets


def is_settled(server):
    """Whether the server holds only what it keeps for good: no connection (the harness's probe
    is gone), and nothing of the served tree (its look at its own directory at start is done)."""
    fd_dir = "/proc/%d/fd" % server.proc.pid
    root = os.path.realpath(server.root)
    sockets = 0
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except FileNotFoundError:
            continue  # closed while listed
        if target == root or target.startswith(root + os.sep):
            return False
        sockets += target.startswith("socket:")
    return sockets == 1


def read_chunked(f):
    """The body of a chunked answer, and whether its last chunk came before the connection
    ended."""
    body = bytearray()
    try:
        while True:
            line = f.readline()
            if not line.endswith(b"\r\n"):
                return bytes(body), False
            size = int(line.split(b";")[0], 16)
            if size == 0:
                return bytes(body), f.readline() == b"\r\n"
            chunk = f.read(size + 2)
            body += chunk[:size]
            if len(chunk) < size + 2:
                return bytes(body), False
    except ConnectionResetError:
        return bytes(body), False


class Table:
    """The server's descriptor table, held by connections of this client."""

    def __init__(self, server):
        self.server = server
        self.half_sent = []  # oldest, with the lowest descriptor numbers, first
        self.others = []

    def count_becomes(self, n):
        return wait_until(lambda: self.server.fd_count() == n)

    def connect(self, first=b"", rcvbuf=None):
        """A connection the server has taken, that has sent `first`: half a request, or nothing
        (an idle connection)."""
        before = self.server.fd_count()
        s = socket.socket()
        if rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.settimeout(DEADLINE)
        s.connect(("127.0.0.1", self.server.port))
        s.sendall(first)
        self.others.append(s)
        # Sent is not yet there: a connection whose bytes are still on their way has nothing to
        # read, and counts as idle.
        assert wait_until(lambda: unacknowledged(s) == 0), "the server did not take the bytes"
        assert self.count_becomes(before + 1), (
            "the server did not take the connection: %d descriptors, not %d: %s"
            % (self.server.fd_count(), before + 1, descriptors(self.server)))
        return s

    def fill(self):
        """Half-sent requests up to one descriptor short of the limit: an accept that leaves the
        table full has the listener make room at the next, which could close a connection that
        has not sent its bytes yet."""
        while self.server.fd_count() < LIMIT - 1:
            self.half_sent.append(self.connect(HALF_REQUEST))
            self.others.pop()

    def free(self, n):
        """Ends the `n` oldest half-sent requests, whose descriptors the next connections take."""
        before = self.server.fd_count()
        for s in self.half_sent[:n]:
            s.close()
        del self.half_sent[:n]
        assert self.count_becomes(before - n), "the server kept the ended connections"

    def take_last(self, hog):
        """The last free descriptor taken by the file that `hog` (a half-sent request for a big
        file, its client not reading) is answered from."""
        hog.sendall(build_request("/big.bin")[-SPLIT:])
        # Its answer has begun once its file is open: the look-up on the way opens and closes
        # a handle of its own, which the count alone would take for the file.
        assert select.select([hog], [], [], DEADLINE)[0], "the download did not begin"
        assert self.server.fd_count() == LIMIT, "the download's file is not the last descriptor"

    def close(self, baseline, check=True):
        """Ends every connection and waits for the server to be back to `baseline`; checks that
        it is, if asked."""
        for s in self.half_sent + self.others:
            s.close()
        self.half_sent, self.others = [], []
        is_back = self.count_becomes(baseline)
        assert is_back or not check, (
            "descriptors left open: %d, not %d: %s"
            % (self.server.fd_count(), baseline, descriptors(self.server)))


class OutOfDescriptors(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tandrel-fds-")
        self.addCleanup(shutil.rmtree, self.root, True)
        make_tree(self.root)

    def start(self, cpus):
        server = Server(root=self.root, preexec_fn=limited(cpus)).__enter__()
        self.addCleanup(server.__exit__, None, None, None)
        # Connections are taken in the order they came: once one made now is answered, the
        # harness's probe has been taken too, and is gone once the server holds no connection.
        # From then on nothing opens or closes by itself: no file has been sent, so none is kept
        # open, to be closed a few seconds later. (A path with a NUL is refused unlooked at.)
        self.assertEqual(server.request("/%00")[0], 404)
        self.assertTrue(wait_until(lambda: is_settled(server)))
        self.baseline = server.fd_count()
        return server

    @contextlib.contextmanager
    def asked_when_full(self, server, target, idle=0, spare=0, beside=None):
        """Asks `target` with `spare` descriptors free, `idle` idle connections beside it (or the
        connections that `beside` lists the first bytes of, opened in that order). Gives the
        table, the client's file and the answer's status and fields; every connection is closed
        at the end."""
        beside = [b""] * idle if beside is None else beside
        table = Table(server)
        try:
            table.fill()
            # Room for those beside, the asking connection and the download's; its file takes the
            # one descriptor the filling left.
            table.free(len(beside) + 2)
            for first in beside:
                table.connect(first)
            request = build_request(target)
            asking = table.connect(request[:-SPLIT])
            table.take_last(table.connect(build_request("/big.bin")[:-SPLIT], SMALL_RCVBUF))
            table.free(spare)
            asking.sendall(request[-SPLIT:])
            with asking.makefile("rb") as f:
                yield (table, f) + read_head(f)
        except BaseException:
            # The failure says what went wrong, not what it left behind.
            table.close(self.baseline, check=False)
            raise
        table.close(self.baseline)

    def test_what_exists_is_answered_or_refused_for_now_never_missing(self):
        server = self.start(sorted(worker_cpus())[:2])
        listed = [name.split("/")[0] for name in TREE]
        cases = [
            # No room to make: 503, and the client is told when to come back.
            ("/tree/", 0, 503),
            ("/*/tree", 0, 503),
            # Room is made from the idle connections: the answer is the one descriptors allow.
            ("/tree/", IDLE_COUNT, 200),
            ("/*/tree", IDLE_COUNT, 200),
        ]
        for target, idle, expected in cases:
            with self.subTest(target=target, idle=idle), \
                    self.asked_when_full(server, target, idle) as (_, f, status, fields):
                self.assertEqual(status, expected)
                if status == 503:
                    self.assertEqual(fields["retry-after"], "1")
                    self.assertEqual(fields["server"], "Tandrel")
                    self.assertEqual(f.read(int(fields["content-length"])),
                                     b"503 Service Unavailable")
                elif target.startswith("/*/"):
                    body, is_whole = read_chunked(f)
                    self.assertTrue(is_whole)
                    archive = zipfile.ZipFile(io.BytesIO(body))
                    self.assertEqual(sorted(archive.namelist()), sorted(TREE))
                    for name, data in TREE.items():
                        self.assertEqual(archive.read(name), data)
                else:
                    page = f.read(int(fields["content-length"]))
                    for name in listed:
                        self.assertIn(name.encode(), page)

    def test_zip_that_runs_out_on_its_way_is_cut_short(self):
        server = self.start(sorted(worker_cpus())[:2])
        # With one descriptor more each time: none for the root (503), enough for the root but
        # not for a directory below it (cut short), enough for everything (whole). The walk holds
        # the root and, below it, a directory's handle and the directory or file it reads.
        outcomes = []
        for spare in range(6):
            with self.asked_when_full(server, "/*/tree", spare=spare) as (_, f, status, _):
                if status == 503:
                    outcomes.append("refused")
                    continue
                self.assertEqual(status, 200)
                body, is_whole = read_chunked(f)
                if is_whole:
                    # Never an archive that looks whole without some of the files.
                    archive = zipfile.ZipFile(io.BytesIO(body))
                    self.assertEqual(sorted(archive.namelist()), sorted(TREE))
                    outcomes.append("whole")
                else:
                    with self.assertRaises(zipfile.BadZipFile):
                        zipfile.ZipFile(io.BytesIO(body))
                    outcomes.append("short")
        self.assertIn("short", outcomes)
        self.assertEqual(outcomes, sorted(outcomes, key=["refused", "short", "whole"].index))

    def test_room_is_made_on_the_worker_that_has_it(self):
        cpus = sorted(os.sched_getaffinity(0))[:2]
        if len(cpus) < 2:
            self.skipTest("needs two CPUs for two workers")
        server = self.start(cpus)
        with open(os.path.join(self.root, "fresh.txt"), "wb") as f:
            f.write(b"fresh\n")
        # Connections go to the two workers in turn: idle ones to one of them, half-sent requests
        # to the other, and the request that needs room to that other one too.
        beside = [b"" if i % 2 == 0 else HALF_REQUEST for i in range(2 * IDLE_COUNT - 1)]
        with self.asked_when_full(server, "/fresh.txt", beside=beside) as (table, f, status,
                                                                           fields):
            self.assertEqual((status, f.read(int(fields["content-length"]))), (200, b"fresh\n"))
            # The idle connections closed for room were ended as a server may end one between
            # requests, not reset.
            closed = 0
            for s in table.others[:len(beside):2]:
                s.setblocking(False)
                try:
                    closed += s.recv(1, socket.MSG_PEEK) == b""
                except BlockingIOError:
                    pass  # left open
            self.assertGreater(closed, 0)


if __name__ == "__main__":
    unittest.main()
