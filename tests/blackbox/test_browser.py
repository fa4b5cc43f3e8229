"""The listing page in a real browser: Debian's chromium driven by tests/browser/listing.mjs, plain
and gzip-compressed (--compress), and opened again with --ranges, when the browser revalidates its
copy (tests/browser/revalidate.mjs); an audio file opened from it and sought near its end with
--ranges (tests/browser/media_seek.mjs); and a directory's ZIP archive downloaded knowing its size,
and resumed by the browser itself after a cut (tests/browser/zip_download.mjs)."""

import array
import hashlib
import json
import math
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import unittest
import wave

from harness import DEADLINE, Server, free_port, header, log_lines_when, log_server
from listing_tree import DOWNLOAD_NAMES, HASH_DIR, HASH_DIR_MEMBER, content_of, make_tree

BROWSER_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "browser")
CHROMIUM = "/usr/bin/chromium"
# npm ci of one small package; the script itself stops at its own 240 s deadline.
NPM_TIMEOUT = 300
SCRIPT_TIMEOUT = 300


def node_env():
    return dict(os.environ, PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD="1")


def install_driver():
    if os.path.isdir(os.path.join(BROWSER_DIR, "node_modules", "playwright-core")):
        return
    subprocess.run(["npm", "ci", "--no-audit", "--no-fund"], cwd=BROWSER_DIR, env=node_env(),
                   check=True, timeout=NPM_TIMEOUT, stdin=subprocess.DEVNULL)


class BrowserTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.access(CHROMIUM, os.X_OK), "chromium missing: run scripts/setup.sh test")
        self.assertIsNotNone(shutil.which("npm"), "npm missing: run scripts/setup.sh test")
        install_driver()

    def run_script(self, script, config):
        """Runs one of tests/browser's scripts with `config` and fails with its output unless all
        its checks held."""
        run = subprocess.run(["node", script, json.dumps(config)], cwd=BROWSER_DIR,
                             env=node_env(), capture_output=True, timeout=SCRIPT_TIMEOUT,
                             stdin=subprocess.DEVNULL)
        output = run.stdout.decode(errors="replace") + run.stderr.decode(errors="replace")
        self.assertEqual(run.returncode, 0, output)


class ListingInBrowser(BrowserTest):
    def test_names_stay_text_and_links_reach_their_entries(self):
        self.check_listing()

    def test_a_compressed_listing_renders_as_the_plain_one(self):
        self.check_listing("--compress")

    def check_listing(self, *args):
        """listing.mjs against a server started with `args`; with --compress it checks too that
        every listing the browser opens came gzip-compressed."""
        root = tempfile.mkdtemp(prefix="tandrel-browser-")
        try:
            entries = make_tree(root)
            port = free_port()
            with Server(*args, port, root=root, port=port) as server:
                config = {
                    "compressed": "--compress" in args,
                    "base": "http://127.0.0.1:%d" % server.port,
                    "dir": "/tree",
                    "entries": [
                        {"name": name + ("/" if kind == "dir" else ""),
                         "kind": "file" if kind == "file" else "dir",
                         "content": content_of(name) if kind == "file" else None}
                        for name, kind in entries],
                    "zipDir": "/tree/%s/" % HASH_DIR,
                    "zipMember": HASH_DIR_MEMBER,
                    "downloadNames": DOWNLOAD_NAMES,
                }
                self.run_script("listing.mjs", config)
        finally:
            shutil.rmtree(root, ignore_errors=True)


class RevalidationInBrowser(BrowserTest):
    def test_a_listing_opened_again_is_revalidated_and_answered_304(self):
        root = tempfile.mkdtemp(prefix="tandrel-revalidate-")
        self.addCleanup(shutil.rmtree, root, True)
        os.makedirs(os.path.join(root, "d"))
        with open(os.path.join(root, "d", "a.txt"), "w") as f:
            f.write("a")
        log = os.path.join(tempfile.mkdtemp(prefix="tandrel-revalidate-log-"), "requests.log")
        self.addCleanup(shutil.rmtree, os.path.dirname(log), True)
        with log_server(log, "--ranges", root=root) as server:
            self.run_script("revalidate.mjs", {
                "base": "http://127.0.0.1:%d" % server.port, "listing": "/d/",
                "elsewhere": "/", "names": ["a.txt"],
                "addAs": os.path.join(root, "d", "b.txt"), "added": "b.txt"})
            # Opened, opened again from the browser's copy, and opened after the change.
            answers = ["GET /d/", "GET /d/ --> 304", "GET /d/ --> 200"]
            lines = log_lines_when(log, lambda ls: sum("GET /d/ -->" in l for l in ls) >= 2)
            tails = [l.split(" --> ", 2)[2] for l in lines if " --> GET /d/" in l]
            self.assertEqual([t for t in tails if t.startswith("GET /d/ ") or t == "GET /d/"],
                             answers, lines)


# Three minutes of CD-quality sound, 31 MiB: far more than the browser reads ahead of the point it
# plays, so the bytes near the end come only when it asks for them.
WAV_SECONDS = 180
WAV_RATE = 44100
SEEK_BEFORE_END = 5


def write_tone(path):
    second = array.array("h")
    for i in range(WAV_RATE):
        sample = int(8000 * math.sin(2 * math.pi * 440 * i / WAV_RATE))
        second.extend((sample, sample))
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(WAV_RATE)
        for _ in range(WAV_SECONDS):
            w.writeframes(second.tobytes())


class MediaSeekInBrowser(BrowserTest):
    def test_a_seek_near_the_end_is_answered_with_a_late_range(self):
        root = tempfile.mkdtemp(prefix="tandrel-media-")
        self.addCleanup(shutil.rmtree, root, True)
        write_tone(os.path.join(root, "tone.wav"))
        size = os.path.getsize(os.path.join(root, "tone.wav"))
        log = os.path.join(tempfile.mkdtemp(prefix="tandrel-media-log-"), "requests.log")
        self.addCleanup(shutil.rmtree, os.path.dirname(log), True)
        with log_server(log, "--ranges", root=root) as server:
            config = {"base": "http://127.0.0.1:%d" % server.port, "listing": "/?show_html=true",
                      "name": "tone.wav", "seconds": WAV_SECONDS,
                      "seekBeforeEnd": SEEK_BEFORE_END}
            self.run_script("media_seek.mjs", config)
            # The seek lands in the last tenth of the file; no earlier read got that far.
            late = re.compile(r"--> GET /tone\.wav --> 206 bytes (\d+)-(\d+)/%d$" % size)
            lines = log_lines_when(log, lambda ls: any(
                (m := late.search(l)) and int(m.group(1)) >= size * 0.9 for l in ls))
            firsts = [int(m.group(1)) for m in map(late.search, lines) if m]
            self.assertTrue([f for f in firsts if f >= size * 0.9], lines)


class CuttingRelay:
    """A relay on loopback to the server on `port` that ends the first connection that asks for
    something after `cut` bytes of its answer, the way a network that drops a connection does,
    and passes every other connection through. `exchanges` keeps each request's head and the
    first line of its answer."""

    def __init__(self, port, cut):
        self.upstream = port
        self.cut = cut
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.exchanges = []
        self.sockets = []
        self.lock = threading.Lock()

    def __enter__(self):
        threading.Thread(target=self.accept, daemon=True).start()
        return self

    def __exit__(self, *exc):
        self.listener.close()
        with self.lock:
            for s in self.sockets:
                s.close()

    def accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return  # the listener was closed
            threading.Thread(target=self.relay, args=(client,), daemon=True).start()

    def relay(self, client):
        client.settimeout(DEADLINE)
        server = socket.create_connection(("127.0.0.1", self.upstream), timeout=DEADLINE)
        with self.lock:
            self.sockets += [client, server]
        try:
            request = client.recv(1 << 16)
        except OSError:
            return
        if not request:
            return  # a connection opened ahead of need, never used
        server.sendall(request)
        threading.Thread(target=self.pipe, args=(client, server, None), daemon=True).start()
        with self.lock:
            self.exchanges.append([request.partition(b"\r\n\r\n")[0].decode("latin-1"), None])
            exchange = self.exchanges[-1]
            limit = self.cut if len(self.exchanges) == 1 else None
        self.pipe(server, client, limit, exchange)

    @staticmethod
    def pipe(src, dst, limit, exchange=None):
        """Copies from `src` to `dst` until either ends, or `limit` bytes have gone; then ends
        both."""
        sent = 0
        try:
            while limit is None or sent < limit:
                data = src.recv(1 << 16)
                if not data:
                    break
                if exchange is not None and exchange[1] is None:
                    exchange[1] = data.partition(b"\r\n")[0].decode("latin-1")
                if limit is not None:
                    data = data[:limit - sent]
                dst.sendall(data)
                sent += len(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def field(head, name):
    for line in head.split("\r\n")[1:]:
        n, _, value = line.partition(":")
        if n.strip().lower() == name:
            return value.strip()
    return None


class ZipDownloadInBrowser(BrowserTest):
    def test_the_browser_knows_the_archive_size_and_resumes_it_after_a_cut(self):
        root = tempfile.mkdtemp(prefix="tandrel-zip-browser-")
        self.addCleanup(shutil.rmtree, root, True)
        os.makedirs(os.path.join(root, "tree", "sub"))
        for name in ("a.bin", "sub/b.bin"):
            with open(os.path.join(root, "tree", name), "wb") as f:
                f.write(os.urandom(2 << 20))
        port = free_port()
        with Server("--ranges", port, root=root, port=port) as server:
            status, headers, body = server.request("/*/tree")
            self.assertEqual((status, int(header(headers, "content-length"))), (200, len(body)))
            tag = header(headers, "etag")
            with CuttingRelay(server.port, int(len(body) * 0.4)) as relay:
                self.run_script("zip_download.mjs", {
                    "base": "http://127.0.0.1:%d" % relay.port, "target": "/*/tree",
                    "length": len(body), "sha256": hashlib.sha256(body).hexdigest()})
                exchanges = [e for e in relay.exchanges if e[0].startswith("GET /*/tree ")]
        # The browser went on from where the cut left it, for the archive it had begun.
        self.assertEqual(len(exchanges), 2, relay.exchanges)
        (_, first), (resume, answer) = exchanges
        self.assertRegex(first or "", r"^HTTP/1\.1 200 ")
        self.assertRegex(field(resume, "range") or "", r"^bytes=[1-9][0-9]*-$", resume)
        self.assertEqual(field(resume, "if-range"), tag)
        self.assertRegex(answer or "", r"^HTTP/1\.1 206 ")


if __name__ == "__main__":
    unittest.main()
