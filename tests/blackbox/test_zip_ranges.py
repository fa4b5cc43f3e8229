"""Byte ranges of a ZIP download (--ranges): slices cut anywhere in the archive's layout, the
answers that take no range, resuming with curl and downloading in parallel with aria2c, a tree
past 4 GiB, and a tree that changes between a download and its resume."""

import io
import os
import shutil
import struct
import subprocess
import tempfile
import time
import unittest
import zipfile

import test_zip
from harness import (Server, build_request, free_port, header, log_lines_when, log_server,
                     read_response)
from test_ranges import http_date
from test_zip import READER_ENV, READER_TIMEOUT, append_byte, make_tree, read_head

SMALL_TREE = {
    "empty.txt": b"",
    "a.txt": b"a\n",
    "data/100k.bin": os.urandom(100 * 1024),
    "non-ascii/\u00e9t\u00e9 \u2713 \u65e5\u672c.txt": "\u00e9t\u00e9\n".encode(),
    "nested/a/b/deep.txt": b"deep\n",
}
# Large enough that aria2c splits it over all its connections at a mebibyte a piece.
SPLIT_TREE = {"part-%d.bin" % i: os.urandom(3 << 20) for i in range(3)}
CLIENT_TIMEOUT = 60
# Where a resumed download was cut: about 40% in.
CUT_SHARE = 0.4
END_RECORD = 22
# The ZIP64 end record, its locator and the end record.
END_RECORDS = 56 + 20 + END_RECORD


# Past the two seconds a file's status must have stood still for its CRC to be remembered.
CRC_SETTLE_SECONDS = 2.2


def server_file_reads(server):
    """The bytes the server has read with read(2) and its kin so far: from files, for it reads
    its sockets with recvmsg(2)."""
    with open("/proc/%d/io" % server.proc.pid) as f:
        for line in f:
            if line.startswith("rchar:"):
                return int(line.split()[1])
    raise AssertionError("no rchar in /proc/PID/io")


def serve(root, *args):
    port = free_port()
    return Server("--ranges", *args, port, root=root, port=port)


def layout(whole):
    """Where the parts of the archive `whole` lie: for each entry (by name) the offsets of its
    local header, its name, its data, the end of its data and the record after it; and the
    central directory's start."""
    with zipfile.ZipFile(io.BytesIO(whole)) as z:
        infos = z.infolist()
    entries = {}
    for info in infos:
        at = info.header_offset
        name_size, extra_size = struct.unpack_from("<HH", whole, at + 26)
        data = at + 30 + name_size + extra_size
        entries[info.filename] = {"header": at, "name": at + 30, "data": data,
                                  "data_end": data + info.compress_size}
    central = struct.unpack_from("<I", whole, len(whole) - END_RECORD + 16)[0]
    starts = sorted(e["header"] for e in entries.values()) + [central]
    for e in entries.values():
        e["next"] = starts[starts.index(e["header"]) + 1]
    return entries, central


def cut_table(whole):
    """(what, Range value, first, last): ranges that begin or end inside each part of the
    archive, in every form a range takes."""
    size = len(whole)
    entries, central = layout(whole)
    second = sorted(entries.values(), key=lambda e: e["header"])[1]
    name = entries["non-ascii/\u00e9t\u00e9 \u2713 \u65e5\u672c.txt"]["name"]
    big = entries["data/100k.bin"]
    descriptor = big["data_end"]
    assert big["next"] - descriptor >= 12, "no data descriptor after the data"
    return [
        ("byte 0", "bytes=0-0", 0, 0),
        ("the first local header", "bytes=0-9", 0, 9),
        ("inside a local header", "bytes=%d-%d" % (second["header"] + 6, second["header"] + 21),
         second["header"] + 6, second["header"] + 21),
        # From the second of the two bytes of the name's "\u00e9" on.
        ("inside a name", "bytes=%d-%d" % (name + 11, name + 17), name + 11, name + 17),
        ("inside a file's data", "bytes=%d-%d" % (big["data"] + 50_000, big["data"] + 60_000),
         big["data"] + 50_000, big["data"] + 60_000),
        ("inside a data descriptor", "bytes=%d-%d" % (descriptor + 3, descriptor + 9),
         descriptor + 3, descriptor + 9),
        ("the central directory's first byte", "bytes=%d-%d" % (central, central), central,
         central),
        ("from the central directory on", "bytes=%d-" % central, central, size - 1),
        ("inside the end records", "bytes=-10", size - 10, size - 1),
        ("the last byte alone", "bytes=%d-%d" % (size - 1, size - 1), size - 1, size - 1),
        ("the last byte by suffix", "bytes=-1", size - 1, size - 1),
        ("an end past the length", "bytes=%d-%d" % (size - 50, size + 1000), size - 50, size - 1),
        ("a suffix longer than the archive", "bytes=-%d" % (size + 7), 0, size - 1),
    ]


class ZipRanges(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="tandrel-zip-ranges-")
        make_tree(os.path.join(cls.root, "small"), SMALL_TREE)
        make_tree(os.path.join(cls.root, "split"), SPLIT_TREE)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="tandrel-zip-ranges-out-")
        self.addCleanup(shutil.rmtree, self.scratch, True)

    def whole(self, server, target):
        """The archive's whole download, checked to carry what a range needs: (body, tag)."""
        status, headers, body = server.request(target)
        self.assertEqual(status, 200)
        self.assertEqual(int(header(headers, "content-length")), len(body))
        self.assertEqual(header(headers, "accept-ranges"), "bytes")
        tag = header(headers, "etag")
        self.assertRegex(tag, r'^"[0-9a-f]{24}"$')
        return body, tag

    def assert_part(self, answer, whole, tag, first, last):
        status, headers, body = answer
        self.assertEqual(status, 206)
        self.assertEqual(header(headers, "content-range"),
                         "bytes %d-%d/%d" % (first, last, len(whole)))
        self.assertEqual(int(header(headers, "content-length")), last - first + 1)
        self.assertEqual(header(headers, "etag"), tag)
        self.assertTrue(body == whole[first:last + 1], "the part differs from the whole's")

    def assert_whole(self, answer, whole):
        status, headers, body = answer
        self.assertEqual(status, 200)
        self.assertIsNone(header(headers, "content-range"))
        self.assertTrue(body == whole, "not the whole archive")

    def test_a_range_cut_anywhere_in_the_layout_is_that_slice_of_the_whole(self):
        # The whole archive from a server without ranges: the server asked for the ranges has
        # sent none of the tree's files, so it reads them to learn their CRCs.
        with Server(root=self.root) as plain:
            _, _, whole = plain.request("/*/small")
        table = cut_table(whole)
        with serve(self.root) as s:
            status, headers, _ = s.request("/*/small", "HEAD")
            self.assertEqual((status, int(header(headers, "content-length"))), (200, len(whole)))
            tag = header(headers, "etag")
            for what, value, first, last in table:
                with self.subTest(cut=what, range=value):
                    answer = s.request("/*/small", headers={"Range": value})
                    self.assert_part(answer, whole, tag, first, last)
            # Consecutive ranges from cut to cut, asked at once on one connection, add up to the
            # whole archive; the last one is open-ended.
            cuts = sorted({first for _, _, first, _ in table} | {len(whole)})
            values = ["bytes=%d-%d" % (a, b - 1) for a, b in zip(cuts, cuts[1:-1])]
            values.append("bytes=%d-" % cuts[-2])
            with s.connect() as c, c.makefile("rb") as f:
                c.sendall(b"".join(build_request("/*/small", headers={"Range": v})
                                   for v in values))
                parts = [read_response(f) for _ in values]
            for (a, b), part in zip(zip(cuts, cuts[1:]), parts):
                self.assert_part(part, whole, tag, a, b - 1)
            self.assertTrue(b"".join(p[2] for p in parts) == whole)
            self.assertTrue(self.whole(s, "/*/small") == (whole, tag))

    def test_answers_that_give_no_part_or_the_whole_archive(self):
        with serve(self.root) as s:
            whole, tag = self.whole(s, "/*/")
            size = len(whole)
            # A start at or past the end: 416, and the connection goes on.
            for value in ("bytes=%d-" % size, "bytes=%d-%d" % (size + 5, size + 9)):
                with self.subTest(range=value), s.connect() as c, c.makefile("rb") as f:
                    c.sendall(build_request("/*/", headers={"Range": value}) +
                              build_request("/*/", headers={"Range": "bytes=0-3"}))
                    status, headers, body = read_response(f)
                    self.assertEqual(status, 416)
                    self.assertEqual(body, b"")
                    self.assertEqual(header(headers, "content-range"), "bytes */%d" % size)
                    self.assert_part(read_response(f), whole, tag, 0, 3)
            self.assert_whole(s.request("/*/", headers={"Range": "bytes=0-1,5-9"}), whole)
            # If-Range lets the range through for the current tag alone.
            cases = [(tag, True), ('"%s"' % ("0" * 24), False), ("W/" + tag, False),
                     (http_date(time.time()), False)]
            for if_range, takes_range in cases:
                with self.subTest(if_range=if_range):
                    answer = s.request("/*/", headers={"Range": "bytes=100-199",
                                                       "If-Range": if_range})
                    if takes_range:
                        self.assert_part(answer, whole, tag, 100, 199)
                    else:
                        self.assert_whole(answer, whole)
            # HEAD with a range: the head of the part and no body, the next answer right after.
            with s.connect() as c, c.makefile("rb") as f:
                c.sendall(build_request("/*/", "HEAD", {"Range": "bytes=-30"}) +
                          build_request("/*/", headers={"Range": "bytes=-30"}))
                status, headers, _ = read_response(f, "HEAD")
                self.assertEqual(status, 206)
                self.assertEqual(header(headers, "content-range"),
                                 "bytes %d-%d/%d" % (size - 30, size - 1, size))
                self.assertEqual((header(headers, "content-length"), header(headers, "etag")),
                                 ("30", tag))
                self.assert_part(read_response(f), whole, tag, size - 30, size - 1)
        # Without the flag a range on an archive is not looked at.
        with Server(root=self.root) as plain:
            status, headers, body = plain.request("/*/", headers={"Range": "bytes=0-9"})
            self.assertEqual((status, header(headers, "transfer-encoding")), (200, "chunked"))
            self.assertIsNone(header(headers, "accept-ranges"))
            self.assertTrue(body == whole)

    def test_curl_resumes_a_download_cut_at_40_percent(self):
        with serve(self.root) as s:
            whole, _ = self.whole(s, "/*/small")
            saved = os.path.join(self.scratch, "small.zip")
            with open(saved, "wb") as f:
                f.write(whole[:int(len(whole) * CUT_SHARE)])
            url = "http://127.0.0.1:%d/*/small" % s.port
            run = subprocess.run(["curl", "-sS", "--fail", "-C", "-", "-o", saved, url],
                                 capture_output=True, timeout=CLIENT_TIMEOUT)
            self.assertEqual(run.returncode, 0, run.stderr)
        with open(saved, "rb") as f:
            self.assertTrue(f.read() == whole, "the resumed archive differs")
        run = subprocess.run(["unzip", "-t", saved], env=READER_ENV, capture_output=True,
                             timeout=READER_TIMEOUT)
        self.assertEqual(run.returncode, 0, run.stdout[-2000:])

    def test_aria2c_downloads_the_archive_over_several_connections(self):
        log = os.path.join(self.scratch, "requests.log")
        with log_server(log, "--ranges", root=self.root) as s:
            whole, _ = self.whole(s, "/*/split")
            run = subprocess.run(
                ["aria2c", "-q", "-x", "4", "-s", "4", "-k", "1M", "--allow-overwrite=true",
                 "--file-allocation=none", "-d", self.scratch, "-o", "split.zip",
                 "http://127.0.0.1:%d/*/split" % s.port],
                capture_output=True, timeout=CLIENT_TIMEOUT, stdin=subprocess.DEVNULL)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            # It really asked for parts of it.
            lines = log_lines_when(log, lambda ls: sum(" 206 " in l for l in ls) >= 2)
            self.assertGreaterEqual(sum(" 206 " in l for l in lines), 2, lines)
        with open(os.path.join(self.scratch, "split.zip"), "rb") as f:
            self.assertTrue(f.read() == whole, "the archive aria2c put together differs")

    def test_a_resume_after_the_tree_changed_gets_the_new_archive_whole(self):
        root = os.path.join(self.scratch, "root")
        make_tree(os.path.join(root, "tree"), SMALL_TREE)
        with serve(root) as s:
            whole, tag = self.whole(s, "/*/tree")
            half = len(whole) // 2
            resume = {"Range": "bytes=%d-" % half, "If-Range": tag}
            self.assert_part(s.request("/*/tree", headers=resume), whole, tag, half,
                             len(whole) - 1)
            entries, _ = layout(whole)
            after = [name for name, e in entries.items() if e["header"] > half]
            self.assertTrue(after, "no entry after the cut")
            append_byte(os.path.join(root, "tree", after[0]))
            status, headers, body = s.request("/*/tree", headers=resume)
            self.assertEqual(status, 200)
            self.assertEqual(int(header(headers, "content-length")), len(body))
            self.assertNotIn(header(headers, "etag"), (None, tag))
            with zipfile.ZipFile(io.BytesIO(body)) as z:
                self.assertIsNone(z.testzip())
                self.assertEqual(z.read(after[0]), SMALL_TREE[after[0]] + b"!")

    def test_remembered_crcs_spare_the_reads_and_never_outlive_a_change(self):
        size = 256 << 10
        root = os.path.join(self.scratch, "root")
        make_tree(os.path.join(root, "tree"), {"f%d.bin" % i: os.urandom(size) for i in range(8)})
        # A CRC is remembered only for a file whose status had not changed for two seconds.
        time.sleep(CRC_SETTLE_SECONDS)
        with serve(root) as s:
            read_so_far = lambda: server_file_reads(s)
            whole, tag = self.whole(s, "/*/tree")
            _, central = layout(whole)
            tail = {"Range": "bytes=%d-" % central, "If-Range": tag}
            before = read_so_far()
            self.assert_part(s.request("/*/tree", headers=tail), whole, tag, central,
                             len(whole) - 1)
            # Every CRC of the central directory was remembered from the whole download.
            self.assertLess(read_so_far() - before, size)

            # New bytes of the same length under the same time: the walk sees the same tree
            # and the tag holds, but the CRC remembered is of the old bytes.
            path = os.path.join(root, "tree", "f3.bin")
            st = os.stat(path)
            with open(path, "r+b") as f:
                f.write(os.urandom(size))
            os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
            with Server(root=root) as plain:
                _, _, streamed = plain.request("/*/tree")
            self.assertNotEqual(streamed, whole)
            before = read_so_far()
            status, headers, body = s.request("/*/tree", headers=tail)
            self.assertEqual((status, header(headers, "etag")), (206, tag))
            self.assertTrue(body == streamed[central:], "a CRC outlived its file's change")
            self.assertGreaterEqual(read_so_far() - before, size)



class ZipRangesBeyond4GiB(unittest.TestCase):
    """The 5 GiB sparse tree of test_zip's ZipBeyond4GiB, asked for in parts only."""

    BIG = test_zip.ZipBeyond4GiB.BIG
    MARKS = test_zip.ZipBeyond4GiB.MARKS
    make_big_tree = test_zip.ZipBeyond4GiB.make_big_tree
    # Bytes written into the big file where the archive passes 4 GiB, half before and half after.
    MARK = b"before four GiB|after four GiB!!"
    FOUR_GIB = 4 << 30

    def part(self, f, c, first, last):
        """Bytes first to last of the archive, on the open connection `c` read through `f`."""
        c.sendall(build_request("/*/tree", headers={"Range": "bytes=%d-%d" % (first, last)}))
        # The body is read only once it is known to be the part, not the whole 5 GiB.
        status, fields = read_head(f)
        self.assertEqual(status, 206)
        body = f.read(int(fields["content-length"]))
        self.assertEqual(len(body), last - first + 1)
        return body, int(fields["content-range"].rsplit("/", 1)[1])

    def data_offset(self, f, c, name, sizes):
        """Where the data of entry `name` begins, going by the local headers from the archive's
        start; `sizes` gives the length of every file."""
        at = 0
        while True:
            head, _ = self.part(f, c, at, at + 29)
            self.assertEqual(head[:4], b"PK\x03\x04")
            name_size, extra_size = struct.unpack_from("<HH", head, 26)
            entry = self.part(f, c, at + 30, at + 30 + name_size - 1)[0].decode()
            data = at + 30 + name_size + extra_size
            if entry == name:
                return data
            # The data descriptor follows the data; the next local header comes after it.
            after, _ = self.part(f, c, data + sizes[entry], data + sizes[entry] + 31)
            at = data + sizes[entry] + after.index(b"PK\x03\x04")

    def test_a_range_across_the_4_gib_offset_and_the_zip64_end_records(self):
        scratch = tempfile.mkdtemp(prefix="tandrel-zip64-ranges-")
        self.addCleanup(shutil.rmtree, scratch, True)
        with serve(scratch) as s, s.connect() as c, c.makefile("rb") as f:
            c.settimeout(60)
            self.make_big_tree(s)
            sizes = {n: os.path.getsize(s.path("tree", n)) for n in os.listdir(s.path("tree"))}
            c.sendall(build_request("/*/tree", "HEAD"))
            status, headers, _ = read_response(f, "HEAD")
            self.assertEqual(status, 200)
            size = int(header(headers, "content-length"))
            data = self.data_offset(f, c, "huge.bin", sizes)
            at = self.FOUR_GIB - len(self.MARK) // 2
            # The layout follows from names and lengths alone: marking the file leaves it be.
            fd = os.open(s.path("tree", "huge.bin"), os.O_WRONLY)
            try:
                os.pwrite(fd, self.MARK, at - data)
            finally:
                os.close(fd)
            self.assertEqual(self.part(f, c, at, at + len(self.MARK) - 1), (self.MARK, size))
            tail = self.part(f, c, size - 200, size - 1)[0]
        zip64, locator, end = tail[-END_RECORDS:-42], tail[-42:-22], tail[-22:]
        self.assertEqual([zip64[:4], locator[:4], end[:4]],
                         [b"PK\x06\x06", b"PK\x06\x07", b"PK\x05\x06"])
        entries, central_size, central = struct.unpack_from("<QQQ", zip64, 32)
        self.assertEqual(entries, len(sizes))
        # The central directory ends where the ZIP64 end record begins, which the locator names.
        self.assertEqual(central + central_size, size - END_RECORDS)
        self.assertEqual(struct.unpack_from("<Q", locator, 8)[0], size - END_RECORDS)
        self.assertGreater(central, self.FOUR_GIB)


if __name__ == "__main__":
    unittest.main()
