"""The request log file named by --log-file, as the operator finds it on disk."""

import os
import shutil
import tempfile
import unittest

from harness import Server, log_lines_when, log_server

MISSING_DIR_REPORT = ('Failed to create log file: Err(Os { code: 2, kind: NotFound, '
                      'message: "No such file or directory" })')
EARLIER = "line of an earlier run"


class LogFile(unittest.TestCase):
    def test_every_text_message_becomes_one_plain_line_in_a_fresh_file(self):
        root = tempfile.mkdtemp(prefix="tandrel-test-")
        self.addCleanup(shutil.rmtree, root, True)
        path = os.path.join(root, "requests.log")
        with open(path, "w") as f:
            f.write((EARLIER + "\n") * 100)
        with log_server("requests.log", root=root) as s:
            targets = ["/first", "/second%20two", "/a%0Afake", "/%1b[2Jx"]
            for t in targets:
                status, _, _ = s.request(t)
                self.assertEqual(status, 404)
            # The earlier run's lines may still be there until the logger opens the file.
            lines = log_lines_when(path, lambda ls: len(ls) >= 6 and EARLIER not in ls)
            self.assertEqual(lines[-1], "", "the file ends with a line end")
            lines = lines[:-1]
            self.assertEqual(len(lines), 5, lines)
            self.assertEqual(lines[0], "Listening on http://localhost:%d and http://0.0.0.0:%d"
                             % (s.port, s.port))
            ends = [" --> GET /first", " --> GET /second two", " --> GET /a\\x0afake",
                    " --> GET /\\x1b[2Jx"]
            for line, end in zip(lines[1:], ends):
                self.assertTrue(line.startswith(":%d [" % s.port), line)
                self.assertTrue(line.endswith(end), (line, end))
            text = "\n".join(lines)
            self.assertNotIn("\x1b", text)
            self.assertNotIn("\u2139", text)
            self.assertNotIn("Total requests", text)

    def test_a_deleted_log_file_is_created_again_at_the_next_message(self):
        with log_server("requests.log") as s:
            path = s.path("requests.log")
            self.assertTrue(log_lines_when(path, lambda ls: any("Listening" in l for l in ls)))
            s.request("/before")
            self.assertTrue(log_lines_when(path, lambda ls: any("/before" in l for l in ls)))
            os.remove(path)
            status, _, _ = s.request("/after")
            self.assertEqual(status, 404)
            lines = log_lines_when(path, lambda ls: any("/after" in l for l in ls))
            self.assertIsNotNone(lines, "the log file was not created again")
            self.assertEqual(len(lines), 2, lines)
            self.assertTrue(lines[0].endswith("GET /after"), lines)
            # The server still answers, and logging goes on in the new file.
            s.request("/later")
            lines = log_lines_when(path, lambda ls: any("/later" in l for l in ls))
            self.assertTrue(lines[1].endswith("GET /later"), lines)

    def test_a_file_emptied_in_place_goes_on_from_its_start(self):
        # logrotate's copytruncate: the lines so far are copied aside, then the file is emptied.
        with log_server("requests.log") as s:
            path = s.path("requests.log")
            for i in range(20):
                s.request("/before-%d" % i)
            self.assertTrue(log_lines_when(path, lambda ls: any(l.endswith("GET /before-19")
                                                                for l in ls)))
            shutil.copy(path, path + ".1")
            os.truncate(path, 0)
            s.request("/after")
            lines = log_lines_when(path, lambda ls: any("GET /after" in l for l in ls))
            with open(path, "rb") as f:
                holes = f.read().count(b"\0")
            self.assertEqual(holes, 0, "zeros where the earlier lines were")
            self.assertEqual(len(lines), 2, lines)
            self.assertTrue(lines[0].startswith(":%d [" % s.port), lines)
            self.assertTrue(lines[0].endswith(" --> GET /after"), lines)

    def test_a_file_renamed_away_leaves_the_lines_to_the_file_at_its_path(self):
        # logrotate's create: the file is renamed and an empty one made in its place; a file an
        # operator puts there keeps what it holds.
        for case, content in [("made empty", ""), ("with lines of its own", "kept line\n")]:
            with self.subTest(case), log_server("requests.log") as s:
                path = s.path("requests.log")
                s.request("/before")
                self.assertTrue(log_lines_when(path, lambda ls: any("GET /before" in l
                                                                    for l in ls)))
                os.rename(path, path + ".1")
                with open(path, "w") as f:
                    f.write(content)
                s.request("/after")
                lines = log_lines_when(path, lambda ls: any("GET /after" in l for l in ls))
                self.assertEqual(len(lines), content.count("\n") + 2, lines)
                self.assertEqual(lines[:-2], content.splitlines(), lines)
                self.assertTrue(lines[-2].endswith(" --> GET /after"), lines)
                s.request("/later")
                lines = log_lines_when(path, lambda ls: any("GET /later" in l for l in ls))
                self.assertEqual(lines[:-3], content.splitlines(), lines)
                self.assertTrue(lines[-2].endswith(" --> GET /later"), lines)
                with open(path + ".1") as f:
                    renamed = f.read()
                self.assertIn("GET /before", renamed)
                self.assertNotIn("GET /after", renamed)
                self.assertNotIn("GET /later", renamed)

    def test_bidirectional_controls_in_a_path_are_escaped_on_screen_and_in_the_file(self):
        # Unescaped, the first name would read as "/exe.txt".
        cases = [
            ("/%E2%80%AEtxt.exe", "/\\u{202e}txt.exe"),
            ("/%E2%80%AA%E2%80%AB%E2%80%AC%E2%80%AD", "/\\u{202a}\\u{202b}\\u{202c}\\u{202d}"),
            ("/p%E2%81%A6q%E2%81%A7r%E2%81%A8s%E2%81%A9",
             "/p\\u{2066}q\\u{2067}r\\u{2068}s\\u{2069}"),
        ]
        with log_server("requests.log") as s:
            path = s.path("requests.log")
            for target, _ in cases:
                status, _, _ = s.request(target)
                self.assertEqual(status, 404)
            lines = log_lines_when(path, lambda ls: len(ls) >= len(cases) + 2)
            for line, (_, end) in zip(lines[1:], cases):
                self.assertTrue(line.endswith(" --> GET " + end), (line, end))
            self.assertTrue(s.wait_for_output(cases[-1][1]), s.output())
            for code in list(range(0x202a, 0x202f)) + list(range(0x2066, 0x206a)):
                self.assertNotIn(chr(code), "\n".join(lines))
                self.assertNotIn(chr(code), s.output())

    def test_a_log_path_in_a_missing_directory_is_reported_once(self):
        with log_server("no-such-dir/requests.log") as s:
            self.assertTrue(s.wait_for_output(MISSING_DIR_REPORT), s.output())
            for i in range(5):
                status, _, _ = s.request("/still-serving-%d" % i)
                self.assertEqual(status, 404)
            self.assertTrue(s.wait_for_output("GET /still-serving-4"), s.output())
            self.assertEqual(s.output().count("Failed to create log file"), 1, s.output())
            self.assertFalse(os.path.exists(s.path("no-such-dir")))

    def test_without_the_option_no_file_is_written(self):
        with Server() as s:
            s.request("/x")
            self.assertTrue(s.wait_for_output("GET /x"))
            self.assertEqual(os.listdir(s.root), [])


if __name__ == "__main__":
    unittest.main()
