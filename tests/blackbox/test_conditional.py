"""Conditional requests (--ranges) over the real binary: If-None-Match and If-Modified-Since on a
file, in the order of RFC 9110 13.2.2, pipelined on one connection; the 304's head; the log line;
a listing's tag after each kind of change; the 404; the ZIP archive's 304; and without the flag,
every answer as if the request had no condition."""

import email.utils
import os
import shutil
import socket
import tempfile
import time
import unittest

from harness import (Server, build_request, free_port, header, log_lines_when, log_server,
                     read_response)
from test_ranges import raw_exchange, with_headers

# Well in the past, so that the file's date is a strong validator.
MODIFIED = 1700000000
SIZE = 1000


def imf_date(t):
    return email.utils.formatdate(t, usegmt=True)


def rfc850_date(t):
    return time.strftime("%A, %d-%b-%y %H:%M:%S GMT", time.gmtime(t))


def asctime_date(t):
    tm = time.gmtime(t)
    return time.strftime("%a %b ", tm) + "%2d" % tm.tm_mday + time.strftime(" %H:%M:%S %Y", tm)


def raw_request(target, fields, method="GET"):
    """A request with `fields` as (name, value) pairs, a name given more than once if asked."""
    head = ["%s %s HTTP/1.1" % (method, target), "Host: localhost"]
    head += ["%s: %s" % field for field in fields]
    return ("\r\n".join(head) + "\r\n\r\n").encode()


def pipelined(port, requests):
    """The answers to `requests`, sent at once on one connection, as (status, headers, body), with
    the method of each to read it by; the last asks to close the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        data = b"".join(raw_request(target, fields, method) for method, target, fields in requests)
        s.sendall(data + raw_request("/blob", [("Connection", "close")]))
        f = s.makefile("rb")
        answers = [read_response(f, method) for method, _, _ in requests]
        last_status, _, _ = read_response(f)
        return answers, last_status, f.read()


def make_tree(root):
    with open(os.path.join(root, "blob"), "wb") as f:
        f.write(os.urandom(SIZE))
    os.utime(os.path.join(root, "blob"), (MODIFIED, MODIFIED))
    for name in ("d", "twin"):
        os.makedirs(os.path.join(root, name))
        with open(os.path.join(root, name, "a.txt"), "w") as f:
            f.write("a")
        os.utime(os.path.join(root, name, "a.txt"), (MODIFIED, MODIFIED))


class Conditional(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="tandrel-conditional-")
        make_tree(cls.root)
        port = free_port()
        cls.server = Server("--ranges", port, root=cls.root, port=port).__enter__()
        _, headers, _ = cls.server.request("/blob")
        cls.etag = header(headers, "etag")

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)
        shutil.rmtree(cls.root, ignore_errors=True)

    def tag_of(self, target):
        status, headers, _ = self.server.request(target)
        self.assertEqual(status, 200)
        return header(headers, "etag")

    def test_conditions_are_judged_in_their_order_before_a_range(self):
        tag = self.etag
        weak = "W/" + tag
        # (method, fields, status): the tag is the one the file has now, its date MODIFIED.
        cases = [
            ("GET", [("If-None-Match", tag)], 304),
            ("GET", [("If-None-Match", weak)], 304),
            ("GET", [("If-None-Match", "*")], 304),
            ("GET", [("If-None-Match", '"x", ' + tag)], 304),
            ("GET", [("If-None-Match", '"x",' + weak + ',"y"')], 304),
            ("GET", [("If-None-Match", ' , ,' + tag + ' ,')], 304),
            ("GET", [("If-None-Match", '"x"'), ("If-None-Match", tag)], 304),
            ("GET", [("If-None-Match", '"x", "y"')], 200),
            ("GET", [("If-None-Match", '"a,' + tag[1:])], 200),
            ("GET", [("If-None-Match", tag[1:-1])], 200),
            ("GET", [("If-None-Match", "")], 200),
            ("GET", [("If-None-Match", "junk, " + tag)], 200),
            ("GET", [("If-Modified-Since", imf_date(MODIFIED))], 304),
            ("GET", [("If-Modified-Since", imf_date(MODIFIED + 3600))], 304),
            ("GET", [("If-Modified-Since", imf_date(MODIFIED - 1))], 200),
            ("GET", [("If-Modified-Since", rfc850_date(MODIFIED))], 304),
            ("GET", [("If-Modified-Since", rfc850_date(MODIFIED - 1))], 200),
            ("GET", [("If-Modified-Since", asctime_date(MODIFIED))], 304),
            ("GET", [("If-Modified-Since", asctime_date(MODIFIED - 1))], 200),
            ("GET", [("If-Modified-Since", "yesterday")], 200),
            ("GET", [("If-Modified-Since", imf_date(MODIFIED).lower())], 200),
            ("GET", [("If-Modified-Since", "Tue, 31 Feb 2099 00:00:00 GMT")], 200),
            ("GET", [("If-Modified-Since", imf_date(MODIFIED)),
                     ("If-Modified-Since", imf_date(MODIFIED))], 200),
            # If-None-Match decides alone: a date the file is not newer than does not make another
            # tag current, nor does an older date make the current tag stale.
            ("GET", [("If-None-Match", '"x"'), ("If-Modified-Since", imf_date(MODIFIED))], 200),
            ("GET", [("If-None-Match", tag), ("If-Modified-Since", imf_date(MODIFIED - 9))], 304),
            ("GET", [("If-None-Match", tag), ("Range", "bytes=0-9")], 304),
            ("GET", [("If-Modified-Since", imf_date(MODIFIED)), ("Range", "bytes=0-9")], 304),
            ("GET", [("If-None-Match", '"x"'), ("Range", "bytes=0-9")], 206),
            ("GET", [("If-Modified-Since", imf_date(MODIFIED - 1)), ("Range", "bytes=0-9")], 206),
            ("GET", [("If-None-Match", tag), ("Range", "bytes=5000-")], 304),
            ("HEAD", [("If-None-Match", tag)], 304),
            ("HEAD", [("If-Modified-Since", imf_date(MODIFIED))], 304),
            ("HEAD", [("If-None-Match", '"x"')], 200),
            # Other methods are answered as GET is, whatever they hold.
            ("POST", [("If-None-Match", tag)], 200),
            ("DELETE", [("If-Modified-Since", imf_date(MODIFIED))], 200),
        ]
        answers, last_status, rest = pipelined(
            self.server.port, [(method, "/blob", fields) for method, fields, _ in cases])
        # The connection went on behind every 304, and nothing followed the last answer.
        self.assertEqual((last_status, rest), (200, b""))
        for (method, fields, status), (got, headers, body) in zip(cases, answers):
            with self.subTest(method=method, fields=fields):
                self.assertEqual(got, status)
                self.assertEqual(header(headers, "etag"), tag)
                self.assertEqual(header(headers, "last-modified"), imf_date(MODIFIED))
                self.assertEqual(header(headers, "cache-control"), "no-cache")
                if status == 304:
                    self.assertIsNone(header(headers, "content-length"))
                    self.assertIsNone(header(headers, "transfer-encoding"))
                    self.assertIsNone(header(headers, "content-range"))
                elif method in ("GET", "POST", "DELETE"):
                    self.assertEqual(len(body), 10 if status == 206 else SIZE)

    def test_a_304_is_logged_once_answered(self):
        root = tempfile.mkdtemp(prefix="tandrel-conditional-log-")
        self.addCleanup(shutil.rmtree, root, True)
        make_tree(root)
        log = os.path.join(root, "requests.log")
        with log_server(log, "--ranges", root=root) as server:
            tag = header(server.request("/blob")[1], "etag")
            server.request("/blob", headers={"If-None-Match": tag})
            server.request("/blob", headers={"If-Modified-Since": imf_date(MODIFIED - 1)})
            server.request("/d/", headers={"If-None-Match": "*"})
            server.request("/missing", headers={"If-None-Match": "*"})
            server.request("/end-of-log-test")
            lines = log_lines_when(log, lambda ls: any("/end-of-log-test" in l for l in ls))
        tails = [l.split(" --> ", 2)[2] for l in lines if "--> GET " in l]
        self.assertEqual(tails, ["GET /blob", "GET /blob --> 304", "GET /blob --> 200",
                                 "GET /d/ --> 304", "GET /missing --> 404",
                                 "GET /end-of-log-test"])

    def test_a_listing_tag_follows_every_change_of_its_page(self):
        d = os.path.join(self.root, "d")
        tags = {}

        def look(change):
            # Asked on several connections, which go to different workers with caches of their
            # own: each has the tag the page's bytes make.
            seen = {self.tag_of("/d/") for _ in range(6)}
            self.assertEqual(len(seen), 1, change)
            tag = seen.pop()
            self.assertNotIn(tag, tags.values(), "%s gives the tag of %s" % (change, tags))
            tags[change] = tag
            status, headers, body = self.server.request("/d/", headers={"If-None-Match": tag})
            self.assertEqual((status, body), (304, b""), change)
            self.assertEqual(header(headers, "etag"), tag)
            self.assertEqual(header(headers, "cache-control"), "no-cache")
            self.assertIsNone(header(headers, "content-length"))

        look("start")
        with open(os.path.join(d, "b.txt"), "w") as f:
            f.write("b")
        look("added")
        os.rename(os.path.join(d, "b.txt"), os.path.join(d, "c.txt"))
        look("renamed")
        with open(os.path.join(d, "c.txt"), "a") as f:
            f.write("more")
        look("grown")
        os.remove(os.path.join(d, "c.txt"))
        # The rows are those of the start again, and so is the page.
        self.assertEqual(self.tag_of("/d/"), tags["start"])
        # A listing shows no dates: a file's new time leaves the page, and its tag, as they were.
        os.utime(os.path.join(d, "a.txt"), (MODIFIED + 60, MODIFIED + 60))
        self.assertEqual(self.tag_of("/d/"), tags["start"])
        # The page shows its path and the show-html flag: another directory with the same rows,
        # and the other flag, make other pages.
        for target in ("/twin/", "/d/?show_html=true"):
            tag = self.tag_of(target)
            self.assertNotIn(tag, tags.values(), target)
            tags[target] = tag
        status, _, body = self.server.request("/d/", headers={"If-None-Match": tags["grown"]})
        self.assertEqual(status, 200)
        self.assertIn(b"a.txt", body)

    def test_a_404_is_never_a_304(self):
        os.makedirs(os.path.join(self.root, "site", "index.html"), exist_ok=True)
        for fields in ({"If-None-Match": "*"},
                       {"If-Modified-Since": imf_date(time.time() + 86400)}):
            # What makes a 304 of a file makes none of nothing.
            self.assertEqual(self.server.request("/blob", headers=fields)[0], 304)
            for target in ("/missing", "/site/?show_html=true", "/blob/x", "/%FF"):
                with self.subTest(target=target, fields=fields):
                    status, headers, _ = self.server.request(target, headers=fields)
                    self.assertEqual(status, 404)
                    self.assertIsNone(header(headers, "etag"))

    def test_the_archive_is_answered_304_by_its_tag(self):
        status, headers, body = self.server.request("/*/twin")
        self.assertEqual(status, 200)
        tag = header(headers, "etag")
        self.assertEqual(header(headers, "cache-control"), "no-cache")
        for fields, expected in (({"If-None-Match": tag}, 304),
                                 ({"If-None-Match": "W/" + tag}, 304),
                                 ({"If-None-Match": "*", "Range": "bytes=0-3"}, 304),
                                 ({"If-None-Match": '"x"', "Range": "bytes=0-3"}, 206),
                                 # An archive has no date to be compared with.
                                 ({"If-Modified-Since": imf_date(time.time() + 86400)}, 200)):
            with self.subTest(fields=fields):
                got, got_headers, got_body = self.server.request("/*/twin", headers=fields)
                self.assertEqual(got, expected)
                self.assertEqual(header(got_headers, "etag"), tag)
                self.assertEqual(header(got_headers, "cache-control"), "no-cache")
                if expected == 304:
                    self.assertEqual(got_body, b"")
                    self.assertIsNone(header(got_headers, "content-length"))
                    self.assertIsNone(header(got_headers, "content-disposition"))
                else:
                    self.assertEqual(got_body, body if expected == 200 else body[:4])
        # The connection goes on after a 304 of the archive.
        answers, last_status, _ = pipelined(self.server.port,
                                            [("GET", "/*/twin", [("If-None-Match", tag)])] * 3)
        self.assertEqual([a[0] for a in answers] + [last_status], [304, 304, 304, 200])


class WithoutTheFlag(unittest.TestCase):
    def test_conditions_are_answered_only_with_the_flag(self):
        root = tempfile.mkdtemp(prefix="tandrel-noconditional-")
        self.addCleanup(shutil.rmtree, root, True)
        make_tree(root)
        asked = [{"If-None-Match": "*"}, {"If-Modified-Since": imf_date(time.time() + 86400)}]
        targets = ("/blob", "/d/", "/*/d", "/missing")
        flagged_port = free_port()
        with Server("--ranges", flagged_port, root=root, port=flagged_port) as flagged:
            # The archive and the listing have no date: only their tag is asked about.
            self.assertEqual([flagged.request(target, headers=fields)[0]
                              for target in targets for fields in asked],
                             [304, 304, 304, 200, 304, 200, 404, 404])
        with Server(root=root) as server:
            _, headers, _ = server.request("/d/")
            self.assertIsNone(header(headers, "cache-control"))
            for target in targets:
                plain = raw_exchange(server.port, with_headers(target, {}))
                for fields in asked:
                    with self.subTest(target=target, fields=fields):
                        self.assertEqual(raw_exchange(server.port, with_headers(target, fields)),
                                         plain)


class ConditionalCompressed(unittest.TestCase):
    """With --compress beside --ranges, the compressed page of a listing is another
    representation of it, with a tag of its own, and its 304 says that the answer varies."""

    def test_each_encoding_of_a_listing_has_its_own_tag(self):
        root = tempfile.mkdtemp(prefix="tandrel-conditional-gzip-")
        self.addCleanup(shutil.rmtree, root, True)
        make_tree(root)
        port = free_port()
        gzip = ("Accept-Encoding", "gzip")
        with Server("--ranges", "--compress", port, root=root, port=port):
            (packed, plain), _, _ = pipelined(port, [("GET", "/d/", [gzip]), ("GET", "/d/", [])])
            self.assertEqual((packed[0], header(packed[1], "content-encoding")), (200, "gzip"))
            self.assertEqual((plain[0], header(plain[1], "content-encoding")), (200, None))
            packed_tag, plain_tag = header(packed[1], "etag"), header(plain[1], "etag")
            self.assertNotEqual(packed_tag, plain_tag)
            asked = [
                ("GET", "/d/", [gzip, ("If-None-Match", packed_tag)]),
                ("HEAD", "/d/", [gzip, ("If-None-Match", packed_tag)]),
                ("GET", "/d/", [("If-None-Match", plain_tag)]),
                ("GET", "/d/", [gzip, ("If-None-Match", plain_tag)]),
                ("GET", "/d/", [("If-None-Match", packed_tag)]),
            ]
            answers, _, _ = pipelined(port, asked)
            for status, headers, body in answers[:3]:
                self.assertEqual((status, body), (304, b""))
                self.assertEqual(header(headers, "vary"), "accept-encoding")
            self.assertEqual(header(answers[0][1], "etag"), packed_tag)
            self.assertEqual(header(answers[2][1], "etag"), plain_tag)
            # A tag of the other encoding names another copy: the page comes whole, in the
            # encoding the request takes, with its own tag.
            for (status, headers, body), (tag, encoding) in zip(
                    answers[3:], [(packed_tag, "gzip"), (plain_tag, None)]):
                self.assertEqual(status, 200)
                self.assertEqual(header(headers, "content-encoding"), encoding)
                self.assertEqual(header(headers, "etag"), tag)
                self.assertEqual(header(headers, "vary"), "accept-encoding")

if __name__ == "__main__":
    unittest.main()
