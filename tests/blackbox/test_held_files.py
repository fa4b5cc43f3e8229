"""What the server keeps open between requests lets go of the served tree by itself: once no request
is under way, a file system mounted below the served directory unmounts, and a served file that is
deleted gives its space back, without another request."""

import os
import shutil
import subprocess
import tempfile
import unittest

from harness import Server, wait_until

IS_ROOT = os.geteuid() == 0
# Large enough that its space is plain to see on a small file system.
LARGE = 64 << 20
# Connections one after another: the listener hands them to the workers in turn, so that workers
# up to that many serve the file.
CONNECTIONS = 8


def unmount_if_mounted(path):
    if os.path.ismount(path):
        subprocess.run(["umount", "-l", path], check=False)


def unmounts(mount):
    return subprocess.run(["umount", mount], capture_output=True).returncode == 0


def opens_on(pid, device):
    """The descriptors of process `pid` open on a file of `device`."""
    fd_dir = "/proc/%d/fd" % pid
    found = []
    for fd in os.listdir(fd_dir):
        try:
            st = os.stat(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if st.st_dev == device:
            found.append(os.readlink(os.path.join(fd_dir, fd)))
    return found


def mount_tmpfs(path):
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % (2 * LARGE), "tmpfs", path],
                   check=True)


@unittest.skipUnless(IS_ROOT, "mounts a tmpfs below the served directory")
class HeldFiles(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tandrel-held-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.mount = os.path.join(self.root, "mnt")
        os.mkdir(self.mount)
        self.addCleanup(unmount_if_mounted, self.mount)

    def test_a_served_file_holds_its_file_system_only_while_it_is_asked_for(self):
        # What is done to the served file once no request is under way, and what shows that the
        # server let go of it: (mount, server PID, device, free blocks before the file) -> bool.
        cases = [
            ("unmounted", 100, lambda path: None,
             lambda mount, pid, device, free: unmounts(mount)),
            ("unmounted lazily", 100,
             lambda path: subprocess.run(["umount", "-l", os.path.dirname(path)], check=True),
             lambda mount, pid, device, free: not opens_on(pid, device)),
            ("deleted", LARGE, os.unlink,
             lambda mount, pid, device, free: os.statvfs(mount).f_bfree >= free),
        ]
        for case, size, change, is_released in cases:
            with self.subTest(case=case):
                if not os.path.ismount(self.mount):
                    mount_tmpfs(self.mount)
                device = os.stat(self.mount).st_dev
                free = os.statvfs(self.mount).f_bfree
                path = os.path.join(self.mount, "served")
                with open(path, "wb") as f:
                    f.write(b"x" * size)
                with Server(root=self.root) as server:
                    for _ in range(CONNECTIONS):
                        status, _, body = server.request("/mnt/served")
                        self.assertEqual((status, len(body)), (200, size))
                    change(path)
                    pid = server.proc.pid
                    self.assertTrue(
                        wait_until(lambda: is_released(self.mount, pid, device, free), step=0.1),
                        opens_on(pid, device))
                    self.assertEqual(server.request("/mnt/served")[0], 404)


if __name__ == "__main__":
    unittest.main()
