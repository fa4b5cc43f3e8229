"""Compressed listing pages (--compress) over the real binary: which Accept-Encoding values get
gzip, the compressed page against the plain one (both show_html pages, remembered and read each
time, after a change), vary, HEAD, the answers that are never compressed, and the status line.
Without the flag every answer stays as the other tests hold it."""

import gzip
import os
import shutil
import socket
import tempfile
import unittest

from harness import Server, build_request, free_port, header, read_response
from test_terminal import Terminal, status_of

# (Accept-Encoding fields, each sent as a field of its own; whether the page goes out as gzip).
ACCEPT_CASES = [
    ([], False),
    ([""], False),
    (["gzip"], True),
    (["gzip, deflate, br"], True),
    (["GZip"], True),
    (["x-gzip"], True),
    (["  gzip ; q=0.5 "], True),
    (["br;q=1.0, gzip;Q=0.8, *;q=0.1"], True),
    (["*"], True),
    (["identity;q=0, gzip;q=0.001"], True),
    (["deflate", "gzip"], True),
    (["identity;q=0"], False),
    (["deflate, br"], False),
    (["gzip;q=0"], False),
    (["x-gzip;q=0.000"], False),
    (["*;q=0"], False),
    (["gzip;q=0, *"], False),
    (["gzip;q=0.5, identity"], False),
    (["gzip;q=0.5", "identity;q=0.9"], False),
    (["gzip;q=2"], False),
    (["gzip;level=9"], False),
    (["gzipped"], False),
]


def raw_request(target, method="GET", fields=()):
    """A request with each (name, value) of `fields` as a field of its own, in order."""
    head = [b"%s %s HTTP/1.1" % (method.encode(), target.encode()), b"Host: localhost"]
    head += [("%s: %s" % field).encode() for field in fields]
    return b"\r\n".join(head) + b"\r\n\r\n"


def exchange(port, requests):
    """The answers to `requests` (each (bytes, method)), pipelined on one connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"".join(r for r, _ in requests))
        f = s.makefile("rb")
        return [read_response(f, method) for _, method in requests]


def gzip_fields(value="gzip"):
    return [("Accept-Encoding", value)]


class Compress(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="tandrel-compress-")
        os.makedirs(os.path.join(cls.root, "docs", "real"))
        for i in range(300):
            with open(os.path.join(cls.root, "docs", "file-%03d.txt" % i), "w") as f:
                f.write("x" * i)
        with open(os.path.join(cls.root, "docs", "<b>&.txt"), "w") as f:
            f.write("hostile")
        # Reached through a link, its listing is read each time instead of remembered.
        os.symlink("docs", os.path.join(cls.root, "linked"))
        os.makedirs(os.path.join(cls.root, "site"))
        with open(os.path.join(cls.root, "site", "index.html"), "w") as f:
            f.write("<p>" + "index " * 200 + "</p>")
        with open(os.path.join(cls.root, "page.html"), "w") as f:
            f.write("<p>" + "page " * 200 + "</p>")
        cls.port = free_port()
        cls.server = Server("--compress", cls.port, root=cls.root, port=cls.port).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)
        shutil.rmtree(cls.root, ignore_errors=True)

    def get(self, target, fields=(), method="GET"):
        return exchange(self.port, [(raw_request(target, method, fields), method)])[0]

    def test_accept_encoding_table_pipelined_on_one_connection(self):
        answers = exchange(self.port,
                           [(raw_request("/docs/", fields=[("Accept-Encoding", v) for v in vs]),
                             "GET") for vs, _ in ACCEPT_CASES])
        plain = self.get("/docs/")[2]
        for (values, compressed), (status, headers, body) in zip(ACCEPT_CASES, answers):
            with self.subTest(accept_encoding=values):
                self.assertEqual(status, 200)
                self.assertEqual(header(headers, "vary"), "accept-encoding")
                self.assertEqual(header(headers, "content-length"), str(len(body)))
                if compressed:
                    self.assertEqual(header(headers, "content-encoding"), "gzip")
                    self.assertEqual(gzip.decompress(body), plain)
                    self.assertLess(len(body), len(plain) // 4)
                else:
                    self.assertIsNone(header(headers, "content-encoding"))
                    self.assertEqual(body, plain)

    def test_compressed_page_gunzips_to_exactly_the_plain_page(self):
        # Each listing first read (the link's every time), then remembered; the page shows the
        # path as asked and the flag, so no spelling or flag may get another one's page. One
        # connection, so that every request meets the cache of one worker.
        targets = ["/docs/", "/docs/?show_html=true", "/docs", "/docs?show_html=true", "/docs//",
                   "/docs//?show_html=true", "/linked/", "/linked/?show_html=true",
                   "/docs/real/", "/"]
        asked = [(target, fields) for _ in range(3) for target in targets
                 for fields in (gzip_fields(), [])]
        answers = exchange(self.port, [(raw_request(t, fields=f), "GET") for t, f in asked])
        pages = {}
        for (target, fields), (status, headers, body) in zip(asked, answers):
            with self.subTest(target=target, fields=fields):
                self.assertEqual(status, 200)
                if fields:
                    self.assertEqual(header(headers, "content-encoding"), "gzip")
                    body = gzip.decompress(body)
                else:
                    self.assertIsNone(header(headers, "content-encoding"))
                self.assertIn(b"<title>Contents of %s</title>" % target.split("?")[0].encode(),
                              body)
                self.assertEqual(pages.setdefault(target, body), body)
        self.assertEqual(len(set(pages.values())), len(targets))

    def test_head_gives_the_head_of_get(self):
        for target in ("/docs/", "/linked/?show_html=true"):
            for fields in ([], gzip_fields()):
                with self.subTest(target=target, fields=fields):
                    got, head = exchange(self.port, [(raw_request(target, "GET", fields), "GET"),
                                                     (raw_request(target, "HEAD", fields),
                                                      "HEAD")])
                    strip = lambda hs: [h for h in hs if h[0].lower() != "date"]
                    self.assertEqual((head[0], strip(head[1])), (got[0], strip(got[1])))
                    self.assertEqual(head[2], b"")

    def test_files_and_the_404_are_never_compressed_nor_varied(self):
        with open(os.path.join(self.root, "page.html"), "rb") as f:
            page = f.read()
        with open(os.path.join(self.root, "site", "index.html"), "rb") as f:
            index = f.read()
        for target, status, body in (("/page.html", 200, page),
                                     ("/page.html?show_html=true", 200, page),
                                     ("/site/?show_html=true", 200, index),
                                     ("/site/index.html", 200, index),
                                     ("/missing/", 404, b"404 Not Found"),
                                     ("/docs/missing.txt", 404, b"404 Not Found")):
            with self.subTest(target=target):
                got_status, headers, got = self.get(target, gzip_fields())
                self.assertEqual((got_status, got), (status, body))
                self.assertIsNone(header(headers, "content-encoding"))
                self.assertIsNone(header(headers, "vary"))

    def test_a_listing_that_changes_gives_the_new_page_compressed(self):
        os.makedirs(os.path.join(self.root, "changing"))
        self.addCleanup(shutil.rmtree, os.path.join(self.root, "changing"), True)
        # One connection, so that every request meets the cache of one worker.
        conn = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        self.addCleanup(conn.close)
        reader = conn.makefile("rb")

        def get(target, fields=()):
            conn.sendall(raw_request(target, fields=fields))
            return read_response(reader)
        for step in range(4):
            for show in ("", "?show_html=true"):
                with self.subTest(step=step, show=show):
                    # Twice: the second answer comes from what the first left remembered.
                    for _ in range(2):
                        _, headers, body = get("/changing/" + show, gzip_fields())
                        self.assertEqual(header(headers, "content-encoding"), "gzip")
                        page = gzip.decompress(body)
                        self.assertEqual(page, get("/changing/" + show)[2])
                        for i in range(step):
                            self.assertIn(b"new-%d.txt" % i, page)
                        self.assertNotIn(b"new-%d.txt" % step, page)
            with open(os.path.join(self.root, "changing", "new-%d.txt" % step), "w") as f:
                f.write("new")


class StatusLine(unittest.TestCase):
    def test_the_status_line_counts_the_compressed_bytes(self):
        root = tempfile.mkdtemp(prefix="tandrel-compress-tmux-")
        self.addCleanup(shutil.rmtree, root, True)
        for i in range(2000):
            open(os.path.join(root, "name-of-a-file-%04d.txt" % i), "w").close()
        port = free_port()
        term = Terminal(["--compress", port], root)
        self.addCleanup(term.kill)
        self.assertTrue(term.wait_rows(
            lambda r: any("Listening on" in x for x in r) and status_of(r[-1])), term.rows())
        _, headers, body = exchange(port, [(raw_request("/", fields=gzip_fields() + [
            ("Connection", "close")]), "GET")])[0]
        self.assertEqual(header(headers, "content-encoding"), "gzip")
        plain = len(gzip.decompress(body))
        rates = term.rates_until_idle()
        self.assertTrue(rates, term.rows())
        shown = max(byte_count(r) for r in rates)
        # The page's own length is ten times the compressed one: the rate shows what was sent.
        self.assertLess(abs(shown - len(body)), 10, (rates, len(body), plain))
        self.assertGreater(plain, 5 * len(body))


def byte_count(rate):
    number, unit = rate.split()
    return float(number) * {"B": 1, "KB": 1e3, "MB": 1e6, "GB": 1e9}[unit]


if __name__ == "__main__":
    unittest.main()
