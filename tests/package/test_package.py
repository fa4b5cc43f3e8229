"""The Debian package, as scripts/package.sh makes it: its control fields, its contents, the
binary and the man page it installs, and what lintian says of it.

TANDREL_PACKAGE_DIR is the package's build folder (the test build's own package/ by default);
the package is made there once for all the tests."""

import gzip
import os
import re
import shutil
import subprocess
import tempfile
import unittest

REPO = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
VERSION = "1.0"
# The help screen keeps two misspellings, word for word as the program has always printed them;
# the man page spells them right (cmake/man_page_fixup.cmake).
MAN_PAGE_SPELLING = {"multple": "multiple", "direcotry": "directory"}

package = None
scratch = None


def run(args, **kwargs):
    if "input" not in kwargs:
        kwargs["stdin"] = subprocess.DEVNULL
    return subprocess.run(args, capture_output=True, text=True,
                          timeout=kwargs.pop("timeout", 120), **kwargs)


def setUpModule():
    global package, scratch
    made = run([os.path.join(REPO, "scripts", "package.sh")], timeout=900)
    if made.returncode != 0:
        raise AssertionError("scripts/package.sh failed:\n" + made.stderr[-6000:])
    package = made.stdout.strip()
    scratch = tempfile.mkdtemp(prefix="tandrel-package-")
    unpacked = run(["dpkg-deb", "-x", package, scratch])
    if unpacked.returncode != 0:
        raise AssertionError("dpkg-deb -x: " + unpacked.stderr)


def tearDownModule():
    if scratch:
        shutil.rmtree(scratch, ignore_errors=True)


def control_fields():
    info = run(["dpkg-deb", "--field", package])
    assert info.returncode == 0, info.stderr
    fields = {}
    for line in info.stdout.splitlines():
        if line and not line[0].isspace() and ":" in line:
            name, value = line.split(":", 1)
            fields[name] = value.strip()
    return fields


def rendered_man_page(page):
    """The man page as man(1) shows it, and what man and groff warned about it."""
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80", MAN_KEEP_FORMATTING="")
    env.pop("MANPAGER", None)
    env.pop("PAGER", None)
    return run(["man", "--warnings", "-l", page], env=env)


def squeezed(text):
    """The text without its line breaks, blanks and hyphens (man breaks lines, and words at
    their hyphens, wherever it pleases)."""
    return re.sub("[\\s\u2010\u2011\u2212-]+", "", text)


class Package(unittest.TestCase):
    def test_file_name(self):
        arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        self.assertEqual(os.path.basename(package), "tandrel_%s_%s.deb" % (VERSION, arch))

    def test_info_and_control_fields(self):
        info = run(["dpkg-deb", "--info", package])
        self.assertEqual(info.returncode, 0, info.stderr)
        for member in ("control", "md5sums"):
            self.assertRegex(info.stdout, r"\b%s\b" % member)
        fields = control_fields()
        arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        self.assertEqual(fields["Package"], "tandrel")
        self.assertEqual(fields["Version"], VERSION)
        self.assertEqual(fields["Architecture"], arch)
        self.assertEqual(fields["Section"], "httpd")
        self.assertEqual(fields["Priority"], "optional")
        self.assertRegex(fields["Maintainer"], r"^[^<>]+ <[^<>@\s]+@[^<>@\s]+>$")
        self.assertTrue(fields["Description"])
        self.assertGreater(int(fields["Installed-Size"]), 0)
        # dpkg-shlibdeps found the libraries the binary links, each with a version.
        depends = {d.split()[0]: d for d in fields["Depends"].split(", ")}
        for library in ("libc6", "libstdc++6", "libdeflate0"):
            self.assertIn(library, depends)
            self.assertRegex(depends[library], r"\(>= [^)]+\)")

    def test_contents(self):
        listed = run(["dpkg-deb", "--contents", package])
        self.assertEqual(listed.returncode, 0, listed.stderr)
        files = {}
        for line in listed.stdout.splitlines():
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            self.assertEqual(owner, "root/root", line)
            files[path] = mode
        self.assertEqual(
            {p: m for p, m in files.items() if not m.startswith("d")},
            {"./usr/bin/tandrel": "-rwxr-xr-x",
             "./usr/share/man/man1/tandrel.1.gz": "-rw-r--r--",
             "./usr/share/doc/tandrel/copyright": "-rw-r--r--",
             "./usr/share/doc/tandrel/changelog.gz": "-rw-r--r--"})
        for path, mode in files.items():
            if mode.startswith("d"):
                self.assertEqual(mode, "drwxr-xr-x", path)

    def test_unpacked_binary_runs(self):
        binary = os.path.join(scratch, "usr", "bin", "tandrel")
        version = run([binary, "--version"], timeout=10)
        self.assertEqual(version.returncode, 0, version.stderr)
        self.assertEqual(version.stdout.strip(), "tandrel " + VERSION)
        kind = run(["file", "-b", binary]).stdout
        self.assertIn("ELF", kind)
        self.assertIn(", stripped", kind)

    def test_changelog_names_this_version(self):
        with gzip.open(os.path.join(scratch, "usr/share/doc/tandrel/changelog.gz"), "rt") as f:
            first = f.readline()
        self.assertTrue(first.startswith("tandrel (%s) " % VERSION), first)

    def test_copyright_is_machine_readable(self):
        with open(os.path.join(scratch, "usr/share/doc/tandrel/copyright")) as f:
            text = f.read()
        self.assertTrue(text.startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
        for field in ("Upstream-Name: tandrel", "Files: *", "Copyright: ", "License: "):
            self.assertIn(field, text)

    def test_man_page_renders_without_warnings(self):
        page = os.path.join(scratch, "usr/share/man/man1/tandrel.1.gz")
        shown = rendered_man_page(page)
        self.assertEqual(shown.returncode, 0, shown.stderr)
        self.assertEqual(shown.stderr, "")
        groff = run(["groff", "-ww", "-z", "-man"], input=gzip.open(page, "rt").read())
        self.assertEqual(groff.returncode, 0, groff.stderr)
        self.assertEqual(groff.stderr, "")
        for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "PORTS", "REQUESTS",
                        "BYTE RANGES", "THE TERMINAL", "LOG FILE", "CACHING", "EXIT STATUS",
                        "SIGNALS", "ENVIRONMENT", "EXAMPLES", "SEE ALSO"):
            self.assertRegex(shown.stdout, r"(?m)^%s$" % section)
        self.assertIn("tandrel - serve the current directory over HTTP/1.1", shown.stdout)
        self.assertIn("NO_COLOR", shown.stdout)

    def test_man_page_has_every_option_of_the_help_screen(self):
        binary = os.path.join(scratch, "usr", "bin", "tandrel")
        help_screen = run([binary, "--help"], timeout=10)
        self.assertEqual(help_screen.returncode, 0)
        shown = squeezed(rendered_man_page(
            os.path.join(scratch, "usr/share/man/man1/tandrel.1.gz")).stdout)
        entries = re.findall(r"(?m)^  (\S+)(?: [^ ]+)*? {2,}(\S.*)$", help_screen.stdout)
        names = [name for name, _ in entries]
        self.assertIn("ports", names)
        for name in ("--html", "--local", "--spa", "--log-file", "--ranges", "--compress",
                     "-h,--help", "-V,--version"):
            self.assertIn(name, names)
        for name, text in entries:
            for wrong, right in MAN_PAGE_SPELLING.items():
                text = text.replace(wrong, right)
            for form in name.split(","):
                self.assertIn(squeezed(form), shown, name)
            self.assertIn(squeezed(text), shown, name)

    def test_lintian_reports_no_error_and_no_warning(self):
        checked = run(["lintian", "--fail-on", "error,warning", package], timeout=300)
        report = checked.stdout + checked.stderr
        self.assertEqual(checked.returncode, 0, report)
        self.assertNotRegex(report, r"(?m)^[EW]: ", report)


if __name__ == "__main__":
    unittest.main()
