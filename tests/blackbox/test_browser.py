"""The listing page in a real browser: Debian's chromium driven by tests/browser/listing.mjs."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import Server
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


class ListingInBrowser(unittest.TestCase):
    def test_names_stay_text_and_links_reach_their_entries(self):
        self.assertTrue(os.access(CHROMIUM, os.X_OK), "chromium missing: run scripts/setup.sh test")
        self.assertIsNotNone(shutil.which("npm"), "npm missing: run scripts/setup.sh test")
        install_driver()
        root = tempfile.mkdtemp(prefix="tandrel-browser-")
        try:
            entries = make_tree(root)
            with Server(root=root) as server:
                config = {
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
                run = subprocess.run(["node", "listing.mjs", json.dumps(config)], cwd=BROWSER_DIR,
                                     env=node_env(), capture_output=True, timeout=SCRIPT_TIMEOUT,
                                     stdin=subprocess.DEVNULL)
                output = run.stdout.decode(errors="replace") + run.stderr.decode(errors="replace")
                self.assertEqual(run.returncode, 0, output)
        finally:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
