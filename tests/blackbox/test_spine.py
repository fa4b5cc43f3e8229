"""Start-up, the command line, listeners and connections, seen from outside."""

import os
import socket
import struct
import subprocess
import tempfile
import time
import unittest

from harness import (BIN, Server, build_request, free_port, header, on_worker_cpus, read_response,
                     wait_until)

MISSING = "/no-such-entry"


def run(*args, cwd=None, timeout=10):
    return subprocess.run([BIN] + list(args), cwd=cwd or tempfile.gettempdir(),
                          capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL,
                          preexec_fn=on_worker_cpus)


class CommandLine(unittest.TestCase):
    def test_help_and_version_exit_0(self):
        r = run("--help")
        self.assertEqual(r.returncode, 0)
        out = r.stdout.decode()
        for text in ("Assigns single or multple ports to the http server",
                     "The browser will show the content of the requested file instead of downloading it",
                     "Uses only localhost instead of both your localhost and the local network IP addresses",
                     "Logs all requests to a file", "--spa", "--log-file", "80",
                     "Answers byte-range and conditional requests, for resumable downloads, "
                     "media seeking and revalidation",
                     "--ranges",
                     "Sends directory listings gzip-compressed to clients that accept it",
                     "--compress"):
            self.assertIn(text, out)
        for flag in ("-V", "--version"):
            r = run(flag)
            self.assertEqual(r.returncode, 0)
            self.assertIn("tandrel 1.0", r.stdout.decode())

    def test_rejected_command_lines_exit_2_with_usage_on_stderr(self):
        for args in (["--log-file"], ["--html=yes"], ["--local=1"], ["--ranges=true"],
                     ["--compress=1"], ["--bogus"],
                     ["-x"], [b"\xff".decode("utf-8", "surrogateescape")]):
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, 2)
                self.assertIn("Usage:", r.stderr.decode())

    def test_invalid_ports_are_reported_in_order_and_skipped(self):
        port = free_port()
        with Server("65536", "abc", " 1", "", "+%d" % port, port=port) as s:
            self.assertTrue(s.wait_for_output("Listening on http://localhost:%d and http://0.0.0.0:%d"
                                              % (port, port)))
            out = s.output()
            messages = ["-> [ports] Ignoring port `%s`, valid ports: 0 - 65535" % v
                        for v in ("65536", "abc", " 1", "")]
            positions = [out.find(m) for m in messages]
            self.assertNotIn(-1, positions, out)
            self.assertEqual(positions, sorted(positions))
            self.assertEqual(out.count("Listening on"), 1)

    def test_repeated_and_zero_padded_ports_are_one_port(self):
        port = free_port()
        with Server(str(port), "0%d" % port, str(port), port=port) as s:
            self.assertTrue(s.wait_for_output("Listening on"))
            time.sleep(0.2)
            self.assertEqual(s.output().count("Listening on"), 1)

    def test_missing_spa_file_is_reported_and_ends_with_status_1(self):
        with tempfile.TemporaryDirectory() as root:
            r = run("--spa", "app.html", str(free_port()), cwd=root)
            self.assertEqual(r.returncode, 1)
            self.assertIn("[--spa] File ./app.html does not exist in the current dir",
                          r.stdout.decode())

    def test_spa_file_present_is_announced(self):
        root = tempfile.mkdtemp()
        with open(os.path.join(root, "index.html"), "w") as f:
            f.write("<p>app</p>")
        port = free_port()
        with Server("%d" % port, "--spa", root=root, port=port) as s:
            self.assertTrue(s.wait_for_output("SPA file set to: ./index.html"))


class Binding(unittest.TestCase):
    def test_busy_port_beside_a_free_one(self):
        busy = socket.socket()
        busy.bind(("0.0.0.0", 0))
        busy.listen()
        busy_port = busy.getsockname()[1]
        port = free_port()
        try:
            with Server(str(busy_port), str(port), port=port) as s:
                self.assertTrue(s.wait_for_output("Listening on http://localhost:%d" % port))
                # The ports are bound in the order of their numbers: the busy one may come second.
                self.assertTrue(s.wait_for_output("TcpListener bind error: Address already in use"))
                self.assertEqual(s.request(MISSING)[0], 404)
        finally:
            busy.close()

    def test_no_port_bound_prints_why_and_exits_1(self):
        busy = socket.socket()
        busy.bind(("0.0.0.0", 0))
        busy.listen()
        try:
            r = run(str(busy.getsockname()[1]))
            self.assertEqual(r.returncode, 1)
            self.assertIn("TcpListener bind error: Address already in use", r.stdout.decode())
        finally:
            busy.close()

    def test_local_listens_on_loopback_only(self):
        port = free_port()
        with Server("--local", str(port), port=port) as s:
            self.assertTrue(s.wait_for_output("Listening on http://localhost:%d" % port))
            self.assertNotIn("0.0.0.0", s.output())


class Connections(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)

    def test_pipelined_requests_are_answered_in_order_on_one_connection(self):
        with self.server.connect() as s:
            s.sendall(b"".join(build_request("/missing-%d" % i) for i in range(3)))
            f = s.makefile("rb")
            for _ in range(3):
                status, headers, body = read_response(f)
                self.assertEqual((status, body), (404, b"404 Not Found"))
            s.sendall(build_request(MISSING))
            self.assertEqual(read_response(f)[0], 404)

    def test_headers_are_lower_case_with_a_date(self):
        status, headers, body = self.server.request(MISSING)
        self.assertEqual(status, 404)
        for name, _ in headers:
            self.assertEqual(name, name.lower())
        self.assertRegex(header(headers, "date"), r"^\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT$")
        self.assertEqual(header(headers, "server"), "Tandrel")
        self.assertEqual(header(headers, "content-length"), "13")

    def test_head_has_the_headers_and_no_body(self):
        with self.server.connect() as s:
            s.sendall(build_request(MISSING, "HEAD") + build_request(MISSING))
            f = s.makefile("rb")
            status, headers, _ = read_response(f, "HEAD")
            self.assertEqual((status, header(headers, "content-length")), (404, "13"))
            status, _, body = read_response(f)
            self.assertEqual((status, body), (404, b"404 Not Found"))

    def test_http10_closes_after_the_answer(self):
        with self.server.connect() as s:
            s.sendall(build_request(MISSING, version="HTTP/1.0"))
            f = s.makefile("rb")
            status, headers, body = read_response(f)
            self.assertEqual(header(headers, "connection"), "close")
            self.assertEqual(f.read(), b"")

    def test_large_upload_is_discarded_and_the_connection_goes_on(self):
        size = 1 << 30
        before = self.server.rss_kib()
        with self.server.connect() as s:
            s.sendall(b"POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % size)
            chunk = b"x" * (1 << 20)
            for _ in range(size // len(chunk)):
                s.sendall(chunk)
            s.sendall(build_request(MISSING))
            f = s.makefile("rb")
            self.assertEqual(read_response(f)[0], 404)
            self.assertEqual(read_response(f)[0], 404)
        self.assertLess(self.server.rss_kib() - before, 16 * 1024)

    def test_body_of_unknown_length_closes_instead_of_becoming_a_request(self):
        smuggled = b"GET /secret.txt HTTP/1.1\r\nHost: x\r\n\r\n"
        cases = [
            ("HTTP/1.1", [("Transfer-Encoding", "chunked, gzip")]),
            ("HTTP/1.1", [("Transfer-Encoding", "gzip")]),
            ("HTTP/1.1", [("Transfer-Encoding", "identity")]),
            ("HTTP/1.1", [("Transfer-Encoding", "gzip"), ("Content-Length", "0")]),
            ("HTTP/1.1", [("Content-Length", "0"), ("Transfer-Encoding", "chunked")]),
            ("HTTP/1.0", [("Transfer-Encoding", "chunked")]),
        ]
        for version, fields in cases:
            with self.subTest(version=version, fields=fields), self.server.connect() as s:
                head = b"POST /missing %s\r\nHost: x\r\n" % version.encode()
                head += b"".join(b"%s: %s\r\n" % (n.encode(), v.encode()) for n, v in fields)
                s.sendall(head + b"\r\n" + smuggled)
                self.assertEqual(s.makefile("rb").read(), b"")

    def test_chunked_last_is_read_as_the_body(self):
        with self.server.connect() as s:
            s.sendall(b"POST /missing HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked"
                      b"\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + build_request(MISSING))
            f = s.makefile("rb")
            self.assertEqual(read_response(f)[0], 404)
            self.assertEqual(read_response(f)[0], 404)
            s.shutdown(socket.SHUT_WR)
            self.assertEqual(f.read(), b"")

    def test_trailer_fields_of_any_length_are_read_and_dropped(self):
        for size in (10, 70_000, 300_000):
            with self.subTest(size=size), self.server.connect() as s:
                s.sendall(b"POST /missing HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                          b"5\r\nhello\r\n0\r\nX-Trailer: " + b"a" * size + b"\r\n\r\n"
                          + build_request(MISSING))
                f = s.makefile("rb")
                self.assertEqual(read_response(f)[0], 404)
                self.assertEqual(read_response(f)[0], 404)
        self.assertEqual(self.server.request(MISSING)[0], 404)

    def test_expect_100_continue_is_answered_before_the_body(self):
        with self.server.connect() as s:
            s.sendall(b"PUT /missing HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                      b"Expect: 100-continue\r\n\r\n")
            f = s.makefile("rb")
            self.assertEqual(f.readline(), b"HTTP/1.1 100 Continue\r\n")
            self.assertEqual(f.readline(), b"\r\n")
            s.sendall(b"hello" + build_request(MISSING))
            self.assertEqual(read_response(f)[0], 404)
            self.assertEqual(read_response(f)[0], 404)
        # Without a body to wait for, or from an HTTP/1.0 client, there is no interim answer.
        for version, length in (("HTTP/1.1", 0), ("HTTP/1.0", 5)):
            with self.subTest(version=version), self.server.connect() as s:
                s.sendall(b"PUT /missing %s\r\nHost: x\r\nContent-Length: %d\r\n"
                          b"Expect: 100-continue\r\n\r\n%s"
                          % (version.encode(), length, b"x" * length))
                self.assertEqual(read_response(s.makefile("rb"))[0], 404)

    def test_requests_that_break_the_host_and_target_rules_get_400_and_a_close(self):
        # Each request, then another behind it: a 400 closes before that one, any other answer
        # leaves the connection to it.
        cases = [
            (b"GET /missing HTTP/1.1\r\n\r\n", 400),
            (b"GET /missing HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400),
            (b"GET /missing HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400),
            (b"GET /missing HTTP/1.1\r\nHost: a b\r\n\r\n", 400),
            (b"GET /missing HTTP/1.1\r\nHost: a/b\r\n\r\n", 400),
            (b"GET http://localhost/missing HTTP/1.1\r\n\r\n", 400),
            (b"GET * HTTP/1.1\r\nHost: a\r\n\r\n", 400),
            (b"HEAD * HTTP/1.1\r\nHost: a\r\n\r\n", 400),
            (b"GET /missing HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 404),
            (b"GET /missing HTTP/1.1\r\nHost: localhost:8080\r\n\r\n", 404),
            (b"GET /missing HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", 404),
            (b"GET /missing HTTP/1.1\r\nHost:\r\n\r\n", 404),
            (b"GET http://elsewhere/missing HTTP/1.1\r\nHost: localhost\r\n\r\n", 404),
        ]
        for request, expected in cases:
            with self.subTest(request=request), self.server.connect() as s:
                s.sendall(request + build_request(MISSING))
                f = s.makefile("rb")
                method = request.split(b" ")[0].decode()
                status, headers, body = read_response(f, method)
                self.assertEqual(status, expected)
                if expected == 400:
                    self.assertEqual(header(headers, "connection"), "close")
                    self.assertEqual(body, b"" if method == "HEAD" else b"400 Bad Request")
                    self.assertEqual(f.read(), b"")
                else:
                    self.assertEqual(read_response(f)[0], 404)

    def test_empty_lines_before_a_request_are_ignored(self):
        with self.server.connect() as s:
            f = s.makefile("rb")
            # An old client's CRLF after a POST body, then a request pipelined behind it.
            s.sendall(b"POST /missing HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab"
                      b"\r\n" + build_request(MISSING))
            self.assertEqual(read_response(f)[0], 404)
            self.assertEqual(read_response(f)[0], 404)
            # Empty lines on their own first, the request later.
            s.sendall(b"\r\n\n\r\n")
            time.sleep(0.05)
            s.sendall(build_request(MISSING))
            self.assertEqual(read_response(f)[0], 404)

    def test_a_request_line_cut_short_by_the_client_ends_the_connection(self):
        for partial in (b"G", b"GET /missing", b"\r\nGET /missing HTTP/1.2"):
            with self.subTest(partial=partial), self.server.connect() as s:
                s.sendall(partial)
                time.sleep(0.05)
                s.shutdown(socket.SHUT_WR)
                self.assertEqual(s.makefile("rb").read(), b"")

    def test_a_later_http1_minor_version_is_answered_as_http11(self):
        with self.server.connect() as s:
            f = s.makefile("rb")
            s.sendall(build_request(MISSING, version="HTTP/1.2"))
            self.assertEqual(f.readline(), b"HTTP/1.1 404 Not Found\r\n")
            while f.readline() not in (b"\r\n", b""):
                pass
            self.assertEqual(f.read(13), b"404 Not Found")
            # The connection goes on, as for HTTP/1.1.
            s.sendall(build_request(MISSING, version="HTTP/1.9"))
            self.assertEqual(read_response(f)[0], 404)

    def test_pipelined_answers_do_not_wait_for_the_clients_acknowledgement(self):
        # A client delays its acknowledgement by some 40 ms; a small answer held back until the
        # one before it is acknowledged shows that delay in every try.
        def pair_time():
            with self.server.connect() as s:
                f = s.makefile("rb")
                s.sendall(build_request(MISSING))
                read_response(f)
                start = time.monotonic()
                s.sendall(build_request(MISSING) * 2)
                read_response(f)
                read_response(f)
                return time.monotonic() - start
        self.assertLess(min(pair_time() for _ in range(5)), 0.02)

    def test_reset_mid_request_is_reported_and_others_carry_on(self):
        s = self.server.connect()
        s.sendall(b"GET /partial HTTP/1.1\r\nHost: x\r\n")
        client = "127.0.0.1:%d" % s.getsockname()[1]
        time.sleep(0.1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
        self.assertTrue(self.server.wait_for_output(client + " -> Failed to serve connection: "))
        self.assertEqual(self.server.request(MISSING)[0], 404)

    def test_clean_close_between_requests_is_not_a_failure(self):
        s = self.server.connect()
        client = "127.0.0.1:%d" % s.getsockname()[1]
        s.sendall(build_request(MISSING))
        read_response(s.makefile("rb"))
        s.close()
        # A later failure is the marker that the logger has seen this connection end.
        marker = self.server.connect()
        marker.sendall(b"GARBAGE\r\n\r\n")
        marker_client = "127.0.0.1:%d" % marker.getsockname()[1]
        marker.recv(100)
        marker.close()
        self.assertTrue(self.server.wait_for_output(marker_client + " -> Failed"))
        self.assertNotIn(client + " -> Failed", self.server.output())


if __name__ == "__main__":
    unittest.main()
