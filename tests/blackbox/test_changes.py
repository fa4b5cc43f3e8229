"""Answers while the served tree changes under them, and entries that must never be opened."""

import ctypes
import io
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zipfile

from harness import Server, build_request, header, read_response

SWAP_SECONDS = 3.0
SMALL, LARGE = 100000, 150000
# Connections that send at once, and the rounds of one change and one request on each.
BURST_CONNECTIONS = 8
BURST_ROUNDS = 300

# Swaps two names atomically about a thousand times a second until its deadline, as a
# deployment that renames a new version over the old one does, only more often.
SWAPPER = r"""
import ctypes, os, sys, time
libc = ctypes.CDLL(None, use_errno=True)
RENAME_EXCHANGE = 2
a, b, seconds = sys.argv[1].encode(), sys.argv[2].encode(), float(sys.argv[3])
end = time.monotonic() + seconds
while time.monotonic() < end:
    if libc.renameat2(-100, a, -100, b, RENAME_EXCHANGE) != 0:
        sys.exit("renameat2: " + os.strerror(ctypes.get_errno()))
    time.sleep(0.001)
"""


def has_rename_exchange(root):
    libc = ctypes.CDLL(None, use_errno=True)
    a, b = os.path.join(root, "probe-a"), os.path.join(root, "probe-b")
    for p in (a, b):
        open(p, "w").close()
    try:
        return libc.renameat2(-100, a.encode(), -100, b.encode(), 2) == 0
    finally:
        for p in (a, b):
            os.unlink(p)


def aio_write(path, data, offset):
    """Writes `data` at `offset` through Linux native AIO (io_submit), which reports no change to
    inotify watches; False where the kernel refuses it."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.syscall.restype = ctypes.c_long
    io_setup, io_destroy, io_getevents, io_submit = 206, 207, 208, 209
    if os.uname().machine != "x86_64":
        return False
    ctx = ctypes.c_ulong(0)
    if libc.syscall(io_setup, 1, ctypes.byref(ctx)) != 0:
        return False
    fd = os.open(path, os.O_WRONLY)
    try:
        buf = ctypes.create_string_buffer(data, len(data))
        # struct iocb: data, key, rw_flags, opcode (1: pwrite), reqprio, fildes, buf, nbytes,
        # offset, reserved, flags, resfd.
        iocb = struct.pack("=QIIHhIQQqQII", 0, 0, 0, 1, 0, fd, ctypes.addressof(buf), len(data),
                           offset, 0, 0, 0)
        iocb_buf = ctypes.create_string_buffer(iocb, len(iocb))
        iocbp = (ctypes.c_void_p * 1)(ctypes.addressof(iocb_buf))
        if libc.syscall(io_submit, ctx, 1, iocbp) != 1:
            return False
        events = ctypes.create_string_buffer(32)
        if libc.syscall(io_getevents, ctx, 1, 1, events, None) != 1:
            return False
        return struct.unpack_from("=QQqq", events.raw)[2] == len(data)
    finally:
        os.close(fd)
        libc.syscall(io_destroy, ctx)


class FifoWriter:
    """A writer waiting in open() on a FIFO: any reader's open lets it go."""

    def __init__(self, path):
        self.path = path
        self.released = threading.Event()
        self.thread = threading.Thread(target=self.wait_for_reader, daemon=True)
        self.thread.start()

    def wait_for_reader(self):
        fd = os.open(self.path, os.O_WRONLY)
        self.released.set()
        os.close(fd)

    def close(self):
        # Our own reader ends the writer's wait; it has then served its purpose.
        fd = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK)
        self.thread.join(5)
        os.close(fd)


class Changes(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tandrel-changes-")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def test_a_name_swapped_between_two_files_never_mixes_them(self):
        if not has_rename_exchange(self.root):
            self.skipTest("no RENAME_EXCHANGE on this file system")
        small, large = os.urandom(SMALL), os.urandom(LARGE)
        for name, data in (("site", small), ("next", large)):
            with open(os.path.join(self.root, name), "wb") as f:
                f.write(data)
        counts = {"small": 0, "large": 0}
        with Server(root=self.root) as server:
            swapper = subprocess.Popen(
                [sys.executable, "-c", SWAPPER, server.path("site"), server.path("next"),
                 str(SWAP_SECONDS)])
            try:
                with server.connect() as s:
                    f = s.makefile("rb")
                    while swapper.poll() is None:
                        s.sendall(build_request("/site"))
                        status, _, body = read_response(f)
                        self.assertEqual(status, 200)
                        if body == small:
                            counts["small"] += 1
                        elif body == large:
                            counts["large"] += 1
                        else:
                            self.fail("%d bytes that are neither file (after %r)"
                                      % (len(body), counts))
            finally:
                swapper.wait(SWAP_SECONDS + 10)
            self.assertEqual(swapper.returncode, 0)
        # Both versions were seen, so the swaps did happen while the answers went out.
        self.assertGreater(counts["small"], 0, counts)
        self.assertGreater(counts["large"], 0, counts)

    def test_requests_sent_together_each_see_the_change_made_before_them(self):
        # Requests that reach the server together may share its looks for changes; whichever
        # looked, each must see what changed before it was sent. Rounds of one change, then one
        # request on every connection at once: a new version renamed over the name, or the name
        # removed.
        name = os.path.join(self.root, "f.txt")
        with Server(root=self.root) as server:
            conns = [server.connect() for _ in range(BURST_CONNECTIONS)]
            files = [c.makefile("rb") for c in conns]
            try:
                for round_ in range(BURST_ROUNDS):
                    expected = None
                    if round_ % 7 == 6:
                        os.unlink(name)
                    else:
                        expected = b"version %d\n" % round_
                        with open(name + ".new", "wb") as f:
                            f.write(expected)
                        os.rename(name + ".new", name)
                    for c in conns:
                        c.sendall(build_request("/f.txt"))
                    for i, f in enumerate(files):
                        status, _, body = read_response(f)
                        if expected is None:
                            self.assertEqual(status, 404, (round_, i, body))
                        else:
                            self.assertEqual((status, body), (200, expected), (round_, i))
            finally:
                for c in conns:
                    c.close()

    def test_index_and_zip_entries_that_are_fifos_are_never_opened(self):
        os.makedirs(os.path.join(self.root, "app"))
        os.makedirs(os.path.join(self.root, "tree"))
        fifo = os.path.join(self.root, "pipe")
        os.mkfifo(fifo)
        os.symlink("../pipe", os.path.join(self.root, "app", "index.html"))
        os.symlink("../pipe", os.path.join(self.root, "tree", "link-to-pipe"))
        with open(os.path.join(self.root, "tree", "plain.txt"), "wb") as f:
            f.write(b"plain")
        writer = FifoWriter(fifo)
        try:
            with Server(root=self.root) as server:
                status, _, _ = server.request("/app/?show_html=true")
                self.assertEqual(status, 404)
                status, _, body = server.request("/*/tree")
                self.assertEqual(status, 200)
                with zipfile.ZipFile(io.BytesIO(body)) as z:
                    self.assertEqual(z.namelist(), ["plain.txt"])
                # Opening the FIFO would have let the writer go at once; give it a moment to
                # show that it did.
                self.assertFalse(writer.released.wait(0.3))
        finally:
            writer.close()

    def test_a_file_grown_through_native_aio_is_sent_at_its_length_when_read(self):
        path = os.path.join(self.root, "grown")
        with open(path, "wb") as f:
            f.write(b"a" * 1000)
        # One worker, on one CPU: every request meets the cache that remembered the file.
        one_cpu = {min(os.sched_getaffinity(0))}
        with Server(root=self.root, preexec_fn=lambda: os.sched_setaffinity(0, one_cpu)) as server:
            for _ in range(5):
                self.assertEqual(server.request("/grown")[2], b"a" * 1000)
                time.sleep(0.05)
            if not aio_write(path, b"b" * 1000, 1000):
                self.skipTest("no native AIO here")
            for _ in range(3):
                status, headers, body = server.request("/grown")
                self.assertEqual((status, body), (200, b"a" * 1000 + b"b" * 1000))
                self.assertEqual(header(headers, "content-length"), "2000")


if __name__ == "__main__":
    unittest.main()
