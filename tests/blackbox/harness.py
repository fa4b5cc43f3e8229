"""Runs the real tandrel binary in a scratch directory and talks to it over loopback."""

import fcntl
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

BIN = os.environ.get("TANDREL_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "tandrel")
DEADLINE = 10.0
# The server starts a worker thread per CPU it may run on: TANDREL_WORKERS=N gives it N CPUs of
# this process's own, so that the suite runs with one worker as well as with many. The first of
# them goes by the process ID, so that test scripts run side by side do not all load one CPU.
WORKERS = int(os.environ.get("TANDREL_WORKERS") or 0)


def worker_cpus():
    """The CPUs the server is given: all of this process's, or WORKERS of them."""
    cpus = sorted(os.sched_getaffinity(0))
    if not WORKERS:
        return set(cpus)
    first = os.getpid() % len(cpus)
    return {cpus[(first + i) % len(cpus)] for i in range(min(WORKERS, len(cpus)))}


def on_worker_cpus():
    """A preexec_fn that gives the child the server's CPUs."""
    os.sched_setaffinity(0, worker_cpus())


# A port the kernel picks is free only until a server binds it, and test scripts run side by
# side: two of them given the same port would start two servers, and the one that lost the bind
# would have its requests answered by the other's. A port is therefore held by a lock file from
# the moment it is picked until its server listens (or this process ends), and a port another
# script holds is not taken.
PORT_LOCKS = os.path.join(tempfile.gettempdir(), "tandrel-test-ports-%d" % os.getuid())
held_ports = {}


def free_port():
    os.makedirs(PORT_LOCKS, exist_ok=True)
    while True:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        fd = os.open(os.path.join(PORT_LOCKS, str(port)), os.O_CREAT | os.O_RDONLY, 0o600)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(fd)
            continue
        held_ports[port] = fd
        return port


def release_port(port):
    fd = held_ports.pop(port, None)
    if fd is not None:
        os.close(fd)


def listening_sockets(port):
    """The inodes of the sockets that listen on `port` of this machine."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except FileNotFoundError:
            continue
        for row in rows:
            fields = row.split()
            # 0A is the listening state.
            if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                inodes.add(fields[9])
    return inodes


def wait_until(predicate, timeout=DEADLINE, step=0.02):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def read_log_lines(path):
    """The log file's text split at its line ends, so that the last piece is what follows the
    last line end ("" once every line is complete); None while there is no file."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return None
    return data.decode("utf-8", "replace").split("\n")


def log_lines_when(path, predicate):
    """read_log_lines once `predicate` holds for them, or whatever is there at the deadline."""
    def ready():
        lines = read_log_lines(path)
        return lines if lines is not None and predicate(lines) else None
    return wait_until(ready) or read_log_lines(path)


class Server:
    """tandrel serving `root` (a fresh scratch directory unless given) on a free port.

    Use as a context manager; the process is ended by its PID on exit."""

    def __init__(self, *args, root=None, port=None, env=None, wait=True, preexec_fn=None):
        self.own_root = root is None
        self.root = root or tempfile.mkdtemp(prefix="tandrel-test-")
        self.port = port if port is not None else free_port()
        self.args = [str(a) for a in args] if args else [str(self.port)]
        self.env = dict(os.environ, **(env or {}))
        self.wait = wait
        # Runs in the child before the binary starts: limits, or another standard output.
        self.preexec_fn = preexec_fn
        self.proc = None

    def __enter__(self):
        self.out_path = os.path.join(tempfile.mkdtemp(prefix="tandrel-out-"), "stdout")
        self.out = open(self.out_path, "wb")
        setup = self.preexec_fn

        def preexec():
            on_worker_cpus()
            if setup:
                setup()

        self.proc = subprocess.Popen([BIN] + self.args, cwd=self.root, stdout=self.out,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     env=self.env, preexec_fn=preexec)
        if self.wait and not wait_until(self.accepts):
            self.stop()
            raise RuntimeError("tandrel did not start listening: %r" % self.output())
        release_port(self.port)
        return self

    def __exit__(self, *exc):
        self.stop()
        if self.own_root:
            shutil.rmtree(self.root, ignore_errors=True)
        shutil.rmtree(os.path.dirname(self.out_path), ignore_errors=True)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()

    def owns_listener(self):
        """Whether the port's listener is this server's own, not one of another test's."""
        fds = "/proc/%d/fd" % self.proc.pid
        own = set()
        try:
            names = os.listdir(fds)
        except OSError:
            return False
        for name in names:
            try:
                link = os.readlink(os.path.join(fds, name))
            except OSError:
                continue  # closed meanwhile
            if link.startswith("socket:["):
                own.add(link[len("socket:["):-1])
        return bool(own & listening_sockets(self.port))

    def accepts(self):
        if not self.owns_listener():
            return False
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                return True
        except OSError:
            return False

    def output(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for_output(self, text, timeout=DEADLINE):
        return wait_until(lambda: text in self.output(), timeout)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=DEADLINE)
        return s

    def request(self, target, method="GET", headers=None, body=b""):
        """One request on a fresh connection; returns (status, headers, body)."""
        with self.connect() as s:
            s.sendall(build_request(target, method, headers, body))
            return read_response(s.makefile("rb"), method)

    def fd_count(self):
        return len(os.listdir("/proc/%d/fd" % self.proc.pid))

    def rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0


def log_server(path, *args, **kwargs):
    """A Server writing its log file to `path` (relative to the root it serves, or absolute)."""
    port = free_port()
    return Server("--log-file", path, *args, str(port), port=port, **kwargs)


def build_request(target, method="GET", headers=None, body=b"", version="HTTP/1.1"):
    if isinstance(target, str):
        target = target.encode()
    head = [b"%s %s %s" % (method.encode(), target, version.encode()), b"Host: localhost"]
    for name, value in (headers or {}).items():
        head.append(("%s: %s" % (name, value)).encode())
    if body:
        head.append(b"Content-Length: %d" % len(body))
    return b"\r\n".join(head) + b"\r\n\r\n" + body


def read_response(f, method="GET"):
    """Reads one response from a binary file object: (status, [(name, value)], body)."""
    status_line = f.readline()
    if not status_line:
        raise ConnectionError("connection closed before a response")
    status = int(status_line.split()[1])
    headers = []
    while True:
        line = f.readline()
        if line in (b"\r\n", b""):
            break
        name, _, value = line.decode("latin-1").rstrip("\r\n").partition(":")
        headers.append((name, value.strip()))
    fields = {n.lower(): v for n, v in headers}
    # A 304 ends at its head whatever its fields say, as an answer to HEAD does.
    if method == "HEAD" or status == 304:
        return status, headers, b""
    if "content-length" in fields:
        body = f.read(int(fields["content-length"]))
    elif fields.get("transfer-encoding") == "chunked":
        body = bytearray()  # appending to bytes would copy the whole body for every chunk
        while True:
            size = int(f.readline().split(b";")[0], 16)
            if size == 0:
                f.readline()
                break
            body += f.read(size)
            f.readline()
        body = bytes(body)
    else:
        body = f.read()
    return status, headers, body


def header(headers, name):
    for n, v in headers:
        if n.lower() == name:
            return v
    return None
