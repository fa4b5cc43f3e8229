"""Directory listings over the real binary: rows, sizes, escaping and the page's bytes."""

import json
import os
import re
import shutil
import tempfile
import unittest
import urllib.parse

from harness import Server, header
from listing_tree import DIR_LINK, HASH_DIR, SUBDIR, content_of, make_tree

GOLDEN_EMPTY_ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "unit", "data",
                                 "listing_empty_root.html")
ROWS_LINE = re.compile(rb"\n        const rows = (.*)\n")


def rows_of(page):
    """The rows the page's script receives, as (is_dir, size, name) tuples in page order."""
    match = ROWS_LINE.search(page)
    assert match, page
    return [tuple(row) for row in json.loads(match.group(1))]


def quote(path):
    return urllib.parse.quote(path, safe="/")


class Listing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="tandrel-listing-")
        cls.entries = make_tree(cls.root)
        tree = os.path.join(cls.root, "tree")
        # Bytes that are not UTF-8 are legal in Linux names; the page shows them as U+FFFD.
        with open(os.path.join(os.fsencode(tree), b"bad\xff\xfe.txt"), "w") as f:
            f.write("x")
        os.mkdir(os.path.join(cls.root, "empty"))
        os.mkdir(os.path.join(cls.root, "<b>&'\""))
        sizes = os.path.join(cls.root, "sizes")
        os.mkdir(sizes)
        cls.sizes = {0: "0 B", 999: "999 B", 1000: "1.00 KB", 1125: "1.12 KB", 1135: "1.14 KB",
                     1536: "1.54 KB", 999999: "1000.00 KB", 1000000: "1.00 MB",
                     2**32 - 1: "4.29 GB", 2**32 + 1: "4.29 GB", 999999999: "1000.00 MB"}
        for size in cls.sizes:
            with open(os.path.join(sizes, "f%d" % size), "wb") as f:
                f.truncate(size)  # sparse: no disk space needed
        cls.server = Server(root=cls.root).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)
        shutil.rmtree(cls.root, ignore_errors=True)

    def get_listing(self, target):
        status, headers, body = self.server.request(target)
        self.assertEqual(status, 200, target)
        self.assertEqual(header(headers, "content-type"), "text/html; charset=utf-8")
        return body

    def test_rows_list_every_entry_with_its_type_size_and_name(self):
        page = self.get_listing("/tree/")
        expected = {}
        for name, kind in self.entries:
            if kind == "dir":
                expected[name + "/"] = (True, "")
            elif kind == "link":
                # a link to a directory is listed as itself: its size is its target's length
                expected[name] = (False, "%d B" % len(SUBDIR))
            else:
                expected[name] = (False, "%d B" % len(content_of(name).encode()))
        expected["bad\ufffd\ufffd.txt"] = (False, "1 B")
        rows = rows_of(page)
        self.assertEqual({name: (is_dir, size) for is_dir, size, name in rows}, expected)
        self.assertEqual(len(rows), len(expected))
        # The system's order, not sorted.
        system_order = [n + "/" if os.path.isdir(os.path.join(self.root, "tree", n))
                        and not os.path.islink(os.path.join(self.root, "tree", n)) else n
                        for n in os.listdir(os.path.join(self.root, "tree"))]
        system_order = [n.encode("utf-8", "surrogateescape").decode("utf-8", "replace")
                        for n in system_order]
        self.assertEqual([name for _, _, name in rows], system_order)

    def test_names_cannot_leave_the_rows_text(self):
        page = self.get_listing("/tree/")
        rows_text = ROWS_LINE.search(page).group(1)
        for char in (b"<", b">", b"&"):
            self.assertNotIn(char, rows_text)
        for raw in (b"<img", b"<!--", b"&amp;.txt", b"line\nbreak"):
            self.assertNotIn(raw, page)
        self.assertIn(rb'"\u003cimg src=x onerror=alert(1)\u003e.txt"', rows_text)
        self.assertIn(rb'"\u003c!--\u003cscript\u003e.txt"', rows_text)
        self.assertIn(rb'"line\nbreak.txt"', rows_text)
        self.assertIn(rb'"quote\"back\\slash.txt"', rows_text)
        self.assertIn('"caf\u00e9 \u65e5\u672c.txt"'.encode(), rows_text)

    def test_sizes_are_shown_in_powers_of_thousand(self):
        rows = rows_of(self.get_listing("/sizes/"))
        self.assertEqual({name: size for _, size, name in rows},
                         {"f%d" % n: text for n, text in self.sizes.items()})

    def test_empty_serving_directory_page_matches_its_expected_bytes(self):
        with open(GOLDEN_EMPTY_ROOT, "rb") as f:
            golden = f.read()
        with Server() as server:
            status, headers, body = server.request("/")
        self.assertEqual(status, 200)
        self.assertEqual(body, golden)
        self.assertEqual(len(body), 3167)
        self.assertEqual(header(headers, "content-length"), "3167")

    def test_path_is_escaped_in_title_heading_and_zip_link(self):
        cases = [
            ("/empty/", "/empty/", "/*/empty/"),
            ("/empty", "/empty", "/*/empty"),
            ("/tree/%s/" % quote(HASH_DIR), "/tree/a#b/", "/*/tree/a%23b/"),
            ("/%3Cb%3E%26'%22/", "/&lt;b&gt;&amp;&#39;&quot;/", "/*/%3Cb%3E%26%27%22/"),
            ("/tree/%s" % quote(SUBDIR), "/tree/sub dir", "/*/tree/sub%20dir"),
            ("/tree/%s/" % DIR_LINK, "/tree/%s/" % DIR_LINK, "/*/tree/%s/" % DIR_LINK),
        ]
        for target, shown, zip_href in cases:
            with self.subTest(target=target):
                page = self.get_listing(target).decode()
                self.assertIn("<title>Contents of %s</title>" % shown, page)
                self.assertIn("<h1>Contents of %s</h1>" % shown, page)
                self.assertIn('<a href="%s">Download as ZIP from current path</a>' % zip_href, page)

    def test_flag_from_the_query_is_shown_on_the_page(self):
        for query, flag in (("", "false"), ("?show_html=true", "true"),
                            ("?show_html=false", "false"), ("?x=1&show_html=true", "true")):
            with self.subTest(query=query):
                page = self.get_listing("/empty/" + query).decode()
                self.assertIn('<button id="show_html">Show html: %s</button>' % flag, page)
                self.assertIn("\n        let show_html = %s\n" % flag, page)


if __name__ == "__main__":
    unittest.main()
