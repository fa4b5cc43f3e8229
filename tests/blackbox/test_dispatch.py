"""How requests are resolved: decoding, confinement, the show_html flag, SPA and index files,
the 404 answer and the request log line, over the real binary."""

import datetime
import io
import os
import re
import shutil
import tempfile
import time
import unittest
import zipfile

from harness import (Server, build_request, free_port, header, log_lines_when, log_server,
                     read_response)

LOG_TIME = r"(\d{2})-(\d{2})-(\d{4}) (\d{2}):(\d{2}):(\d{2})"
HTTP_DATE = rb"[A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT"


def scratch(test):
    root = tempfile.mkdtemp(prefix="tandrel-dispatch-")
    test.addCleanup(shutil.rmtree, root, True)
    return root


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def logged_server(root, *extra):
    """A server on `root` writing its log to a file outside the served tree."""
    logdir = tempfile.mkdtemp(prefix="tandrel-log-")
    log = os.path.join(logdir, "requests.log")
    server = log_server(log, *extra, root=root)
    server.log = log
    server.logdir = logdir
    return server


class Decoding(unittest.TestCase):
    """Percent-decoding as files on disk see it: every case fetches a real file, or nothing."""

    NAMES = ["a b.txt", "a+b.txt", "100%", "%zz", "%4", "%A", "%4g", "\u00e9.txt", "sub/file.txt"]
    CASES = [
        ("/a%20b.txt", "a b.txt"),
        ("/%61%20b.txt", "a b.txt"),
        ("/a+b.txt", "a+b.txt"),
        ("/100%", "100%"),
        ("/%zz", "%zz"),
        ("/%4", "%4"),
        ("/%4g", "%4g"),
        ("/%%41", "%A"),
        ("/%C3%A9.txt", "\u00e9.txt"),
        ("/%c3%a9.txt", "\u00e9.txt"),
        ("/\u00e9.txt".encode(), "\u00e9.txt"),
        ("/sub%2Ffile.txt", "sub/file.txt"),
        ("/a%20b.txt?x=%20&y", "a b.txt"),
        ("http://localhost/a%20b.txt", "a b.txt"),
        ("/a%2520b.txt", None),  # decoded once only: "a%20b.txt" does not exist
        ("/%FF", None),
        ("/%C3", None),
        ("/%C0%AF", None),
        ("/\xff".encode("latin-1"), None),
    ]

    def test_each_target_reaches_exactly_its_file(self):
        root = scratch(self)
        for name in self.NAMES:
            write(os.path.join(root, name), "file " + name)
        with Server(root=root) as s:
            for target, name in self.CASES:
                with self.subTest(target=target):
                    status, _, body = s.request(target)
                    if name is None:
                        self.assertEqual((status, body), (404, b"404 Not Found"))
                    else:
                        self.assertEqual((status, body), (200, ("file " + name).encode()))

    def test_log_line_shows_the_decoded_path_and_nothing_for_bad_utf8(self):
        root = scratch(self)
        write(os.path.join(root, "a b.txt"), "x")
        with logged_server(root) as s:
            self.addCleanup(shutil.rmtree, s.logdir, True)
            for target in ("/a%20b.txt", "/100%25", "/%FF", "/a%C3"):
                s.request(target)
            # Past the Listening line, up to the piece after the last line end.
            lines = log_lines_when(s.log, lambda ls: len(ls) >= 6)[1:-1]
        self.assertEqual(len(lines), 4, lines)
        ends = [" --> GET /a b.txt", " --> GET /100%", " --> GET ", " --> GET "]
        for line, end in zip(lines, ends):
            self.assertTrue(line.endswith(end), (line, end))


class Confinement(unittest.TestCase):
    """Nothing outside the serving directory can be reached, however the path is spelled."""

    def test_parent_absolute_nul_and_loop_paths_are_404(self):
        outer = scratch(self)
        root = os.path.join(outer, "served")
        write(os.path.join(outer, "secret"), "outside")
        write(os.path.join(root, "secret"), "inside")
        write(os.path.join(root, "sub", "x.txt"), "x")
        os.symlink("loop", os.path.join(root, "loop"))
        write(os.path.join(root, "*star"), "starred")
        targets = [
            "/../secret", "/%2e%2e/secret", "/%2E%2E%2Fsecret", "/sub/../../secret",
            "/sub/%2e%2e/%2e%2e/secret", "/sub/../secret", "/sub/..", "/sub/%2e%2e",
            "/..", "//etc/passwd", "/%2Fetc/passwd", "//" + outer.lstrip("/") + "/secret",
            "http://localhost/../secret", "http://localhost//etc/passwd",
            "/secret%00.png", "/secret%00", "/sub%00/x.txt", "/loop",
            "/*/../secret", "/*/%2e%2e", "/*//etc", "/*/sub/../..", "/*abc", "/*star",
        ]
        with Server(root=root) as s:
            for target in targets:
                with self.subTest(target=target):
                    status, _, body = s.request(target)
                    self.assertEqual((status, body), (404, b"404 Not Found"))
            # ... and the server still answers everyone else.
            self.assertEqual(s.request("/secret")[::2], (200, b"inside"))
            self.assertEqual(s.request("/sub/x.txt")[::2], (200, b"x"))

    def test_zip_paths_name_the_directory_after_the_star(self):
        root = scratch(self)
        write(os.path.join(root, "top.txt"), "top")
        write(os.path.join(root, "sub", "inner.txt"), "inner")
        with Server(root=root) as s:
            for target, expect in (("/*", {"top.txt", "sub/inner.txt"}),
                                   ("/*/", {"top.txt", "sub/inner.txt"}),
                                   ("/*/sub", {"inner.txt"}), ("/*/sub/", {"inner.txt"})):
                with self.subTest(target=target):
                    status, _, body = s.request(target)
                    self.assertEqual(status, 200)
                    names = {n for n in zipfile.ZipFile(io.BytesIO(body)).namelist()
                             if not n.endswith("/")}
                    self.assertEqual(names, expect)


class Answers(unittest.TestCase):
    def test_404_is_the_same_bytes_every_time(self):
        root = scratch(self)
        one = (rb"HTTP/1\.1 404 Not Found\r\nserver: Tandrel\r\ncontent-length: 13\r\ndate: "
               + HTTP_DATE + rb"\r\n%s\r\n404 Not Found")
        expected = re.compile(one % b"" + one % rb"connection: close\r\n")
        with Server(root=root) as s, s.connect() as conn:
            conn.sendall(build_request("/missing") + build_request(
                "/%FF", method="POST", headers={"Connection": "close"}, body=b"ignored"))
            data = b""
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                data += chunk
        self.assertIsNotNone(expected.fullmatch(data), data)

    def test_every_method_gets_the_file(self):
        root = scratch(self)
        write(os.path.join(root, "f.txt"), "content")
        with Server(root=root) as s:
            for method in ("GET", "POST", "DELETE", "PUT", "PATCH", "OPTIONS", "BREW"):
                with self.subTest(method=method):
                    status, headers, body = s.request("/f.txt", method=method, body=b"a body")
                    self.assertEqual((status, body), (200, b"content"))
                    self.assertEqual(header(headers, "content-length"), "7")

    def test_head_sends_the_get_headers_and_keeps_the_connection(self):
        root = scratch(self)
        write(os.path.join(root, "f.bin"), os.urandom(100000))
        with Server(root=root) as s, s.connect() as conn:
            conn.sendall(build_request("/f.bin", method="HEAD") + build_request("/f.bin"))
            f = conn.makefile("rb")
            head_status, head_headers, head_body = read_response(f, "HEAD")
            status, headers, body = read_response(f)
        self.assertEqual((head_status, head_body), (200, b""))
        self.assertEqual(header(head_headers, "content-length"), "100000")
        self.assertEqual(header(head_headers, "content-type"), "application/octet-stream")
        self.assertEqual((status, len(body)), (200, 100000))

    def test_target_forms(self):
        root = scratch(self)
        write(os.path.join(root, "f.txt"), "f")
        with Server(root=root) as s:
            status, headers, body = s.request("*", method="OPTIONS")
            self.assertEqual(status, 200)
            self.assertTrue(header(headers, "content-type").startswith("text/html"))
            self.assertIn(b"f.txt", body)
            self.assertEqual(s.request("http://localhost")[0], 200)
            self.assertEqual(s.request("http://localhost/f.txt?show_html=true")[::2], (200, b"f"))
            self.assertEqual(s.request("localhost:80", method="CONNECT")[0], 404)


class ShowHtml(unittest.TestCase):
    QUERIES = [
        ("", False), ("?", False), ("?show_html=true", True), ("?x=1&show_html=true", True),
        ("?no_show_html=trueish", True), ("?show_html=TRUE", False),
        ("?show_html%3Dtrue", False), ("?show_html=1", False), ("?show_html=false", False),
    ]
    HTML_QUERIES = [("", True), ("?show_html=true", True), ("?x&show_html=false", False),
                    ("?show_html=FALSE", True), ("?show_html%3Dfalse", True)]

    def check(self, s, cases):
        for query, shown in cases:
            with self.subTest(query=query):
                status, headers, _ = s.request("/page.html" + query)
                self.assertEqual(status, 200)
                self.assertEqual(header(headers, "content-type"),
                                 "text/html" if shown else "application/octet-stream")

    def test_substring_of_the_raw_query(self):
        root = scratch(self)
        write(os.path.join(root, "page.html"), "<p>")
        with Server(root=root) as s:
            self.check(s, self.QUERIES)

    def test_html_option_shows_unless_the_query_says_false(self):
        root = scratch(self)
        write(os.path.join(root, "page.html"), "<p>")
        port = free_port()
        with Server("--html", str(port), root=root, port=port) as s:
            self.check(s, self.HTML_QUERIES)


class IndexFile(unittest.TestCase):
    def make(self):
        root = scratch(self)
        write(os.path.join(root, "index.html"), "root index")
        write(os.path.join(root, "docs", "index.html"), "docs index")
        write(os.path.join(root, "plain", "a.txt"), "a")
        os.makedirs(os.path.join(root, "dirindex", "index.html"))
        os.makedirs(os.path.join(root, "fifo"))
        os.mkfifo(os.path.join(root, "fifo", "index.html"))
        return root

    def test_index_html_only_with_show_html(self):
        root = self.make()
        with Server(root=root) as s:
            for target, body in (("/?show_html=true", b"root index"),
                                 ("/docs?show_html=true", b"docs index"),
                                 ("/docs/?show_html=true", b"docs index")):
                with self.subTest(target=target):
                    status, headers, got = s.request(target)
                    self.assertEqual((status, got), (200, body))
                    self.assertEqual(header(headers, "content-type"), "text/html")
            for target in ("/", "/docs/", "/plain/?show_html=true"):
                with self.subTest(target=target):
                    status, headers, got = s.request(target)
                    self.assertEqual(status, 200)
                    self.assertEqual(header(headers, "content-type"), "text/html; charset=utf-8")
                    self.assertNotIn(b" index", got)

    def test_index_that_is_not_a_file_is_404_without_hanging(self):
        root = self.make()
        with Server(root=root) as s:
            for target in ("/dirindex/?show_html=true", "/fifo/?show_html=true"):
                with self.subTest(target=target):
                    start = time.monotonic()
                    self.assertEqual(s.request(target)[::2], (404, b"404 Not Found"))
                    self.assertLess(time.monotonic() - start, 5)

    def test_html_option_makes_the_index_the_default(self):
        root = self.make()
        port = free_port()
        with Server("--html", str(port), root=root, port=port) as s:
            self.assertEqual(s.request("/")[::2], (200, b"root index"))
            self.assertEqual(s.request("/docs")[::2], (200, b"docs index"))
            status, headers, _ = s.request("/?show_html=false")
            self.assertEqual(header(headers, "content-type"), "text/html; charset=utf-8")


class SpaFile(unittest.TestCase):
    def make(self):
        root = scratch(self)
        write(os.path.join(root, "app.html"), "<p>app</p>")
        write(os.path.join(root, "docs", "index.html"), "docs index")
        write(os.path.join(root, "file.txt"), "file")
        os.makedirs(os.path.join(root, "dir.json"))
        return root

    def test_every_directory_gets_the_spa_file_and_missing_paths_stay_404(self):
        root = self.make()
        with logged_server(root, "--spa", "app.html") as s:
            self.addCleanup(shutil.rmtree, s.logdir, True)
            for target, ctype in (("/", "text/html"), ("/docs", "text/html"),
                                  ("/docs/?show_html=true", "text/html"),
                                  ("/dir.json", "text/html"),
                                  ("/docs/?show_html=false", "application/octet-stream"),
                                  ("*", "text/html")):
                with self.subTest(target=target):
                    status, headers, body = s.request(
                        target, method="OPTIONS" if target == "*" else "GET")
                    self.assertEqual((status, body), (200, b"<p>app</p>"))
                    self.assertEqual(header(headers, "content-type"), ctype)
            self.assertEqual(s.request("/missing")[::2], (404, b"404 Not Found"))
            self.assertEqual(s.request("/docs/missing/")[0], 404)
            status, headers, body = s.request("/file.txt")
            self.assertEqual((status, body), (200, b"file"))
            self.assertEqual(header(headers, "content-type"), "text/plain")

    def test_deleted_spa_file_is_reported_and_404_while_files_still_serve(self):
        root = self.make()
        with logged_server(root, "--spa", "app.html") as s:
            self.addCleanup(shutil.rmtree, s.logdir, True)
            self.assertEqual(s.request("/")[0], 200)
            os.unlink(os.path.join(root, "app.html"))
            self.assertEqual(s.request("/")[::2], (404, b"404 Not Found"))
            self.assertEqual(s.request("/docs/")[0], 404)
            self.assertEqual(s.request("/file.txt")[::2], (200, b"file"))
            report = "Error reading SPA file metadata: No such file or directory"
            # Complete lines only: the last piece is what follows the last line end.
            lines = log_lines_when(s.log, lambda ls: sum(report in l for l in ls[:-1]) >= 2)[:-1]
            self.assertEqual(sum(l.endswith(report) for l in lines), 2, lines)
            self.assertEqual(s.proc.poll(), None, "the server goes on")


class RequestLogLine(unittest.TestCase):
    def test_format_with_port_local_time_client_method_and_decoded_path(self):
        root = scratch(self)
        write(os.path.join(root, "docs", "read me.txt"), "r")
        with logged_server(root) as s:
            self.addCleanup(shutil.rmtree, s.logdir, True)
            clients = []
            for method, target in (("GET", "/docs/read%20me.txt?show_html=true"),
                                   ("BREW", "/missing"), ("GET", "/*abc")):
                with s.connect() as conn:
                    clients.append(conn.getsockname()[1])
                    conn.sendall(build_request(target, method=method))
                    read_response(conn.makefile("rb"), method)
            lines = log_lines_when(s.log, lambda ls: len(ls) >= 5)[1:-1]
        self.assertEqual(len(lines), 3, lines)
        line = re.compile(r":(\d+) \[" + LOG_TIME + r"\] --> 127\.0\.0\.1:(\d+) --> (.*)")
        rests = ["GET /docs/read me.txt", "BREW /missing", "GET /*abc"]
        for text, client, rest in zip(lines, clients, rests):
            m = line.fullmatch(text)
            self.assertIsNotNone(m, text)
            self.assertEqual(int(m.group(1)), s.port)
            day, month, year, hour, minute, second = map(int, m.groups()[1:7])
            logged = datetime.datetime(year, month, day, hour, minute, second)
            self.assertLess(abs((datetime.datetime.now() - logged).total_seconds()), 120)
            self.assertEqual(int(m.group(8)), client)
            self.assertEqual(m.group(9), rest)


if __name__ == "__main__":
    unittest.main()
