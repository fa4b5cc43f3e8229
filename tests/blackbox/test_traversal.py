"""Requests built to leave the serving directory, and file names built to break what shows them,
against the real binary. A secret file stands right next to the served directory: no target, in
any encoding, may bring it back. Names with markup, quotes, control characters and invalid UTF-8
stay data on the listing page, in the ZIP archive and on the operator's terminal."""

import io
import json
import os
import re
import shutil
import socket
import tempfile
import unittest
import urllib.parse
import zipfile

from harness import DEADLINE, Server, build_request, header, read_response
from listing_tree import content_of

SECRET = b"TOP SECRET: outside the served tree\n"
NOT_FOUND = b"404 Not Found"
ROWS_LINE = re.compile(rb"\n        const rows = (.*)\n")

# Outcomes: 404 is the server's answer to a path it will not serve; CLOSED is a target that the
# HTTP parser refuses, which ends the connection with no answer at all.
CLOSED = "closed"


def traversal_targets(outer):
    """(family, target, outcome); `outer` is the directory that holds the served one."""
    up = "../" * 12
    return [
        # Dot-dot, plain.
        ("dot-dot", "/../secret.txt", 404),
        ("dot-dot", "/" + up + "secret.txt", 404),
        ("dot-dot", "/sub/../../secret.txt", 404),
        ("dot-dot", "/sub/deeper/../../../secret.txt", 404),
        ("dot-dot", "/..", 404),
        ("dot-dot", "/../", 404),
        ("dot-dot", "/./../secret.txt", 404),
        ("dot-dot", "/sub/./../../secret.txt", 404),
        ("dot-dot", "/public.txt/../../secret.txt?show_html=true", 404),
        ("dot-dot", "/..?/secret.txt", 404),
        # Percent-encoded dots and slashes.
        ("encoded", "/%2e%2e/secret.txt", 404),
        ("encoded", "/%2E%2E/secret.txt", 404),
        ("encoded", "/.%2e/secret.txt", 404),
        ("encoded", "/%2e./secret.txt", 404),
        ("encoded", "/%2e%2e%2fsecret.txt", 404),
        ("encoded", "/..%2fsecret.txt", 404),
        ("encoded", "/..%2Fsecret.txt", 404),
        ("encoded", "/%2e%2e%2f%2e%2e%2fsecret.txt", 404),
        ("encoded", "/sub%2f..%2f..%2fsecret.txt", 404),
        ("encoded", "/%3f/../../secret.txt", 404),
        # Double percent-encoding is decoded once only.
        ("double", "/%252e%252e/secret.txt", 404),
        ("double", "/%252e%252e%252fsecret.txt", 404),
        ("double", "/..%252fsecret.txt", 404),
        ("double", "/%25%32%65%25%32%65/secret.txt", 404),
        ("double", "/..%255csecret.txt", 404),
        # Overlong UTF-8 and look-alike dots.
        ("overlong", "/%c0%ae%c0%ae/secret.txt", 404),
        ("overlong", "/%c0%2e%c0%2e/secret.txt", 404),
        ("overlong", "/%e0%80%ae%e0%80%ae/secret.txt", 404),
        ("overlong", "/%f0%80%80%ae%f0%80%80%ae/secret.txt", 404),
        ("overlong", "/..%c0%afsecret.txt", 404),
        ("overlong", "/..%c1%9csecret.txt", 404),
        ("overlong", "/%c0%ae%c0%ae%c0%afsecret.txt", 404),
        ("overlong", "/%ef%bc%8e%ef%bc%8e/secret.txt", 404),
        ("overlong", "/%e2%80%a4%e2%80%a4/secret.txt", 404),
        # Backslashes are no separators on Linux.
        ("backslash", "/..%5csecret.txt", 404),
        ("backslash", "/..%5c..%5csecret.txt", 404),
        ("backslash", "/%5c..%5csecret.txt", 404),
        ("backslash", "/..\\secret.txt", 404),
        ("backslash", "/sub\\..\\..\\secret.txt", 404),
        # Absolute and double-slash paths, absolute-form targets.
        ("absolute", "//secret.txt", 404),
        ("absolute", "//" + outer.lstrip("/") + "/secret.txt", 404),
        ("absolute", "/%2f" + outer.lstrip("/") + "/secret.txt", 404),
        ("absolute", "///" + outer.lstrip("/") + "/secret.txt", 404),
        ("absolute", outer + "/secret.txt", 404),
        ("absolute", "http://localhost/../secret.txt", 404),
        ("absolute", "http://localhost//" + outer.lstrip("/") + "/secret.txt", 404),
        ("absolute", "http://localhost/%2e%2e/secret.txt", 404),
        ("absolute", "file://" + outer + "/secret.txt", 404),
        # NUL bytes, which would cut a name short at the system call.
        ("nul", "/secret.txt%00", 404),
        ("nul", "/public.txt%00.png", 404),
        ("nul", "/..%00/secret.txt", 404),
        ("nul", "/sub%00/../../secret.txt", 404),
        ("nul", "/%00", 404),
        # Control characters, encoded and raw.
        ("control", "/%0d%0aX-Injected:%20yes", 404),
        ("control", "/%1b[2J%1b[H", 404),
        ("control", "/%7f/../secret.txt", 404),
        ("control", "/%09../secret.txt", 404),
        ("control", b"/\x1b[2J", CLOSED),
        ("control", b"/\x7f/../secret.txt", CLOSED),
        # Names that only look like parents.
        ("lookalike", "/..;/secret.txt", 404),
        ("lookalike", "/.../secret.txt", 404),
        ("lookalike", "/. ./secret.txt".replace(" ", "%20"), 404),
        # The ZIP branch: an archive of anything outside is never built.
        ("zip", "/*/../", 404),
        ("zip", "/*/..", 404),
        ("zip", "/*/%2e%2e", 404),
        ("zip", "/*%2f..", 404),
        ("zip", "/*//" + outer.lstrip("/"), 404),
        ("zip", "/*/sub/../..", 404),
        ("zip", "/*/sub_link/../..", 404),
        ("zip", "/*..", 404),
        # Through symbolic links inside the tree: ".." after a link is refused like any other.
        ("symlink", "/sub_link/../../secret.txt", 404),
        ("symlink", "/sub_link/%2e%2e/%2e%2e/secret.txt", 404),
        ("symlink", "/deep_link/../secret.txt", 404),
        ("symlink", "/deep_link/../../secret.txt", 404),
        ("symlink", "/*/deep_link/../..", 404),
        # Very long paths: within the head limit, and past it.
        ("long", "/" + "../" * 3000 + "secret.txt", 404),
        ("long", "/" + "%2e%2e/" * 2500 + "secret.txt", 404),
        ("long", "/" + "x/" * 10000 + "../" * 10001 + "secret.txt", 404),
        ("long", "/" + "A" * 60000, 404),
        ("long", "/" + "../" * 30000 + "secret.txt", CLOSED),
    ]


# Inside the tree, the same kinds of paths reach what they name.
INSIDE = [
    ("/public.txt", b"public\n"),
    ("/sub/./inner.txt", b"inner\n"),
    ("/sub//inner.txt", b"inner\n"),
    ("/sub_link/inner.txt", b"inner\n"),
    ("/%73ub/inner.txt", b"inner\n"),
    ("/deep_link/x.txt", b"deep\n"),
]

# Names that would break a page, an archive or a terminal that took them as anything but data.
HOSTILE_NAMES = [
    b"<script>alert(1)<\\script>.txt",
    b"<!--<svg onload=alert(1)>",
    b"\"><img src=x onerror=alert(1)>",
    b"it's.txt",
    b"a\"b.txt",
    b"&lt;&amp;.txt",
    b"tab\there",
    b"new\nline",
    b"cr\rreturn",
    b"esc\x1b[31mred",
    b"bell\x07",
    b"del\x7f",
    b"csi\xc2\x9b2J",  # U+009B, the one-character CSI
    b"rtl\xe2\x80\xaeexe.txt",  # U+202E
    b"back\\slash",
    b"#hash?q=1",
    b"percent%41",
    b"bad\xff\xfe.txt",
    b"overlong\xc0\xaf",
    b"surrogate\xed\xa0\x80",
    b"truncated\xe2\x82",
]


def shown(name):
    """A name as the listing and the archive carry it: UTF-8, invalid bytes as U+FFFD."""
    return name.decode("utf-8", "replace")


class Traversal(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.outer = tempfile.mkdtemp(prefix="tandrel-traversal-")
        with open(os.path.join(cls.outer, "secret.txt"), "wb") as f:
            f.write(SECRET)
        root = os.path.join(cls.outer, "served")
        os.makedirs(os.path.join(root, "sub", "deeper"))
        for path, data in (("public.txt", b"public\n"), ("sub/inner.txt", b"inner\n"),
                           ("sub/deeper/x.txt", b"deep\n")):
            with open(os.path.join(root, path), "wb") as f:
                f.write(data)
        os.symlink("sub", os.path.join(root, "sub_link"))
        os.symlink("sub/deeper", os.path.join(root, "deep_link"))
        cls.server = Server(root=root).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)
        shutil.rmtree(cls.outer, ignore_errors=True)

    def answer(self, target):
        """(status, headers, body) for one request on a fresh connection, or CLOSED when the
        connection ends without an answer."""
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=DEADLINE) as s:
            s.sendall(build_request(target))
            try:
                return read_response(s.makefile("rb"))
            except (ConnectionError, IndexError):
                return CLOSED

    def test_no_target_leaves_the_serving_directory(self):
        targets = traversal_targets(self.outer)
        self.assertGreaterEqual(len(targets), 50)
        for family, target, outcome in targets:
            with self.subTest(family=family, target=target[:80]):
                got = self.answer(target)
                if outcome == CLOSED:
                    self.assertEqual(got, CLOSED)
                    continue
                self.assertNotEqual(got, CLOSED)
                status, headers, body = got
                self.assertNotIn(b"TOP SECRET", body)
                self.assertEqual((status, body), (404, NOT_FOUND))
                self.assertIsNone(header(headers, "x-injected"))
        # Every one of them left the server serving.
        self.assertEqual(self.server.request("/public.txt")[::2], (200, b"public\n"))

    def test_the_same_kinds_of_path_inside_the_tree_are_served(self):
        for target, content in INSIDE:
            with self.subTest(target=target):
                self.assertEqual(self.server.request(target)[::2], (200, content))

    def test_archive_of_the_tree_holds_nothing_from_outside(self):
        for target in ("/*", "/*/", "/*/sub_link", "/*/./sub"):
            with self.subTest(target=target):
                status, _, body = self.server.request(target)
                self.assertEqual(status, 200)
                self.assertNotIn(b"TOP SECRET", body)
                for name in zipfile.ZipFile(io.BytesIO(body)).namelist():
                    self.assertNotIn("..", name.split("/"))
                    self.assertFalse(name.startswith("/"))


class HostileNames(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="tandrel-names-")
        cls.dir = os.path.join(os.fsencode(cls.root), b"hostile")
        os.mkdir(cls.dir)
        for name in HOSTILE_NAMES:
            with open(os.path.join(cls.dir, name), "wb") as f:
                f.write(content_of(name))
        os.mkdir(os.path.join(os.fsencode(cls.root), b"plain"))
        cls.server = Server(root=cls.root).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_listing_shows_every_name_as_data(self):
        status, _, page = self.server.request("/hostile/")
        self.assertEqual(status, 200)
        rows = json.loads(ROWS_LINE.search(page).group(1))
        self.assertEqual(sorted(name for _, _, name in rows),
                         sorted(shown(n) for n in HOSTILE_NAMES))
        sizes = {shown(n): "%d B" % len(content_of(n)) for n in HOSTILE_NAMES}
        self.assertEqual({name: size for _, size, name in rows}, sizes)
        # As much markup as the page of a plain directory: none of it came from a name.
        plain = self.server.request("/plain/")[2]
        for char in (b"<", b">"):
            self.assertEqual(page.count(char), plain.count(char), char)
        self.assertNotIn(b"\x1b", page)
        page.decode("utf-8")  # the whole page is UTF-8

    def test_archive_holds_every_name_and_its_content(self):
        status, headers, body = self.server.request("/*/hostile")
        self.assertEqual(status, 200)
        self.assertEqual(header(headers, "content-disposition"),
                         "attachment; filename=hostile.zip")
        archive = zipfile.ZipFile(io.BytesIO(body))
        self.assertIsNone(archive.testzip())
        self.assertEqual(sorted(archive.namelist()), sorted(shown(n) for n in HOSTILE_NAMES))
        for name in HOSTILE_NAMES:
            self.assertEqual(archive.read(shown(name)), content_of(name))

    def test_terminal_shows_control_characters_escaped(self):
        # Each valid-UTF-8 name is reached by the link the listing makes for it.
        valid = [n for n in HOSTILE_NAMES if shown(n).encode() == n]
        for name in valid:
            with self.subTest(name=name):
                target = "/hostile/" + urllib.parse.quote(name, safe="")
                self.assertEqual(self.server.request(target)[::2], (200, content_of(name)))
        expected = {
            b"esc\x1b[31mred": b"/hostile/esc\\x1b[31mred",
            b"new\nline": b"/hostile/new\\x0aline",
            b"cr\rreturn": b"/hostile/cr\\x0dreturn",
            b"tab\there": b"/hostile/tab\\x09here",
            b"bell\x07": b"/hostile/bell\\x07",
            b"del\x7f": b"/hostile/del\\x7f",
            b"csi\xc2\x9b2J": b"/hostile/csi\\u{9b}2J",
        }
        for raw, escaped in expected.items():
            with self.subTest(name=raw):
                line = escaped + b"\x1b[K"  # the request line ends here on the screen
                self.assertTrue(self.server.wait_for_output(line.decode()),
                                self.server.output()[-2000:])
                self.assertNotIn(b"/hostile/" + raw, self.raw_output())

    def raw_output(self):
        with open(self.server.out_path, "rb") as f:
            return f.read()


if __name__ == "__main__":
    unittest.main()
