"""ZIP downloads of directory trees, read back by the ZIP readers people use."""

import hashlib
import io
import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse
import zipfile

from harness import (DEADLINE, Server, build_request, free_port, header, read_response,
                     wait_until)
from test_faults import IDLE_CPU_SHARE, cpu_seconds, cpu_share

# The readers print and take file names in the locale's encoding.
READER_ENV = dict(os.environ, LC_ALL="C.UTF-8")
READER_TIMEOUT = 300
EMPTY_ARCHIVE = b"PK\x05\x06" + bytes(18)

MIXED_TREE = {
    "empty.txt": b"",
    "page.bin": bytes(range(256)) * 16,
    "page-plus-one.bin": bytes(range(256)) * 16 + b"!",
    "data/100k.bin": os.urandom(100_000),
    "data/1m.bin": os.urandom(1 << 20),
    "nested/a/b/c/deep.txt": b"deep\n",
    "sub dir/with space.txt": b"spaced\n",
    "non-ascii/\u00e9t\u00e9 \u2713 \u65e5\u672c.txt": "\u00e9t\u00e9\n".encode(),
    "percent%41/#hash.txt": b"hash\n",
}


def make_tree(root, files):
    for rel, data in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def digest_tree(root):
    """{relative path: sha256} of every regular file below `root`."""
    out = {}
    for dirpath, _, files in os.walk(root):
        for name in files:
            path = os.path.join(dirpath, name)
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    out[os.path.relpath(path, root)] = hashlib.sha256(f.read()).hexdigest()
    return out


def run_reader(args, **kw):
    return subprocess.run(args, env=READER_ENV, capture_output=True, timeout=READER_TIMEOUT, **kw)


def extract(reader, archive, dest):
    """Extracts `archive` into `dest` with one of the readers; fails the test on an error."""
    os.makedirs(dest)
    if reader == "python":
        with zipfile.ZipFile(archive) as z:
            z.extractall(dest)
        return
    if reader == "bsdtar-stream":
        # From standard input bsdtar cannot seek to the central directory: it goes by the local
        # headers and data descriptors alone.
        with open(archive, "rb") as f:
            r = run_reader(["bsdtar", "-xf", "-", "-C", dest], stdin=f)
    else:
        r = run_reader({
            "unzip": ["unzip", "-q", archive, "-d", dest],
            "bsdtar": ["bsdtar", "-xf", archive, "-C", dest],
            "7z": ["7z", "x", "-y", "-o" + dest, archive],
        }[reader])
    if r.returncode != 0:
        raise AssertionError("%s failed: %s %s" % (reader, r.stdout[-2000:], r.stderr[-2000:]))


READERS = ["unzip", "bsdtar", "bsdtar-stream", "7z", "python"]


def ranges_server():
    """A server that tells a ZIP archive's length and tag (--ranges)."""
    port = free_port()
    return Server("--ranges", port, port=port)


def read_head(f):
    """The status and {lower-case name: value} of the head of the response `f` begins with."""
    status = int(f.readline().split()[1])
    fields = {}
    for line in iter(f.readline, b"\r\n"):
        if not line:
            break
        name, _, value = line.decode("latin-1").partition(":")
        fields[name.lower()] = value.strip()
    return status, fields


def append_byte(path):
    with open(path, "ab") as f:
        f.write(b"!")


def mtime_ns_plus_one(path):
    st = os.stat(path)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 1))


def replace_with_twin(path):
    """Renames over `path` a file of other bytes with its length and modification time."""
    st = os.stat(path)
    twin = path + ".twin"
    with open(twin, "wb") as f:
        f.write(os.urandom(st.st_size))
    os.utime(twin, ns=(st.st_atime_ns, st.st_mtime_ns))
    os.rename(twin, path)


def download(server, target, version="HTTP/1.1", method="GET"):
    with server.connect() as s:
        s.sendall(build_request(target, method=method, version=version))
        return read_response(s.makefile("rb"), method)


class ZipDownload(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="tandrel-zip-")

    def tearDown(self):
        shutil.rmtree(self.scratch, ignore_errors=True)

    def save(self, body, name="archive.zip"):
        path = os.path.join(self.scratch, name)
        with open(path, "wb") as f:
            f.write(body)
        return path

    def assert_every_reader_extracts(self, archive, expected):
        for reader in READERS:
            with self.subTest(reader=reader):
                dest = os.path.join(self.scratch, "out-" + reader)
                extract(reader, archive, dest)
                self.assertEqual(digest_tree(dest), expected)

    def test_mixed_tree_extracts_byte_identically_with_every_reader(self):
        with Server() as s:
            make_tree(s.root, MIXED_TREE)
            os.makedirs(s.path("empty-dir", "inner"))
            status, headers, body = s.request("/*")
            self.assertEqual(status, 200)
            self.assertEqual([(n.lower(), v) for n, v in headers[:3]],
                             [("content-type", "application/zip"),
                              ("content-disposition", "attachment; filename=result.zip"),
                              ("server", "Tandrel")])
            self.assertIsNone(header(headers, "content-length"))
            self.assertEqual(header(headers, "transfer-encoding"), "chunked")
            archive = self.save(body)
            expected = digest_tree(s.root)
            self.assertEqual(len(expected), len(MIXED_TREE))
            self.assert_every_reader_extracts(archive, expected)
            # No directory entries: directories live only in the names.
            with zipfile.ZipFile(archive) as z:
                self.assertEqual(sorted(z.namelist()), sorted(MIXED_TREE))

    def test_with_ranges_the_archive_has_its_length_and_tag_and_the_same_bytes(self):
        with ranges_server() as s:
            make_tree(s.root, MIXED_TREE)
            os.makedirs(s.path("empty-dir", "inner"))
            with Server(root=s.root) as plain:
                _, _, streamed = download(plain, "/*/")
            status, headers, body = download(s, "/*/")
            self.assertEqual(status, 200)
            self.assertEqual(int(header(headers, "content-length")), len(body))
            self.assertIsNone(header(headers, "transfer-encoding"))
            self.assertEqual(header(headers, "accept-ranges"), "bytes")
            self.assertRegex(header(headers, "etag"), r'^"[0-9a-f]{24}"$')
            # The same entries in the same order as the stream without a length.
            self.assertEqual(body, streamed)
            self.assert_every_reader_extracts(self.save(body), digest_tree(s.root))
            # HEAD: the same head, with no body.
            status, head_headers, head_body = download(s, "/*/", method="HEAD")
            self.assertEqual((status, head_body), (200, b""))
            without_date = lambda hs: [(n, v) for n, v in hs if n.lower() != "date"]
            self.assertEqual(without_date(head_headers), without_date(headers))

    def test_the_archive_tag_holds_for_one_tree_and_changes_with_it(self):
        changes = [
            ("touch", lambda root: mtime_ns_plus_one(os.path.join(root, "t/a.txt"))),
            ("write", lambda root: append_byte(os.path.join(root, "t/a.txt"))),
            ("rename", lambda root: os.rename(os.path.join(root, "t/a.txt"),
                                              os.path.join(root, "t/b.txt"))),
            ("add", lambda root: make_tree(root, {"t/sub/new.txt": b""})),
        ]
        with ranges_server() as s:
            make_tree(s.root, {"t/a.txt": b"a", "t/sub/c.txt": b"c"})
            _, headers, body = download(s, "/*/t")
            tag = header(headers, "etag")
            self.assertEqual(header(download(s, "/*/t")[1], "etag"), tag)
            for name, change in changes:
                with self.subTest(change=name):
                    change(s.root)
                    _, headers, body = download(s, "/*/t")
                    self.assertEqual(int(header(headers, "content-length")), len(body))
                    self.assertNotEqual(header(headers, "etag"), tag)
                    tag = header(headers, "etag")

    def test_a_file_changed_during_a_download_cuts_it_short_never_wrong(self):
        # Far more than the pipe and both socket buffers hold: when the client pauses after its
        # first mebibyte, the first file is being read and the second not opened yet.
        big = 32 << 20
        data = os.urandom(big)
        cases = [
            ("first grows", 0, append_byte, True),
            ("first shrinks", 0, lambda p: os.truncate(p, big // 2), False),
            ("second grows", 1, append_byte, False),
            ("second touched", 1, mtime_ns_plus_one, False),
            ("second removed", 1, os.remove, False),
            ("second replaced by a twin", 1, replace_with_twin, False),
        ]
        with ranges_server() as s:
            for name, which, change, is_whole in cases:
                with self.subTest(change=name):
                    shutil.rmtree(s.path("cut"), ignore_errors=True)
                    make_tree(s.root, {"cut/one.bin": data, "cut/two.bin": data})
                    _, _, whole = download(s, "/*/cut")
                    with zipfile.ZipFile(io.BytesIO(whole)) as z:
                        order = z.namelist()
                    with s.connect() as c, c.makefile("rb") as f:
                        c.sendall(build_request("/*/cut"))
                        status, fields = read_head(f)
                        got = f.read(1 << 20)
                        change(s.path("cut", order[which]))
                        got += f.read(int(fields["content-length"]) - len(got))
                    self.assertEqual((status, int(fields["content-length"])), (200, len(whole)))
                    if is_whole:
                        # A file that grows while it is read goes out at its walked length.
                        self.assertEqual(got, whole)
                    else:
                        self.assertLess(len(got), len(whole))
                        self.assertEqual(got, whole[:len(got)])

    def test_past_100000_files_the_archive_is_streamed_without_a_length(self):
        with ranges_server() as s:
            make_tree(s.root, {"few/a.txt": b"a"})
            self.assertEqual(header(download(s, "/*/few")[1], "content-length"), "125")
            os.makedirs(s.path("many"))
            for i in range(100_001):
                os.close(os.open(s.path("many", "%06d" % i), os.O_CREAT | os.O_WRONLY, 0o644))
            status, headers, body = download(s, "/*/many")
            self.assertEqual(status, 200)
            self.assertIsNone(header(headers, "content-length"))
            self.assertEqual(header(headers, "transfer-encoding"), "chunked")
            with zipfile.ZipFile(io.BytesIO(body)) as z:
                self.assertEqual(len(z.namelist()), 100_001)

    def test_files_not_in_memory_arrive_whole(self):
        # Pages dropped from the page cache: the task has to wait for the disk, part-way through
        # a file or before its first byte, and must then read from the right place.
        with Server() as s:
            make_tree(s.root, MIXED_TREE)
            for dirpath, _, files in os.walk(s.root):
                for name in files:
                    with open(os.path.join(dirpath, name), "rb+") as f:
                        os.fsync(f.fileno())
                        os.posix_fadvise(f.fileno(), 0, 0, os.POSIX_FADV_DONTNEED)
            # Half of the large file back in memory, the rest not.
            with open(os.path.join(s.root, "data/1m.bin"), "rb") as f:
                f.read(1 << 19)
            status, _, body = download(s, "/*/")
            self.assertEqual(status, 200)
            with zipfile.ZipFile(self.save(body)) as z:
                for rel, data in MIXED_TREE.items():
                    with self.subTest(entry=rel):
                        self.assertEqual(z.read(rel), data)

    def test_subdirectory_names_start_below_it_over_http_1_0_too(self):
        with Server() as s:
            make_tree(s.root, MIXED_TREE)
            for target, version in (("/*/nested/a", "HTTP/1.1"), ("/*/nested/a/", "HTTP/1.0")):
                with self.subTest(target=target, version=version):
                    status, headers, body = download(s, target, version)
                    self.assertEqual(status, 200)
                    name = target[3:].replace("/", "_")
                    self.assertEqual(header(headers, "content-disposition"),
                                     "attachment; filename=%s.zip" % name)
                    if version == "HTTP/1.0":
                        self.assertIsNone(header(headers, "transfer-encoding"))
                    archive = self.save(body, name + ".zip")
                    with zipfile.ZipFile(archive) as z:
                        self.assertEqual(z.namelist(), ["b/c/deep.txt"])
                        self.assertEqual(z.read("b/c/deep.txt"), b"deep\n")

    def test_curl_saves_the_download_under_the_directory_name(self):
        # curl takes a quoted name up to its first quote, so names with quotes are left to the
        # unit tests.
        names = ["docs", "X; 2024", "a=b, c"]
        with Server() as s:
            for name in names:
                make_tree(s.root, {os.path.join(name, "a.txt"): b"a"})
            for name in names:
                with self.subTest(name=name):
                    out = tempfile.mkdtemp(dir=self.scratch)
                    url = "http://127.0.0.1:%d/*/%s" % (s.port, urllib.parse.quote(name))
                    subprocess.run(["curl", "-sfOJ", url], cwd=out, check=True, timeout=DEADLINE)
                    self.assertEqual(os.listdir(out), [name + ".zip"])

    def test_nothing_to_archive_is_the_22_byte_archive(self):
        with Server() as s:
            os.makedirs(s.path("only", "empty", "dirs"))
            for target in ("/*/missing", "/*/only"):
                with self.subTest(target=target):
                    status, headers, body = s.request(target)
                    self.assertEqual(status, 200)
                    self.assertEqual(body, EMPTY_ARCHIVE)
            status, headers, body = s.request("/*/missing", method="HEAD")
            self.assertEqual(status, 200)
            self.assertEqual(header(headers, "content-type"), "application/zip")

    def test_a_file_path_is_one_entry_under_its_own_name(self):
        with Server() as s:
            make_tree(s.root, {"docs/report.txt": b"report\n"})
            status, headers, body = s.request("/*/docs/report.txt")
            with zipfile.ZipFile(self.save(body)) as z:
                self.assertEqual(z.namelist(), ["report.txt"])
                self.assertEqual(z.read("report.txt"), b"report\n")

    def test_fifos_devices_and_links_to_directories_leave_no_trace(self):
        with Server() as s:
            make_tree(s.root, {"tree/a.txt": b"a\n", "tree/dir/b.txt": b"b\n"})
            os.mkfifo(s.path("tree", "fifo"))
            os.symlink("fifo", s.path("tree", "fifo-link"))
            os.symlink("dir", s.path("tree", "dir-link"))
            os.symlink("/dev/zero", s.path("tree", "zero-link"))
            os.symlink("a.txt", s.path("tree", "file-link"))
            os.symlink("..", s.path("tree", "dir", "loop"))
            start = time.monotonic()
            status, headers, body = s.request("/*/tree")
            self.assertLess(time.monotonic() - start, DEADLINE)
            archive = self.save(body)
            with zipfile.ZipFile(archive) as z:
                self.assertEqual(sorted(z.namelist()), ["a.txt", "dir/b.txt", "file-link"])
                self.assertEqual(z.read("file-link"), b"a\n")
            # Nothing else in the stream: every local header belongs to a listed entry.
            self.assertEqual(body.count(b"PK\x03\x04"), 3)

    def test_clients_that_leave_after_the_first_chunk_leave_the_server_serving(self):
        with Server() as s:
            make_tree(s.root, {"big/%d.bin" % i: os.urandom(300_000) for i in range(20)})
            baseline = s.fd_count()
            for _ in range(5):
                with s.connect() as c, c.makefile("rb") as f:
                    c.sendall(build_request("/*/big"))
                    self.assertIn(b"200", f.readline())
                    while f.readline() not in (b"\r\n", b""):
                        pass
                    size = int(f.readline(), 16)
                    self.assertGreater(len(f.read(size)), 0)
            # Each ZIP task sees its reader gone, stops and closes what it had open.
            self.assertTrue(wait_until(lambda: s.fd_count() <= baseline),
                            "descriptors left open: %d > %d" % (s.fd_count(), baseline))
            status, _, body = s.request("/*/big")
            self.assertEqual(status, 200)
            with zipfile.ZipFile(self.save(body)) as z:
                self.assertIsNone(z.testzip())
                self.assertEqual(len(z.namelist()), 20)


def read_first_bytes(sock):
    """What has arrived by the time the head is complete: the head, and any of the body that came
    with it."""
    got = b""
    while b"\r\n\r\n" not in got:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the head was complete: %r" % got)
        got += chunk
    return got


class ZipOfEmptyDirectories(unittest.TestCase):
    """A tree of many empty directories, with its one file where the walk comes last: the archive
    has nothing to send until the walk has been through all of them."""

    DIRS = 40_000
    DOWNLOADS = 70

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="tandrel-zip-dirs-")
        tree = os.path.join(cls.root, "tree")
        os.mkdir(tree)
        for i in range(cls.DIRS):
            os.mkdir(os.path.join(tree, "d%05d" % i))
        # The walk takes a directory's entries in the order the system lists them to anyone.
        cls.last = os.listdir(tree)[-1] + "/end.txt"
        make_tree(tree, {cls.last: b"the end\n"})
        make_tree(cls.root, {"one/entry.txt": b"entry\n"})

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_head_goes_out_before_the_walk_finds_anything(self):
        with Server(root=self.root) as s:
            for version in ("HTTP/1.1", "HTTP/1.0"):
                with self.subTest(version=version), s.connect() as c:
                    c.sendall(build_request("/*/tree", version=version,
                                            headers={"Connection": "close"}))
                    first = read_first_bytes(c)
                    head, _, body_start = first.partition(b"\r\n\r\n")
                    self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"), head)
                    # The head came on its own: the walk had yet to reach the file.
                    self.assertEqual(body_start, b"")
                    rest = bytearray()
                    while chunk := c.recv(1 << 16):
                        rest += chunk
                    status, _, body = read_response(io.BytesIO(first + rest))
                    self.assertEqual(status, 200)
                    with zipfile.ZipFile(io.BytesIO(body)) as z:
                        self.assertEqual(z.namelist(), [self.last])
                        self.assertEqual(z.read(self.last), b"the end\n")

    def test_downloads_whose_clients_go_stop_walking_and_leave_the_server_serving(self):
        with Server(root=self.root) as s:
            pid = s.proc.pid
            start = cpu_seconds(pid)
            self.assertEqual(s.request("/*/tree")[0], 200)
            one_walk = cpu_seconds(pid) - start

            start = cpu_seconds(pid)
            clients = [s.connect() for _ in range(self.DOWNLOADS)]
            for c in clients:
                c.sendall(build_request("/*/tree"))
            # The walks hold every thread they may take; a listing still reads its directory.
            status, _, body = s.request("/one/")
            self.assertEqual(status, 200)
            self.assertIn(b"entry.txt", body)
            self.assertEqual(s.request("/one/entry.txt")[::2], (200, b"entry\n"))
            for c in clients:
                self.assertTrue(read_first_bytes(c).startswith(b"HTTP/1.1 200 OK\r\n"))
                c.close()
            # Nobody is left to receive the archives: the walks stop long before their ends.
            self.assertTrue(wait_until(lambda: cpu_share(pid) < IDLE_CPU_SHARE),
                            "the server goes on working for clients that have gone")
            spent = cpu_seconds(pid) - start
            self.assertLess(spent, one_walk * self.DOWNLOADS / 10,
                            "%.2f s of processor time for %d downloads left at once, %.2f s for "
                            "one whole walk" % (spent, self.DOWNLOADS, one_walk))


def make_deep_tree(root, depth, files):
    """A chain of `depth` directories "dd" below `root`, built one level at a time from the
    level above, since its paths are longer than the system takes whole; `files` maps a level to
    the (name, bytes) of a file there. Returns the names the files have in an archive of it."""
    names = {}
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for level in range(depth + 1):
            if level in files:
                name, data = files[level]
                out = os.open(name, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
                os.write(out, data)
                os.close(out)
                names["dd/" * level + name] = data
            if level == depth:
                break
            os.mkdir("dd", dir_fd=fd)
            deeper = os.open("dd", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = deeper
    finally:
        os.close(fd)
    return names


class ZipDeeperThanPathMax(unittest.TestCase):
    """A tree 2,000 levels deep: its deepest paths are 6,000 bytes and more, past PATH_MAX."""

    DEPTH = 2000
    BOTTOM = os.urandom(256 << 10)

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="tandrel-zip-deep-")

    def tearDown(self):
        # GNU rm removes a tree of any depth; the library's rmtree recurses once per level.
        subprocess.run(["rm", "-rf", self.scratch], check=True, timeout=READER_TIMEOUT)

    def test_every_file_arrives_and_the_descriptors_stay_few(self):
        # Files on the way down are reached again after the walk has been below them.
        files = {level: ("mark.txt", b"level %d\n" % level) for level in (0, 1, 700, 1400)}
        files[self.DEPTH] = ("bottom.bin", self.BOTTOM)
        root = os.path.join(self.scratch, "root")
        os.mkdir(root)
        expected = make_deep_tree(root, self.DEPTH, files)
        self.assertGreater(max(map(len, expected)), os.pathconf(root, "PC_PATH_MAX"))
        for args in ((), ("--ranges",)):
            with self.subTest(args=args):
                self.assert_tree_arrives_whole(root, args, expected)

    def assert_tree_arrives_whole(self, root, args, expected):
        port = free_port()
        with Server(*args, port, root=root, port=port) as s:
            baseline = s.fd_count()
            most = baseline
            # HTTP/1.0: the body ends with the connection. Read a piece at a time, counting the
            # server's descriptors in between, while the deepest file holds the walk at the
            # bottom of the tree.
            got = bytearray()
            with s.connect() as c:
                c.sendall(build_request("/*/", version="HTTP/1.0"))
                while chunk := c.recv(16 << 10):
                    got += chunk
                    most = max(most, s.fd_count())
            status, headers, body = read_response(io.BytesIO(bytes(got)))
            self.assertEqual(status, 200)
            # With --ranges too: the layout opens each file by its path, which the system
            # does not take past PATH_MAX, so the tree is streamed.
            self.assertIsNone(header(headers, "content-length"))
            self.assertLess(most - baseline, 32, "descriptors held by one walk")
            archive = os.path.join(self.scratch, "deep.zip")
            with open(archive, "wb") as f:
                f.write(body)
            with zipfile.ZipFile(archive) as z:
                self.assertIsNone(z.testzip())
                self.assertEqual(sorted(z.namelist()), sorted(expected))
                for name, data in expected.items():
                    self.assertEqual(z.read(name), data, name[-40:])
            # A second reader, from the central directory too, writing the entry to its output.
            deepest = "dd/" * self.DEPTH + "bottom.bin"
            r = run_reader(["bsdtar", "-xOf", archive, deepest])
            self.assertEqual(r.returncode, 0, r.stderr[-2000:])
            self.assertEqual(r.stdout, self.BOTTOM)


class ZipBeyond4GiB(unittest.TestCase):
    """A 5 GiB sparse file: ZIP64 sizes, and offsets past 4 GiB for what follows it."""

    BIG = 5 << 30
    MARKS = {0: b"start", 2_500_000_000: b"middle", (5 << 30) - 3: b"end"}

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="tandrel-zip64-")

    def tearDown(self):
        shutil.rmtree(self.scratch, ignore_errors=True)

    def expected_big(self):
        """(size, sha256) of the sparse file, without reading it back."""
        h = hashlib.sha256()
        zeros = bytes(1 << 20)
        pos = 0
        for at, data in sorted(self.MARKS.items()) + [(self.BIG, b"")]:
            while pos < at:
                n = min(len(zeros), at - pos)
                h.update(zeros[:n])
                pos += n
            h.update(data)
            pos += len(data)
        return self.BIG, h.hexdigest()

    @staticmethod
    def measure(stream):
        size = 0
        h = hashlib.sha256()
        while True:
            block = stream.read(1 << 20)
            if not block:
                return size, h.hexdigest()
            size += len(block)
            h.update(block)

    def make_big_tree(self, server):
        os.makedirs(server.path("tree"))
        with open(server.path("tree", "huge.bin"), "wb") as f:
            f.truncate(self.BIG)
            for at, data in self.MARKS.items():
                f.seek(at)
                f.write(data)
        for i in range(10):
            make_tree(server.root, {"tree/after-%d.txt" % i: b"after %d\n" % i})
        order = os.listdir(server.path("tree"))
        # The walk lists in the system's order too: some small entry comes after the big
        # one and so starts past 4 GiB.
        self.assertTrue(any(n.startswith("after") for n in order[order.index("huge.bin"):]))

    @staticmethod
    def copy_sparse(f, out, also=None):
        """Copies the rest of `f` to `out`, blocks of zeros as holes, and each block to `also`
        too when given; returns the bytes copied."""
        zeros = bytes(1 << 20)
        copied = 0
        while True:
            block = f.read(1 << 20)
            if not block:
                break
            copied += len(block)
            if also:
                also.write(block)
            if block == zeros[:len(block)]:
                out.seek(len(block), os.SEEK_CUR)
            else:
                out.write(block)
        out.truncate()
        return copied

    def test_sparse_5_gib_file_extracts_with_several_readers(self):
        with Server() as s:
            self.make_big_tree(s)
            expected = self.expected_big()

            # One download, fed at once to bsdtar reading a stream (local headers and 8-byte
            # descriptors only) and to a sparse copy on disk for the readers that seek.
            archive = os.path.join(self.scratch, "huge.zip")
            bsdtar = subprocess.Popen(["bsdtar", "-xOf", "-", "huge.bin"], env=READER_ENV,
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL)
            self.addCleanup(bsdtar.stdout.close)
            streamed = {}
            t = threading.Thread(target=lambda: streamed.update(r=self.measure(bsdtar.stdout)))
            t.start()
            with s.connect() as c, c.makefile("rb") as f, open(archive, "wb") as out:
                c.settimeout(60)
                c.sendall(build_request("/*/tree", version="HTTP/1.0"))
                self.assertIn(b"200", f.readline())
                while f.readline() not in (b"\r\n", b""):
                    pass
                self.copy_sparse(f, out, bsdtar.stdin)
            bsdtar.stdin.close()
            t.join(READER_TIMEOUT)
            self.assertEqual(bsdtar.wait(READER_TIMEOUT), 0)
            self.assertEqual(streamed["r"], expected)

            with zipfile.ZipFile(archive) as z:
                with self.subTest(reader="python"):
                    with z.open("huge.bin") as member:
                        self.assertEqual(self.measure(member), expected)
                    for i in range(10):
                        self.assertEqual(z.read("after-%d.txt" % i), b"after %d\n" % i)
            with self.subTest(reader="unzip"):
                # unzip checks the CRC as it goes and fails on a mismatch.
                with subprocess.Popen(["unzip", "-p", archive, "huge.bin"], env=READER_ENV,
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL) as p:
                    got = self.measure(p.stdout)
                    self.assertEqual(p.wait(READER_TIMEOUT), 0)
                self.assertEqual(got, expected)
    def test_with_ranges_the_length_holds_past_4_gib_with_zip64_end_records(self):
        with ranges_server() as s:
            self.make_big_tree(s)
            archive = os.path.join(self.scratch, "huge.zip")
            with s.connect() as c, c.makefile("rb") as f, open(archive, "wb") as out:
                c.settimeout(60)
                c.sendall(build_request("/*/tree", headers={"Connection": "close"}))
                status, fields = read_head(f)
                self.assertEqual(status, 200)
                copied = self.copy_sparse(f, out)
            self.assertEqual(int(fields["content-length"]), copied)
            with open(archive, "rb") as f:
                f.seek(-(56 + 20 + 22), os.SEEK_END)
                tail = f.read()
            # The ZIP64 end record, its locator, the end record.
            self.assertEqual([tail[0:4], tail[56:60], tail[76:80]],
                             [b"PK\x06\x06", b"PK\x06\x07", b"PK\x05\x06"])
            with zipfile.ZipFile(archive) as z:
                self.assertEqual(z.getinfo("huge.bin").file_size, self.BIG)
                for i in range(10):
                    self.assertEqual(z.read("after-%d.txt" % i), b"after %d\n" % i)


if __name__ == "__main__":
    unittest.main()
