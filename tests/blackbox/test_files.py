"""File responses over the real binary: content types, headers, sizes and bytes."""

import os
import shutil
import tempfile
import unittest

from harness import Server, build_request, header, read_response

MIME_CASES = [
    ("page.html", "text/html"), ("page.htm", "text/html"), ("app.js", "text/javascript"),
    ("style.css", "text/css"), ("data.json", "application/json"), ("pic.png", "image/png"),
    ("photo.jpg", "image/jpeg"), ("logo.svg", "image/svg+xml"), ("favicon.ico", "image/x-icon"),
    ("doc.pdf", "application/pdf"), ("bundle.zip", "application/zip"),
    ("archive.tar.gz", "application/gzip"), ("notes.md", "text/markdown"),
    ("clip.mp4", "video/mp4"), ("mod.wasm", "application/wasm"), ("read.txt", "text/plain"),
    ("photo.PNG", "image/png"), ("Page.HtMl", "text/html"), ("README", "text/plain"),
    (".bashrc", "text/plain"), ("notes.", "text/plain"), ("data.xyz123", "text/plain"),
    ("dir.d/plain", "text/plain"), ("name.\u00e9", "text/plain"),
]

COLD_FILES = 200
COLD_FILE_SIZE = 100000


class Files(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="tandrel-files-")
        cls.blobs = {}
        for size in (0, 1, 32767, 32768, 32769, 65539, 100000, 1 << 20):
            data = os.urandom(size)
            cls.blobs["blob%d" % size] = data
            with open(os.path.join(cls.root, "blob%d" % size), "wb") as f:
                f.write(data)
        for name, _ in MIME_CASES:
            path = os.path.join(cls.root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(name)
        cls.server = Server(root=cls.root).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_content_type_comes_from_the_extension_only_when_shown(self):
        for name, ctype in MIME_CASES:
            target = "/" + name.replace("%", "%25")
            with self.subTest(name=name):
                status, headers, body = self.server.request(target + "?show_html=true")
                self.assertEqual((status, body), (200, name.encode()))
                self.assertEqual(header(headers, "content-type"), ctype)
                status, headers, _ = self.server.request(target)
                self.assertEqual(header(headers, "content-type"), "application/octet-stream")

    def test_headers_in_order_and_no_disposition(self):
        status, headers, _ = self.server.request("/page.html?show_html=true")
        self.assertEqual(status, 200)
        names = [n for n, _ in headers]
        own = [n for n in names if n in ("content-type", "content-length", "server")]
        self.assertEqual(own, ["content-type", "content-length", "server"])
        self.assertEqual(header(headers, "server"), "Tandrel")
        self.assertIsNone(header(headers, "content-disposition"))
        self.assertIsNone(header(headers, "transfer-encoding"))

    def test_sizes_arrive_byte_identical_on_one_connection(self):
        names = sorted(self.blobs, key=lambda n: len(self.blobs[n]))
        with self.server.connect() as conn:
            conn.sendall(b"".join(build_request("/" + n) for n in names))
            f = conn.makefile("rb")
            for name in names:
                with self.subTest(name=name):
                    status, headers, body = read_response(f)
                    self.assertEqual(status, 200)
                    self.assertEqual(header(headers, "content-length"),
                                     str(len(self.blobs[name])))
                    self.assertEqual(body, self.blobs[name])

    def test_empty_file(self):
        status, headers, body = self.server.request("/blob0")
        self.assertEqual((status, body), (200, b""))
        self.assertEqual(header(headers, "content-length"), "0")

    def test_files_not_in_memory_arrive_byte_identical_under_load(self):
        # Pages dropped from the page cache make the server wait for the disk; with this many
        # downloads at once, some of those waits queue behind others.
        cold = os.path.join(self.root, "cold")
        os.makedirs(cold, exist_ok=True)
        blobs = []
        for i in range(COLD_FILES):
            data = os.urandom(COLD_FILE_SIZE)
            path = os.path.join(cold, "f%d" % i)
            with open(path, "wb") as f:
                f.write(data)
                f.flush()
                os.fsync(f.fileno())
                os.posix_fadvise(f.fileno(), 0, 0, os.POSIX_FADV_DONTNEED)
            blobs.append(data)
        conns = [self.server.connect() for _ in blobs]
        for i, c in enumerate(conns):
            c.sendall(build_request("/cold/f%d" % i))
        for i, c in enumerate(conns):
            with self.subTest(file=i):
                status, _, body = read_response(c.makefile("rb"))
                self.assertEqual(status, 200)
                self.assertTrue(body == blobs[i], "file %d differs" % i)
            c.close()

    def test_unreadable_file_is_404(self):
        path = os.path.join(self.root, "locked.txt")
        with open(path, "w") as f:
            f.write("secret")
        os.chmod(path, 0)
        self.addCleanup(os.unlink, path)
        if os.access(path, os.R_OK):
            self.skipTest("running as root: the mode does not stop reading")
        self.assertEqual(self.server.request("/locked.txt")[::2], (404, b"404 Not Found"))
        self.assertEqual(self.server.request("/blob1")[0], 200)


if __name__ == "__main__":
    unittest.main()
