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

MS_BIND = 4096
MNT_DETACH = 2
LOCAL_TEXT = b"a local file\n"
# More requests into the mount than either pool has threads (64 blocking, 8 ZIP).
HUNG_LOOKUPS = 64
HUNG_ZIPS = 8
# Four mounts that hang at once, as far apart as lanes of the pools go: the bind mounts of one
# file system, or four servers. Into each go as many look-ups, or ZIP downloads, as a lane may
# have threads (a quarter of 64, a quarter of 8): four lanes so held once held every thread.
FOUR_HUNG_MOUNTS = ["four bind mounts of one server", "four servers"]
LOOKUPS_PER_MOUNT = 16
ZIPS_PER_MOUNT = 2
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


class BindMount:
    """The mount at `source` bound at `path` too, ended by close()."""

    def __init__(self, source, path):
        self.path = path
        if LIBC.mount(source.encode(), path.encode(), None, MS_BIND, None) != 0:
            err = ctypes.get_errno()
            raise OSError(err, os.strerror(err))

    def close(self):
        if self.path is not None:
            LIBC.umount2(self.path.encode(), MNT_DETACH)
            self.path = None


def send_only(port, target, headers=None):
    """A connection that has sent a request for `target` and reads nothing."""
    s = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
    s.sendall(build_request(target, headers=headers))
    return s


def get(port, target):
    with socket.create_connection(("127.0.0.1", port), timeout=ANSWER_TIMEOUT) as s:
        s.sendall(build_request(target))
        return read_response(s.makefile("rb"))


def hung_tree(test, stack):
    """A serving tree with a local folder and the empty folder `hung`, removed when `stack`
    closes; the test is skipped where FUSE cannot be mounted."""
    if os.geteuid() != 0 or not os.path.exists("/dev/fuse"):
        test.skipTest("needs root and /dev/fuse")
    root = tempfile.mkdtemp(prefix="tandrel-hung-")
    stack.callback(shutil.rmtree, root, ignore_errors=True)
    os.mkdir(os.path.join(root, "hung"))
    os.mkdir(os.path.join(root, "local"))
    with open(os.path.join(root, "local", "one.txt"), "wb") as f:
        f.write(LOCAL_TEXT)
    return root


def mount_hung(test, stack, path):
    """A HungMount at `path`, closed when `stack` closes; the test is skipped where FUSE cannot
    be mounted."""
    try:
        mount = HungMount(path)
    except OSError as e:
        test.skipTest("cannot mount FUSE here: %s" % e)
    stack.callback(mount.close)
    return mount


def hold(test, stack, server, targets):
    """Sends a request for each target and leaves it waiting until `stack` closes, once the
    server has logged them all: by then each has gone into its look-up or download."""
    targets = list(targets)
    for target in targets:
        stack.enter_context(send_only(server.port, target))
    test.assertTrue(wait_until(lambda: server.output().count("--> GET ") >= len(targets)),
                    "the requests into the mount were not all logged")


def fresh_file(root, name):
    with open(os.path.join(root, "local", name), "wb") as f:
        f.write(LOCAL_TEXT)
    return "/local/" + name


def check_lookups_answered(test, server, root):
    """Listings, a page, a file and a missing name that no request has asked for before, each of
    which takes a look-up on the blocking pool, are answered."""
    cases = [
        ("/", 200, b'"local/"'),
        ("/local/", 200, b'"one.txt"'),
        ("/local/?show_html=true", 200, b"one.txt"),
        (fresh_file(root, "fresh.txt"), 200, LOCAL_TEXT),
        ("/local/never-seen.txt", 404, b""),
    ]
    for target, expected_status, expected in cases:
        with test.subTest(target=target):
            status, _, body = get(server.port, target)
            test.assertEqual(status, expected_status)
            test.assertIn(expected, body)


def check_local_zip_answered(test, server):
    status, _, body = get(server.port, "/*/local")
    test.assertEqual(status, 200)
    test.assertIn(b"one.txt", body)
    test.assertIn(LOCAL_TEXT, body)


class HungMountTest(unittest.TestCase):
    def setUp(self):
        self.stack = contextlib.ExitStack()
        self.addCleanup(self.stack.close)
        root = hung_tree(self, self.stack)
        mount = mount_hung(self, self.stack, os.path.join(root, "hung"))
        # Cleanups run last first: the mount ends before the server stops, and the tree goes last.
        self.server = self.stack.enter_context(Server(root=root))
        self.stack.callback(mount.close)
        self.mount = mount
        self.root = root

    def test_lookups_elsewhere_go_on(self):
        hold(self, self.stack, self.server, ("/hung/f%d" % i for i in range(HUNG_LOOKUPS)))
        check_lookups_answered(self, self.server, self.root)

    def test_zips_elsewhere_go_on(self):
        # Downloads of trees inside the mount, and of the whole tree, which walks into it.
        hold(self, self.stack, self.server,
             ["/*/hung/d%d" % i for i in range(HUNG_ZIPS)] + ["/*/"] * HUNG_ZIPS)
        check_local_zip_answered(self, self.server)

    def test_with_ranges_a_zip_into_the_mount_is_streamed_at_once_a_local_one_has_a_length(self):
        port = free_port()
        self.stack.enter_context(Server("--ranges", str(port), port=port, root=self.root))
        self.stack.callback(self.mount.close)  # before that server stops, as for the other
        # The walk that would lay the archive out waits in the mount: past its second, the
        # download goes out as a stream, whose head comes at once.
        with send_only(port, "/*/") as waiting, waiting.makefile("rb") as f:
            self.assertIn(b" 200 ", f.readline())
            head = b"".join(iter(f.readline, b"\r\n")).lower()
            self.assertIn(b"transfer-encoding: chunked", head)
            self.assertNotIn(b"content-length", head)
        status, headers, body = get(port, "/*/local")
        self.assertEqual(status, 200)
        self.assertIn(("content-length", str(len(body))), headers)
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


class FourHungMountsTest(unittest.TestCase):
    """Mounts that hang together, each of which was once a lane of its own: all of them together
    hold no more than part of each pool."""

    def serve_beside(self, stack, mounts):
        """A server of a tree holding four hung mounts of the kind `mounts` names, stopped when
        `stack` closes, and the names of the mounts."""
        root = hung_tree(self, stack)
        is_one_server = mounts == "four bind mounts of one server"
        closers = []
        if is_one_server:
            closers.append(mount_hung(self, stack, os.path.join(root, "hung")).close)
        names = ["m%d" % i for i in range(4)]
        for name in names:
            path = os.path.join(root, name)
            os.mkdir(path)
            if is_one_server:
                mount = BindMount(os.path.join(root, "hung"), path)
                stack.callback(mount.close)
            else:
                mount = mount_hung(self, stack, path)
            closers.append(mount.close)
        server = stack.enter_context(Server(root=root))
        # The mounts end before the server stops, so that it has nothing left waiting on them.
        for close in closers:
            stack.callback(close)
        return server, root, names

    def test_lookups_elsewhere_go_on(self):
        for mounts in FOUR_HUNG_MOUNTS:
            with self.subTest(mounts=mounts), contextlib.ExitStack() as stack:
                server, root, names = self.serve_beside(stack, mounts)
                hold(self, stack, server, ("/%s/f%d" % (name, i) for name in names
                                           for i in range(LOOKUPS_PER_MOUNT)))
                check_lookups_answered(self, server, root)

    def test_zips_elsewhere_go_on(self):
        for mounts in FOUR_HUNG_MOUNTS:
            with self.subTest(mounts=mounts), contextlib.ExitStack() as stack:
                server, _, names = self.serve_beside(stack, mounts)
                hold(self, stack, server, ("/*/" + name for name in names
                                           for _ in range(ZIPS_PER_MOUNT)))
                check_local_zip_answered(self, server)


if __name__ == "__main__":
    unittest.main()
