"""The server on a kernel, or in a sandbox, that refuses the system calls it likes to use:
io_uring (container seccomp profiles, kernel.io_uring_disabled, gVisor), openat2, cachestat,
inotify, and the choice of a connection's congestion control.
Each is refused here by a seccomp filter installed in the child before the binary starts; every
answer must still come complete, and every connection must be counted closed again."""

import ctypes
import errno
import io
import os
import platform
import re
import shutil
import socket
import subprocess
import tempfile
import unittest
import zipfile

from harness import Server, wait_until

SMALL = os.urandom(1024)
BIG = os.urandom(8 << 20)  # far more than one read or one sendfile call
COLD = os.urandom(4 << 20)
FILES = {"small.bin": SMALL, "cold.bin": COLD, "big.bin": BIG}

# Only the choice of a congestion control: the server sets other options it cannot do without.
WITHHELD_CONGESTION_CONTROL = {
    "setsockopt": (errno.EPERM, {1: socket.IPPROTO_TCP, 2: socket.TCP_CONGESTION})}

CASES = [
    ("io_uring refused, as container profiles do", {"io_uring_setup": errno.EPERM}),
    ("a kernel without io_uring, openat2 or cachestat",
     {"io_uring_setup": errno.ENOSYS, "openat2": errno.ENOSYS, "cachestat": errno.ENOSYS}),
    ("a sandbox without inotify", {"inotify_init1": errno.EPERM}),
    ("congestion control withheld, as an administrator may", WITHHELD_CONGESTION_CONTROL),
]

# The same numbers on x86_64 and arm64: both take these from the common table (Linux 5.1 on).
SYSCALL_NUMBERS = {"io_uring_setup": 425, "openat2": 437, "cachestat": 451}
AUDIT_ARCH = {"x86_64": 0xC000003E, "aarch64": 0xC00000B7}
# Older calls have a number of their own on each.
ARCH_SYSCALL_NUMBERS = {"x86_64": {"inotify_init1": 294, "setsockopt": 54},
                        "aarch64": {"inotify_init1": 26, "setsockopt": 208}}

PR_SET_SECCOMP = 22
PR_SET_NO_NEW_PRIVS = 38
SECCOMP_MODE_FILTER = 2
SECCOMP_RET_KILL_PROCESS = 0x80000000
SECCOMP_RET_ERRNO = 0x00050000
SECCOMP_RET_ALLOW = 0x7FFF0000
BPF_LD_W_ABS = 0x20  # BPF_LD | BPF_W | BPF_ABS
BPF_JEQ_K = 0x15  # BPF_JMP | BPF_JEQ | BPF_K
BPF_RET_K = 0x06  # BPF_RET | BPF_K
SECCOMP_DATA_NR = 0  # struct seccomp_data: int nr; __u32 arch; ...
SECCOMP_DATA_ARCH = 4
SECCOMP_DATA_ARGS = 16  # __u64 args[6], after the instruction pointer; low word first

STATUS = re.compile(r"\| Current requests: (\d+) \|")


class SockFilter(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint16), ("jt", ctypes.c_uint8), ("jf", ctypes.c_uint8),
                ("k", ctypes.c_uint32)]


class SockFprog(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.POINTER(SockFilter))]


def refusing(refusals):
    """A preexec_fn that makes each named system call fail with its errno, in the child and in
    the binary it then runs; a refusal given as (errno, {argument index: value}) applies only
    to calls with those arguments. Any other architecture than this one's is killed, so that no
    call can slip past under other numbers."""
    arch = AUDIT_ARCH[platform.machine()]
    code = [(BPF_LD_W_ABS, 0, 0, SECCOMP_DATA_ARCH),
            (BPF_JEQ_K, 1, 0, arch),
            (BPF_RET_K, 0, 0, SECCOMP_RET_KILL_PROCESS),
            (BPF_LD_W_ABS, 0, 0, SECCOMP_DATA_NR)]
    for name, refusal in refusals.items():
        number = SYSCALL_NUMBERS.get(name) or ARCH_SYSCALL_NUMBERS[platform.machine()][name]
        error, args = refusal if isinstance(refusal, tuple) else (refusal, {})
        # Each argument test loads over the call's number, which is loaded again at the end of
        # the block for the refusals after it; every mismatch jumps there.
        block = [(BPF_JEQ_K, 0, None, number)]
        for index, value in args.items():
            block += [(BPF_LD_W_ABS, 0, 0, SECCOMP_DATA_ARGS + 8 * index), (BPF_JEQ_K, 0, None, value)]
        block += [(BPF_RET_K, 0, 0, SECCOMP_RET_ERRNO | error), (BPF_LD_W_ABS, 0, 0, SECCOMP_DATA_NR)]
        reload = len(block) - 1
        code += [(c, jt, reload - i - 1 if jf is None else jf, k)
                 for i, (c, jt, jf, k) in enumerate(block)]
    code.append((BPF_RET_K, 0, 0, SECCOMP_RET_ALLOW))
    filters = (SockFilter * len(code))(*[SockFilter(*c) for c in code])
    program = SockFprog(len(code), filters)
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl.argtypes = [ctypes.c_int] + [ctypes.c_ulong] * 4

    # The program is built before the fork; the child only makes two calls. The defaults keep
    # the filter array alive as long as the function.
    def install(program=program, filters=filters):
        if libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 or libc.prctl(
                PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.addressof(program), 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "seccomp filter refused")
    return install


def drop_from_page_cache(path):
    with open(path, "rb+") as f:
        os.fsync(f.fileno())
        os.posix_fadvise(f.fileno(), 0, 0, os.POSIX_FADV_DONTNEED)


def current_requests(server):
    """The open connections on the latest status line the server drew."""
    found = STATUS.findall(server.output())
    return int(found[-1]) if found else None


def io_uring_rings(server):
    fd_dir = "/proc/%d/fd" % server.proc.pid
    rings = 0
    for fd in os.listdir(fd_dir):
        try:
            rings += "io_uring" in os.readlink(os.path.join(fd_dir, fd))
        except FileNotFoundError:
            pass  # closed while listed
    return rings


@unittest.skipUnless(platform.machine() in AUDIT_ARCH, "seccomp filter written for x86_64, arm64")
class KernelFallbacks(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tandrel-kernel-")
        os.mkdir(os.path.join(self.root, "dir"))
        for name, data in FILES.items():
            for folder in (self.root, os.path.join(self.root, "dir")):
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(data)

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def test_every_answer_is_complete_without_the_refused_calls(self):
        for case, refusals in CASES:
            with self.subTest(case), Server(root=self.root, preexec_fn=refusing(refusals)) as server:
                # Twice: the second answer is the one a cache would give.
                for name, data in list(FILES.items()) * 2:
                    if name == "cold.bin":
                        drop_from_page_cache(server.path(name))
                    status, _, body = server.request("/" + name)
                    self.assertEqual((status, len(body)), (200, len(data)), name)
                    self.assertTrue(body == data, name)
                drop_from_page_cache(server.path("dir", "cold.bin"))
                status, _, body = server.request("/*/dir")
                self.assertEqual(status, 200)
                with zipfile.ZipFile(io.BytesIO(body)) as archive:
                    self.assertEqual(sorted(archive.namelist()), sorted(FILES))
                    for name, data in FILES.items():
                        self.assertTrue(archive.read(name) == data, name)
                self.assertIsNone(server.proc.poll(), "the server is still running")
                self.assertEqual(io_uring_rings(server), 0, "the filter is in force")
                # Every connection is over, and the status line says so.
                wait_until(lambda: current_requests(server) == 0)
                self.assertEqual(current_requests(server), 0, server.output()[-300:])

    def test_a_loopback_connection_is_unpaced_unless_withheld(self):
        with socket.socket() as probe:
            try:
                probe.setsockopt(socket.IPPROTO_TCP, socket.TCP_CONGESTION, b"reno")
            except OSError:
                self.skipTest("this kernel does not let a process choose its congestion control")
        with open("/proc/sys/net/ipv4/tcp_congestion_control") as f:
            system_choice = f.read().strip()
        for case, refusals, expected in [("chosen", {}, "reno"),
                                         ("withheld", WITHHELD_CONGESTION_CONTROL, system_choice)]:
            with self.subTest(case), Server(root=self.root, preexec_fn=refusing(refusals)) as server:
                with server.connect() as conn:
                    conn.sendall(b"GET /small.bin HTTP/1.1\r\nHost: x\r\n\r\n")
                    self.assertIn(b"200 OK", conn.recv(65536))
                    self.assertEqual(served_congestion_control(server.port), expected)


def served_congestion_control(port):
    """The congestion control of the server's end of the one connection to `port`, as ss shows."""
    out = subprocess.run(["ss", "-tinH", "state", "established", "( sport = :%d )" % port],
                         capture_output=True, text=True, check=True).stdout
    names = re.findall(r"^\s+(\w+) ", out, re.MULTILINE)
    return names[0] if len(names) == 1 else out


if __name__ == "__main__":
    unittest.main()
