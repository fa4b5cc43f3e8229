"""Byte ranges (--ranges) over the real binary: the range forms and their edges, If-Range, HEAD,
a file past 4 GiB, the answers that never take a range, the log line and the status line; and
without the flag, every answer exactly as if the request had asked for no range."""

import email.utils
import io
import os
import re
import shutil
import socket
import tempfile
import time
import unittest

from harness import (Server, build_request, free_port, header, log_lines_when, log_server,
                     read_response)
from test_terminal import Terminal, status_of

SIZE = 1000
FIVE_GIB = 5 << 30
# Where the 5 GiB file holds bytes that are not a hole: a range that reaches them shows that the
# offset went past 4 GiB intact.
MARK_AT = (4 << 30) + 12345
MARK = b"past four GiB, intact"

# (Range value, file, status, content-range, (first, length) of the body or None for none).
# The file "blob" has SIZE bytes, "empty" none.
RANGE_CASES = [
    ("bytes=0-0", "blob", 206, "bytes 0-0/1000", (0, 1)),
    ("bytes=999-999", "blob", 206, "bytes 999-999/1000", (999, 1)),
    ("bytes=999-", "blob", 206, "bytes 999-999/1000", (999, 1)),
    ("bytes=-1", "blob", 206, "bytes 999-999/1000", (999, 1)),
    ("bytes=0-", "blob", 206, "bytes 0-999/1000", (0, 1000)),
    ("bytes=100-199", "blob", 206, "bytes 100-199/1000", (100, 100)),
    ("bytes=500-99999", "blob", 206, "bytes 500-999/1000", (500, 500)),
    ("bytes=-5000", "blob", 206, "bytes 0-999/1000", (0, 1000)),
    ("bytes=1000-", "blob", 416, "bytes */1000", None),
    ("bytes=1000-1001", "blob", 416, "bytes */1000", None),
    ("bytes=-0", "blob", 416, "bytes */1000", None),
    ("bytes=0-", "empty", 416, "bytes */0", None),
    ("bytes=-5", "empty", 200, None, (0, 0)),
    ("bytes=0-99999999999999999999999", "blob", 206, "bytes 0-999/1000", (0, 1000)),
    ("bytes=-99999999999999999999999", "blob", 206, "bytes 0-999/1000", (0, 1000)),
    ("bytes=18446744073709551616-", "blob", 416, "bytes */1000", None),
    ("bytes=99999999999999999999-99999999999999999998", "blob", 200, None, (0, 1000)),
    ("BYTES=1-2", "blob", 206, "bytes 1-2/1000", (1, 2)),
    ("bytes=0-1,5-6", "blob", 200, None, (0, 1000)),
    ("bytes=0-1,0-1", "blob", 200, None, (0, 1000)),
    ("bytes=0-,0-,0-,0-", "blob", 200, None, (0, 1000)),
    ("bytes=2000-,0-1", "blob", 200, None, (0, 1000)),
    ("bytes=5-4", "blob", 200, None, (0, 1000)),
    ("bytes=1-2-3", "blob", 200, None, (0, 1000)),
    ("bytes=", "blob", 200, None, (0, 1000)),
    ("bytes=x-y", "blob", 200, None, (0, 1000)),
    ("items=0-1", "blob", 200, None, (0, 1000)),
    ("junk", "blob", 200, None, (0, 1000)),
]


def make_files(root):
    blob = os.urandom(SIZE)
    with open(os.path.join(root, "blob"), "wb") as f:
        f.write(blob)
    open(os.path.join(root, "empty"), "wb").close()
    with open(os.path.join(root, "huge"), "wb") as f:
        f.truncate(FIVE_GIB)
        f.seek(MARK_AT)
        f.write(MARK)
    os.makedirs(os.path.join(root, "site"))
    with open(os.path.join(root, "site", "index.html"), "w") as f:
        f.write("<p>index</p>")
    os.makedirs(os.path.join(root, "docs"))
    with open(os.path.join(root, "docs", "a.txt"), "w") as f:
        f.write("a")
    return blob


def raw_exchange(port, request, method="GET"):
    """The answer to `request` on a connection of its own: its head byte for byte but for the
    date field, which depends on the second it is sent in, and its body. The body is taken out
    of its chunks, whose sizes follow how fast a ZIP archive is made."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(request)
        data = bytearray()
        while True:
            chunk = s.recv(1 << 16)
            if not chunk:
                break
            data += chunk
    head, _, _ = bytes(data).partition(b"\r\n\r\n")
    _, _, body = read_response(io.BytesIO(bytes(data)), method)
    return re.sub(rb"\r\ndate: [^\r]*", b"", head), body


def without_fields(head, *names):
    """`head` without the fields of `names`."""
    lines = head.split(b"\r\n")
    return b"\r\n".join(l for l in lines if l.split(b":", 1)[0].lower() not in names)


def with_headers(target, headers, method="GET"):
    return build_request(target, method, dict(headers, Connection="close"))


def http_date(t):
    return email.utils.formatdate(t, usegmt=True)


class Ranges(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="tandrel-ranges-")
        cls.blob = make_files(cls.root)
        # Well in the past: its date is a strong validator.
        os.utime(os.path.join(cls.root, "blob"), (1700000000, 1700000000))
        cls.log = os.path.join(cls.root, "requests.log")
        cls.server = log_server(cls.log, "--ranges", root=cls.root).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)
        shutil.rmtree(cls.root, ignore_errors=True)

    def get(self, target, method="GET", **headers):
        return self.server.request(target, method, headers)

    def test_range_forms_and_their_edges(self):
        for value, name, status, content_range, part in RANGE_CASES:
            with self.subTest(range=value, file=name):
                got_status, headers, body = self.get("/" + name, Range=value)
                self.assertEqual(got_status, status)
                self.assertEqual(header(headers, "content-range"), content_range)
                self.assertEqual(header(headers, "accept-ranges"), "bytes")
                data = self.blob if name == "blob" else b""
                if part is None:
                    self.assertEqual((header(headers, "content-length"), body), ("0", b""))
                    self.assertIsNone(header(headers, "content-type"))
                else:
                    first, length = part
                    self.assertEqual(body, data[first:first + length])
                    self.assertEqual(header(headers, "content-length"), str(length))

    def test_validators_describe_the_file_as_it_is(self):
        path = self.server.path("changing")
        with open(path, "wb") as f:
            f.write(b"first")
        os.utime(path, (1600000000, 1600000000))
        status, headers, _ = self.get("/changing")
        self.assertEqual(status, 200)
        self.assertEqual(header(headers, "last-modified"), "Sun, 13 Sep 2020 12:26:40 GMT")
        etag = header(headers, "etag")
        self.assertRegex(etag, r'^"[^"]+"$')
        again = self.get("/changing")[1]
        self.assertEqual(header(again, "etag"), etag)

        # The same length and date, other bytes: a write the clock tells apart from the first.
        with open(path, "r+b") as f:
            f.write(b"other")
        os.utime(path, ns=(1600000000_000000001, 1600000000_000000001))
        status, headers, body = self.get("/changing", Range="bytes=0-1", **{"If-Range": etag})
        self.assertEqual((status, body), (200, b"other"))
        self.assertNotEqual(header(headers, "etag"), etag)
        self.assertEqual(header(headers, "last-modified"), "Sun, 13 Sep 2020 12:26:40 GMT")

    def test_if_range_lets_the_range_through_only_for_a_strong_match(self):
        _, headers, _ = self.get("/blob")
        etag, date = header(headers, "etag"), header(headers, "last-modified")
        self.assertEqual(date, http_date(1700000000))
        cases = [
            (etag, 206),
            (date, 200),
            ("W/" + etag, 200),
            (etag[:-2] + '"', 200),
            ('"other"', 200),
            (http_date(1700000001), 200),
            (http_date(1699999999), 200),
            (date.lower(), 200),
            ("yesterday", 200),
        ]
        for validator, status in cases:
            with self.subTest(if_range=validator):
                got, _, body = self.get("/blob", Range="bytes=10-19", **{"If-Range": validator})
                self.assertEqual(got, status)
                self.assertEqual(body, self.blob[10:20] if status == 206 else self.blob)
                # A validator that fails turns a range past the end into the whole file too.
                got, _, body = self.get("/blob", Range="bytes=5000-", **{"If-Range": validator})
                self.assertEqual((got, len(body)), (416, 0) if status == 206 else (200, SIZE))

    def test_a_resume_by_date_gets_the_whole_file_after_a_rewrite_in_the_same_second(self):
        path = self.server.path("rewritten")
        version_a, version_b = b"A" * 1000, b"B" * 1000
        with open(path, "wb") as f:
            f.write(version_a)
        os.utime(path, ns=(1600000000_100000000, 1600000000_100000000))
        status, headers, body = self.get("/rewritten", Range="bytes=0-499")
        self.assertEqual((status, body), (206, version_a[:500]))
        # Rewritten at the same length, within the same second: the date stays as it was.
        with open(path, "r+b") as f:
            f.write(version_b)
        os.utime(path, ns=(1600000000_900000000, 1600000000_900000000))
        date = header(headers, "last-modified")
        status, again, body = self.get("/rewritten", Range="bytes=500-", **{"If-Range": date})
        self.assertEqual((status, body), (200, version_b))
        self.assertEqual(header(again, "last-modified"), date)

    def test_the_entity_tag_tells_files_apart_without_showing_their_numbers(self):
        first, second = self.server.path("tag1"), self.server.path("tag2")
        for name in (first, second):
            with open(name, "wb") as f:
                f.write(b"same bytes")
            os.utime(name, ns=(1600000000_000000000, 1600000000_000000000))
        tag = header(self.get("/tag1")[1], "etag")
        self.assertRegex(tag, r'^"[0-9a-f]{24}"$')
        # A hash, not the numbers: an inode's six or more hex digits turn up in one by chance
        # about once in a million.
        inode = "%x" % os.stat(first).st_ino
        if len(inode) >= 6:
            self.assertNotIn(inode, tag)
        # Replaced by a file of the same length and time: another tag.
        os.rename(second, first)
        self.assertNotEqual(header(self.get("/tag1")[1], "etag"), tag)

    def test_a_date_from_the_current_second_is_not_strong(self):
        path = self.server.path("fresh")
        with open(path, "wb") as f:
            f.write(b"0123456789")
        # A date ahead of the clock cannot be over yet either, as a file written this very
        # second; its etag still holds.
        ahead = int(time.time()) + 3600
        os.utime(path, (ahead, ahead))
        _, headers, _ = self.get("/fresh")
        status, _, body = self.get("/fresh", Range="bytes=2-3",
                                   **{"If-Range": header(headers, "last-modified")})
        self.assertEqual((status, body), (200, b"0123456789"))
        status, _, body = self.get("/fresh", Range="bytes=2-3",
                                   **{"If-Range": header(headers, "etag")})
        self.assertEqual((status, body), (206, b"23"))

    def test_head_shows_the_head_of_get_and_sends_no_body(self):
        for value, status, length in (("bytes=10-19", 206, "10"), ("bytes=5000-", 416, "0"),
                                      ("bytes=0-1,3-4", 200, "1000")):
            with self.subTest(range=value):
                with self.server.connect() as s:
                    # The GET behind the HEAD is read right after the HEAD's head: had a body
                    # followed that head, it would be taken for the second answer.
                    s.sendall(build_request("/blob", "HEAD", {"Range": value}) +
                              build_request("/blob", "GET", {"Range": "bytes=0-2"}))
                    f = s.makefile("rb")
                    got, headers, _ = read_response(f, "HEAD")
                    self.assertEqual((got, header(headers, "content-length")), (status, length))
                    got, _, body = read_response(f)
                    self.assertEqual((got, body), (206, self.blob[:3]))

    def test_other_methods_and_repeated_fields_get_the_whole_file(self):
        for method, headers in (("POST", {"Range": "bytes=0-1"}),
                                ("DELETE", {"Range": "bytes=0-1"})):
            with self.subTest(method=method):
                status, got, body = self.server.request("/blob", method, headers)
                self.assertEqual((status, body), (200, self.blob))
                self.assertEqual(header(got, "accept-ranges"), "bytes")
        _, got, _ = self.get("/blob")
        etag = header(got, "etag")
        for extra in (b"Range: bytes=0-1\r\nRange: bytes=0-1\r\n",
                      b"Range: bytes=0-1\r\nIf-Range: %s\r\nIf-Range: %s\r\n" % (
                          etag.encode(), etag.encode())):
            with self.subTest(fields=extra):
                with self.server.connect() as s:
                    s.sendall(b"GET /blob HTTP/1.1\r\nHost: x\r\n" + extra + b"\r\n")
                    status, _, body = read_response(s.makefile("rb"))
                    self.assertEqual((status, body), (200, self.blob))

    def test_a_range_past_four_gib_of_a_sparse_file(self):
        cases = [
            ("bytes=%d-%d" % (MARK_AT, MARK_AT + len(MARK) - 1), MARK_AT, len(MARK)),
            ("bytes=%d-%d" % (MARK_AT - 3, MARK_AT + 1), MARK_AT - 3, 5),
            ("bytes=-7", FIVE_GIB - 7, 7),
            ("bytes=%d-" % (FIVE_GIB - 1), FIVE_GIB - 1, 1),
        ]
        for value, first, length in cases:
            with self.subTest(range=value):
                status, headers, body = self.get("/huge", Range=value)
                self.assertEqual(status, 206)
                self.assertEqual(header(headers, "content-range"),
                                 "bytes %d-%d/%d" % (first, first + length - 1, FIVE_GIB))
                expected = bytearray(length)
                lo, hi = max(first, MARK_AT), min(first + length, MARK_AT + len(MARK))
                if lo < hi:
                    expected[lo - first:hi - first] = MARK[lo - MARK_AT:hi - MARK_AT]
                self.assertEqual(body, bytes(expected))
        status, headers, _ = self.get("/huge", Range="bytes=%d-" % FIVE_GIB)
        self.assertEqual((status, header(headers, "content-range")), (416, "bytes */%d" % FIVE_GIB))
        status, headers, _ = self.get("/huge", "HEAD")
        self.assertEqual((status, header(headers, "content-length")), (200, str(FIVE_GIB)))

    def test_index_and_spa_files_take_ranges(self):
        status, headers, body = self.get("/site/?show_html=true", Range="bytes=3-7")
        self.assertEqual((status, body), (206, b"index"))
        self.assertEqual(header(headers, "content-type"), "text/html")
        spa_port = free_port()
        with Server("--ranges", "--spa", "site/index.html", spa_port, root=self.root,
                    port=spa_port) as spa:
            status, headers, body = spa.request("/docs/", headers={"Range": "bytes=-5"})
            self.assertEqual((status, body), (206, b"x</p>"))
            self.assertEqual(header(headers, "content-range"), "bytes 7-11/12")

    def test_listing_and_404_take_no_range_and_an_archive_of_another_tag_comes_whole(self):
        plain_port = free_port()
        with Server(plain_port, root=self.root, port=plain_port) as plain:
            for target in ("/docs/", "/docs/?show_html=true", "/*/docs", "/missing", "/%FF"):
                with self.subTest(target=target):
                    asked = with_headers(target, {"Range": "bytes=0-3", "If-Range": '"x"'})
                    ranged = raw_exchange(self.server.port, asked)
                    expected = raw_exchange(plain.port, asked)
                    if target.startswith("/*"):
                        # The archive tells its length and tag and offers ranges here, and is
                        # the same bytes: If-Range names another archive.
                        self.assertIn(b"accept-ranges: bytes", ranged[0])
                        ranged = (without_fields(ranged[0], b"content-length", b"etag",
                                                 b"accept-ranges", b"cache-control"), ranged[1])
                        expected = (without_fields(expected[0], b"transfer-encoding"),
                                    expected[1])
                    else:
                        self.assertNotIn(b"accept-ranges", ranged[0])
                        # A listing carries its tag, to be revalidated, but takes no range.
                        if target.startswith("/docs/"):
                            self.assertIn(b"cache-control: no-cache", ranged[0])
                            ranged = (without_fields(ranged[0], b"etag", b"cache-control"),
                                      ranged[1])
                    self.assertEqual(ranged, expected)

    def test_a_ranged_request_is_logged_with_what_it_got(self):
        cases = [
            ("/blob", {"Range": "bytes=10-19"}, "GET /blob --> 206 bytes 10-19/1000"),
            ("/blob", {"Range": "bytes=9999-"}, "GET /blob --> 416 bytes */1000"),
            ("/blob", {"Range": "bytes=0-1,4-5"}, "GET /blob --> 200"),
            ("/docs/", {"Range": "bytes=0-1"}, "GET /docs/ --> 200"),
            ("/missing", {"Range": "bytes=0-1"}, "GET /missing --> 404"),
            ("/blob", {}, "GET /blob"),
        ]
        self.server.request("/start-of-log-test")
        for target, headers, _ in cases:
            self.server.request(target, headers=headers)
        self.server.request("/end-of-log-test")
        lines = log_lines_when(self.log, lambda ls: any("/end-of-log-test" in l for l in ls))
        lines = [l for l in lines if "--> GET " in l]
        tails = [l.split(" --> ", 2)[2] for l in lines]
        start = tails.index("GET /start-of-log-test") + 1
        self.assertEqual(tails[start:start + len(cases)], [c[2] for c in cases], lines)


class WithoutTheFlag(unittest.TestCase):
    def test_ranged_requests_are_answered_as_if_they_asked_for_no_range(self):
        root = tempfile.mkdtemp(prefix="tandrel-noranges-")
        self.addCleanup(shutil.rmtree, root, True)
        make_files(root)
        with Server(root=root) as server:
            _, headers, _ = server.request("/blob")
            for name in ("accept-ranges", "etag", "last-modified"):
                self.assertIsNone(header(headers, name))
            asked = [{"Range": value} for value, *_ in RANGE_CASES]
            asked += [{"Range": "bytes=0-1", "If-Range": v}
                      for v in ('"x"', "W/\"x\"", http_date(1700000000))]
            asked += [{"If-Range": '"x"'}]
            for target in ("/blob", "/empty", "/site/?show_html=true", "/docs/", "/*/docs",
                           "/missing"):
                plain = raw_exchange(server.port, with_headers(target, {}))
                head = raw_exchange(server.port, with_headers(target, {}, "HEAD"), "HEAD")
                for headers in asked:
                    with self.subTest(target=target, headers=headers):
                        self.assertEqual(raw_exchange(server.port, with_headers(target, headers)),
                                         plain)
                        self.assertEqual(raw_exchange(
                            server.port, with_headers(target, headers, "HEAD"), "HEAD"), head)
            status, headers, _ = server.request("/huge", "HEAD", {"Range": "bytes=-7"})
            self.assertEqual((status, header(headers, "content-length")), (200, str(FIVE_GIB)))

    def test_a_ranged_request_is_logged_as_it_comes(self):
        root = tempfile.mkdtemp(prefix="tandrel-noranges-log-")
        self.addCleanup(shutil.rmtree, root, True)
        make_files(root)
        log = os.path.join(root, "requests.log")
        with log_server(log, root=root) as server:
            server.request("/blob", headers={"Range": "bytes=0-1"})
            lines = log_lines_when(log, lambda ls: any("/blob" in l for l in ls))
            self.assertTrue([l for l in lines if l.endswith("--> GET /blob")], lines)


class StatusLine(unittest.TestCase):
    def test_the_rate_counts_the_bytes_of_the_part_sent(self):
        root = tempfile.mkdtemp(prefix="tandrel-ranges-tmux-")
        self.addCleanup(shutil.rmtree, root, True)
        make_files(root)
        port = free_port()
        term = Terminal(["--ranges", port], root)
        self.addCleanup(term.kill)
        # The status line shows from the start; the port takes connections once announced.
        self.assertTrue(term.wait_rows(
            lambda r: any("Listening on" in x for x in r) and status_of(r[-1])), term.rows())
        # A part of one read, one of several, and one at the end of a 5 GiB file: each shows as
        # exactly its own length, never the file's.
        for value, length, shown in (("bytes=0-122", 123, "123 B"),
                                     ("bytes=%d-%d" % (MARK_AT, MARK_AT + 199999), 200000,
                                      "200.00 KB"),
                                     ("bytes=-4567", 4567, "4.57 KB")):
            with self.subTest(range=value):
                with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                    s.sendall(build_request("/huge", headers={"Range": value,
                                                              "Connection": "close"}))
                    status, _, body = read_response(s.makefile("rb"))
                self.assertEqual((status, len(body)), (206, length))
                rates = term.rates_until_idle()
                self.assertTrue(rates, term.rows())
                self.assertIn(shown, rates)
                # A redraw between two pieces of the part shows less, never more.
                self.assertTrue(all(byte_count(r) <= byte_count(shown) for r in rates), rates)


def byte_count(rate):
    number, unit = rate.split()
    return float(number) * {"B": 1, "KB": 1e3, "MB": 1e6, "GB": 1e9}[unit]


if __name__ == "__main__":
    unittest.main()
