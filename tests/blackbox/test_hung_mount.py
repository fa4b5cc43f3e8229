"""A mount under the serving directory whose server never answers, as a dead sshfs or NFS server
leaves it: the requests that reach it wait, and everything else is still answered.

The mount is a FUSE file system whose device nobody reads, so every request that reaches it
waits until the test ends the connection. That needs root and /dev/fuse; without them the tests
are skipped."""

import contextlib
import ctypes
import os
import re
import shutil
import socket
import tempfile
import time
import unittest

from harness import (DEADLINE, Server, build_request, free_port, read_response, wait_until,
                     worker_cpus)

MNT_DETACH = 2
LOCAL_TEXT = b"a local file\n"
# More requests into the mount than either pool has threads (64 blocking, 8 ZIP).
HUNG_LOOKUPS = 64
HUNG_ZIPS = 8
# How long a client waits for an answer that must come.
ANSWER_TIMEOUT = 5.0

LIBC = ctypes.CDLL(None, use_errno=True)
LIBC.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong,
                       ctypes.c_char_p]
LIBC.umount2.argtypes = [ctypes.c_char_p, ctypes.c_int]


class HungMount:
    """A FUSE mount at `path` that never answers, ended by close() (also when never used)."""

    def __init__(self, path):
        self.path = path
        self.fd = os.open("/dev/fuse", os.O_RDWR | os.O_CLOEXEC)
        options = "fd=%d,rootmode=40000,user_id=0,group_id=0" % self.fd
        if LIBC.mount(b"tandrel-hung", path.encode(), b"fuse", 0, options.encode()) != 0:
            err = ctypes.get_errno()
            os.close(self.fd)
            raise OSError(err, os.strerror(err))

    def close(self):
        if self.fd is None:
            return
        # Closing the only descriptor of the device ends the connection: every request waiting
        # on it fails, and none can wait on it again. Then the mount goes, lazily, since the
        # server may still hold files on it.
        os.close(self.fd)
        self.fd = None
        LIBC.umount2(self.path.encode(), MNT_DETACH)


def send_only(port, target, headers=None):
    """A connection that has sent a request for `target` and reads nothing."""
    s = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
    s.sendall(build_request(target, headers=headers))
    return s


def get(port, target):
    with socket.create_connection(("127.0.0.1", port), timeout=ANSWER_TIMEOUT) as s:
        s.sendall(build_request(target))
        return read_response(s.makefile("rb"))


class HungMountTest(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0 or not os.path.exists("/dev/fuse"):
            self.skipTest("needs root and /dev/fuse")
        self.stack = contextlib.ExitStack()
        self.addCleanup(self.stack.close)
        root = tempfile.mkdtemp(prefix="tandrel-hung-")
        self.stack.callback(shutil.rmtree, root, ignore_errors=True)
        os.mkdir(os.path.join(root, "hung"))
        os.mkdir(os.path.join(root, "local"))
        with open(os.path.join(root, "local", "one.txt"), "wb") as f:
            f.write(LOCAL_TEXT)
        try:
            mount = HungMount(os.path.join(root, "hung"))
        except OSError as e:
            self.skipTest("cannot mount FUSE here: %s" % e)
        # Cleanups run last first: the mount ends before the server stops, and the tree goes last.
        self.stack.callback(mount.close)
        self.server = self.stack.enter_context(Server(root=root))
        self.stack.callback(mount.close)
        self.mount = mount
        self.root = root

    def hold(self, targets):
        """Sends a request for each target and leaves it waiting until the test ends, once the
        server has logged them all: by then each has gone into its look-up or download."""
        targets = list(targets)
        for target in targets:
            self.stack.enter_context(send_only(self.server.port, target))
        self.assertTrue(wait_until(lambda: self.server.output().count("--> GET ") >= len(targets)),
                        "the requests into the mount were not all logged")

    def fresh_file(self, name):
        with open(os.path.join(self.root, "local", name), "wb") as f:
            f.write(LOCAL_TEXT)
        return "/local/" + name

    def test_lookups_elsewhere_go_on(self):
        self.hold("/hung/f%d" % i for i in range(HUNG_LOOKUPS))
        cases = [
            ("/", b'"local/"'),
            ("/local/", b'"one.txt"'),
            ("/local/?show_html=true", b"one.txt"),
            (self.fresh_file("fresh.txt"), LOCAL_TEXT),
        ]
        for target, expected in cases:
            with self.subTest(target=target):
                status, _, body = get(self.server.port, target)
                self.assertEqual(status, 200)
                self.assertIn(expected, body)

    def test_zips_elsewhere_go_on(self):
        # Downloads of trees inside the mount, and of the whole tree, which walks into it.
        self.hold(["/*/hung/d%d" % i for i in range(HUNG_ZIPS)] + ["/*/"] * HUNG_ZIPS)
        status, _, body = get(self.server.port, "/*/local")
        self.assertEqual(status, 200)
        self.assertIn(b"one.txt", body)
        self.assertIn(LOCAL_TEXT, body)

    def test_a_part_logged_once_answered_keeps_the_second_it_came(self):
        # A request for a part is logged once answered. Its look-up waits in the mount while the
        # second turns, and another request on the same worker logs the new second meanwhile.
        port = free_port()
        one_worker = lambda: os.sched_setaffinity(0, {min(worker_cpus())})
        with Server("--ranges", str(port), port=port, root=self.root,
                    preexec_fn=one_worker) as server:
            # Sent well inside a second, so that the server reads it within the same one: not at
            # its very start either, since the server's clock is the kernel's coarse one, which
            # may lag this one by a tick.
            self.assertTrue(wait_until(lambda: 0.1 <= time.time() % 1 < 0.5))
            came = time.time()
            with send_only(port, "/hung/part", {"Range": "bytes=0-9"}) as waiting:
                self.assertTrue(wait_until(lambda: time.time() >= int(came) + 1.2))
                self.assertEqual(get(port, "/local/one.txt")[0], 200)
                self.mount.close()
                self.assertEqual(read_response(waiting.makefile("rb"))[0], 404)
            self.assertTrue(server.wait_for_output("/hung/part"), server.output())
            line = next(l for l in server.output().splitlines() if "/hung/part" in l)
            logged = re.search(r"\[(\d\d-\d\d-\d{4} \d\d:\d\d:\d\d)\] --> ", line)
            self.assertTrue(logged, line)
            self.assertEqual(logged.group(1),
                             time.strftime("%d-%m-%Y %H:%M:%S", time.localtime(came)), line)


if __name__ == "__main__":
    unittest.main()
