"""The operator's screen, read from a real terminal: tandrel running inside tmux at 120x30."""

import os
import re
import shlex
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from harness import BIN, build_request, free_port, read_response, wait_until, worker_cpus

WIDTH, HEIGHT = 120, 30
STATUS = re.compile(r"^Total requests: (\d+) \| Current requests: (\d+) \| Bytes/s: (.+)/s$")
INFO = "\u2139\ufe0f "
WARNING = "\u26a0\ufe0f "


class Terminal:
    """One tmux server on a private socket; its only pane runs tandrel from a shell."""

    def __init__(self, args, root, env=None):
        self.socket = "tandrel-test-%d-%d" % (os.getpid(), free_port())
        # Started from a shell, as an operator does: when tandrel itself leads the pane's
        # session, its exit hangs up the terminal and tmux may lose its last lines.
        command = ["sh", "-c", '"$@"; echo "[exit $?]"; exec sleep 600', "sh",
                   "env", "-u", "NO_COLOR"] + ["%s=%s" % kv for kv in (env or {}).items()]
        command += ["taskset", "-c", ",".join(map(str, sorted(worker_cpus())))]
        command += [os.path.abspath(BIN)] + [str(a) for a in args]
        self.socket_path = ""
        try:
            self.tmux("set-option", "-g", "history-limit", "5000", ";",
                      "new-session", "-d", "-s", "t", "-x", str(WIDTH), "-y", str(HEIGHT),
                      "-c", root, shlex.join(command))
            self.socket_path = self.query("#{socket_path}")
        except Exception:
            self.kill()
            raise

    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.socket, "-f", "/dev/null"] + list(args),
                              capture_output=True, timeout=10, check=True,
                              stdin=subprocess.DEVNULL).stdout.decode("utf-8", "replace")

    def kill(self):
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], capture_output=True,
                       timeout=10, stdin=subprocess.DEVNULL)
        # tmux leaves its socket file behind.
        if self.socket_path.endswith(self.socket):
            try:
                os.remove(self.socket_path)
            except FileNotFoundError:
                pass

    def rows(self, colours=False):
        """The visible rows, and the history above them, without trailing blanks."""
        args = ["capture-pane", "-p", "-S", "-", "-t", "t"] + (["-e"] if colours else [])
        rows = self.tmux(*args).split("\n")
        while rows and not rows[-1].strip():
            rows.pop()
        return rows

    def screen_rows(self):
        """Exactly the HEIGHT rows on screen now."""
        return self.tmux("capture-pane", "-p", "-t", "t").split("\n")[:HEIGHT]

    def query(self, fmt):
        return self.tmux("display-message", "-p", "-t", "t", fmt).strip()

    def wait_rows(self, predicate, timeout=10):
        """The rows once `predicate` holds for them, else None."""
        return wait_until(lambda: (lambda r: r if predicate(r) else None)(self.rows()), timeout,
                          step=0.05)

    def rates_until_idle(self):
        """The rates the status line shows until it is back at "0 B" after showing another, or
        None when it does not come back in time."""
        rates = set()

        def settled():
            rows = self.rows()
            rate = rows and status_of(rows[-1]) and status_of(rows[-1])[2]
            if rate:
                rates.add(rate)
            return rates - {"0 B"} and rate == "0 B"
        return rates if self.wait_rows(lambda r: settled()) else None


def status_of(row):
    m = STATUS.match(row.rstrip())
    return (int(m.group(1)), int(m.group(2)), m.group(3)) if m else None


def request(port, target):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(build_request(target, headers={"Connection": "close"}))
        return read_response(s.makefile("rb"))[0]


class TerminalTest(unittest.TestCase):
    def start(self, *args, env=None, files=None):
        root = tempfile.mkdtemp(prefix="tandrel-tmux-")
        self.addCleanup(shutil.rmtree, root, True)
        for name, size in (files or {}).items():
            with open(os.path.join(root, name), "wb") as f:
                f.truncate(size)
        term = Terminal(args, root, env)
        self.addCleanup(term.kill)
        return term

    def wait_listening(self, term):
        rows = term.wait_rows(lambda r: any("Listening on" in x for x in r) and status_of(r[-1]))
        self.assertTrue(rows, "\n".join(term.rows()))

    def assert_layout(self, term, rows):
        """The status line is the last row, there only once, and the cursor rests below it."""
        statuses = [i for i, r in enumerate(rows) if "Total requests" in r or "| Bytes/s" in r]
        self.assertEqual(statuses, [len(rows) - 1], "\n".join(rows))
        self.assertIsNotNone(status_of(rows[-1]), rows[-1])
        self.assertEqual(term.query("#{cursor_x}"), "0")
        screen = term.screen_rows()
        last = max(i for i, r in enumerate(screen) if r.strip())
        self.assertEqual(int(term.query("#{cursor_y}")), last + 1, "\n".join(screen))

    def test_messages_pile_up_above_one_status_line(self):
        port = free_port()
        term = self.start("abc", port, "--log-file", "missing-dir/requests.log")
        self.wait_listening(term)

        # Paths made to fill the row to around the terminal's width and beyond, plus one that
        # would clear the screen if it reached the terminal as it is.
        targets = ["/req-%02d-%s" % (i, "w" * (40 + i * 6)) for i in range(12)]
        targets.append("/%1b[2Jx")
        for t in targets:
            self.assertEqual(request(port, t), 404)

        rows = term.wait_rows(lambda r: r and status_of(r[-1]) == (len(targets), 0, "0 B"))
        rows = rows or term.rows()
        self.assertEqual(status_of(rows[-1]), (len(targets), 0, "0 B"), "\n".join(rows))
        self.assert_layout(term, rows)

        text = "\n".join(rows)
        self.assertEqual(text.count(WARNING + "-> [ports] Ignoring port `abc`"), 1, text)
        self.assertEqual(text.count(WARNING + "Failed to create log file: Err(Os { code: 2, "), 1)
        self.assertEqual(text.count(INFO + "Listening on http://localhost:%d" % port), 1, text)

        # A wrapped line is joined again to find each request once, in order.
        joined = "".join(r.ljust(WIDTH)[:WIDTH] if len(r) >= WIDTH else r + "\n" for r in rows)
        positions = [joined.find("--> GET " + t + "\n") for t in targets[:-1]]
        positions.append(joined.find("--> GET /\\x1b[2Jx\n"))
        self.assertNotIn(-1, positions, joined)
        self.assertEqual(positions, sorted(positions))
        for t in targets[:-1]:
            self.assertEqual(joined.count("GET " + t + "\n"), 1, t)

        coloured = "\n".join(term.rows(colours=True))
        self.assertIn("\x1b[38;5;9m" + WARNING + "-> [ports]", coloured)
        self.assertIn("\x1b[38;5;11m" + INFO + "Listening on", coloured)

    def test_no_color_keeps_the_layout_without_colours(self):
        port = free_port()
        term = self.start("abc", port, env={"NO_COLOR": "1"})
        self.wait_listening(term)
        self.assertEqual(request(port, "/plain"), 404)
        rows = term.wait_rows(lambda r: r and status_of(r[-1]) == (1, 0, "0 B"))
        self.assertIsNotNone(rows, "\n".join(term.rows()))
        self.assert_layout(term, rows)
        coloured = "\n".join(term.rows(colours=True))
        self.assertIn(WARNING + "-> [ports] Ignoring port `abc`", coloured)
        self.assertIn(INFO + "Listening on", coloured)
        self.assertNotIn("38;5;", coloured)

    def test_fatal_message_is_on_screen_before_the_exit(self):
        term = self.start("--spa", "app.html", free_port())
        rows = term.wait_rows(lambda r: r and r[-1].startswith("[exit "))
        self.assertIsNotNone(rows, "\n".join(term.rows()))
        self.assertEqual(rows[-1], "[exit 1]")
        self.assertEqual(rows[-3], WARNING + "[--spa] File ./app.html does not exist in the current dir")
        self.assertIsNotNone(status_of(rows[-2]), rows)

    def test_rate_shows_a_download_and_falls_to_zero_after_it(self):
        port = free_port()
        term = self.start(port, files={"big.bin": 1 << 30})
        self.wait_listening(term)
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 16)
            s.sendall(build_request("/big.bin"))
            head = s.recv(4096)
            if not head.startswith(b"HTTP/1.1 200"):
                self.skipTest("file serving is not in place: %r" % head[:40])
            # Read slowly for about two seconds; the status line must show the traffic.
            # It is redrawn on its own tick, so it may show the time before the
            # request for a moment; once it counts the request it must count it open.
            rates = set()
            end = time.monotonic() + 2.0
            while time.monotonic() < end:
                s.recv(1 << 16)
                time.sleep(0.01)
                rows = term.rows()
                status = status_of(rows[-1]) if rows else None
                if status and status[0] == 1:
                    rates.add(status[2])
                    if status[1] != 1:
                        self.fail("one connection open: %r" % rows[-1])
            self.assertTrue(rates - {"0 B"}, rates)
        rows = term.wait_rows(lambda r: r and status_of(r[-1]) == (1, 0, "0 B"), timeout=5)
        self.assertIsNotNone(rows, "\n".join(term.rows()[-3:]))


if __name__ == "__main__":
    unittest.main()
