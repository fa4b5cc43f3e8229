"""Real clients resume a download that was cut in the middle (--ranges): curl -C - and wget -c,
with the client or the server killed mid-transfer, end with the file byte for byte, and the
server's log shows the part they asked for."""

import os
import shutil
import subprocess
import tempfile
import unittest

from harness import log_lines_when, log_server, wait_until

SIZE = 64 << 20
# The first download is held to this rate so that the cut comes in the middle of it, also when
# the server is cut off: the client still reads what the sockets hold for it (a few MiB).
SLOW_RATE = "1m"
# Cut once this much has arrived: well into the file, well before its end.
CUT_AFTER = 4 << 20
CLIENT_TIMEOUT = 60


def curl(url, resume, slow):
    return (["curl", "-sS", "--fail", "-o", "big.bin"] + (["-C", "-"] if resume else []) +
            (["--limit-rate", SLOW_RATE] if slow else []) + [url])


def wget(url, resume, slow):
    # One try: after a cut the test resumes itself, with a command of its own.
    return (["wget", "-q", "--tries=1"] + (["-c"] if resume else []) +
            (["--limit-rate=" + SLOW_RATE] if slow else []) + [url])


CLIENTS = {"curl": curl, "wget": wget}


class Resume(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="tandrel-resume-")
        cls.data = os.urandom(SIZE)
        with open(os.path.join(cls.root, "big.bin"), "wb") as f:
            f.write(cls.data)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def serve(self, log_name):
        log = os.path.join(tempfile.mkdtemp(prefix="tandrel-resume-log-"), log_name)
        self.addCleanup(shutil.rmtree, os.path.dirname(log), True)
        return log_server(log, "--ranges", root=self.root), log

    def resume_after_cut(self, client, cut):
        """Starts `client` slowly, cuts it off with `cut` once part of the file has arrived,
        resumes it and checks the result; `cut` returns the server to resume from."""
        self.assertIsNotNone(shutil.which(client), "%s missing: run scripts/setup.sh test" % client)
        command = CLIENTS[client]
        work = tempfile.mkdtemp(prefix="tandrel-resume-client-")
        self.addCleanup(shutil.rmtree, work, True)
        saved = os.path.join(work, "big.bin")
        server, log = self.serve("first.log")
        with server:
            url = "http://127.0.0.1:%d/big.bin" % server.port
            proc = subprocess.Popen(command(url, False, True), cwd=work, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                arrived = wait_until(
                    lambda: os.path.exists(saved) and os.path.getsize(saved) >= CUT_AFTER, 30)
                self.assertTrue(arrived, "the first download did not get going")
                resumed_from, resumed_log = cut(server, log, proc)
            finally:
                if proc.poll() is None:
                    proc.kill()
                proc.wait(CLIENT_TIMEOUT)
            partial = os.path.getsize(saved)
            self.assertLess(partial, SIZE, "the cut came after the end")
            url = "http://127.0.0.1:%d/big.bin" % resumed_from.port
            run = subprocess.run(command(url, True, False), cwd=work, stdin=subprocess.DEVNULL,
                                 capture_output=True, timeout=CLIENT_TIMEOUT)
            self.assertEqual(run.returncode, 0, run.stderr)
        with open(saved, "rb") as f:
            self.assertTrue(f.read() == self.data, "the resumed file differs")
        wanted = "GET /big.bin --> 206 bytes %d-%d/%d" % (partial, SIZE - 1, SIZE)
        lines = log_lines_when(resumed_log, lambda ls: any(l.endswith(wanted) for l in ls))
        self.assertTrue(any(l.endswith(wanted) for l in lines), (wanted, lines))

    def kill_client(self, server, log, proc):
        proc.kill()
        proc.wait(CLIENT_TIMEOUT)
        return server, log

    def kill_server(self, server, log, proc):
        server.proc.kill()
        server.proc.wait()
        # The client sees the connection end and gives up by itself.
        proc.wait(CLIENT_TIMEOUT)
        second, second_log = self.serve("second.log")
        second.__enter__()
        self.addCleanup(second.__exit__, None, None, None)
        return second, second_log

    def test_curl_resumes_after_the_client_was_killed(self):
        self.resume_after_cut("curl", self.kill_client)

    def test_curl_resumes_after_the_server_was_killed(self):
        self.resume_after_cut("curl", self.kill_server)

    def test_wget_resumes_after_the_client_was_killed(self):
        self.resume_after_cut("wget", self.kill_client)

    def test_wget_resumes_after_the_server_was_killed(self):
        self.resume_after_cut("wget", self.kill_server)


if __name__ == "__main__":
    unittest.main()
