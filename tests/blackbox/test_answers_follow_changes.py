"""Every answer is the one the file system gives at the moment its request is sent, whatever
changed just before: contents rewritten, cut or extended, files replaced, renamed and removed,
directories renamed under names requested before, a directory turned into a file and back,
permissions, hard links written through another name, symbolic links made and retargeted, times
set. One test changes the tree once before every request and asks the file system what the answer
must be; the other changes a few names while requests stream, and checks each answer against a
log of the changes: a whole version, current at some instant between the request and its answer.
Set TANDREL_SEED to run again the rounds of a failure."""

import bisect
import json
import multiprocessing
import os
import random
import re
import shutil
import socket
import stat
import tempfile
import time
import unittest
import urllib.parse

from harness import DEADLINE, Server, build_request, header, read_response

NOT_FOUND = b"404 Not Found"
OCTET_STREAM = "application/octet-stream"
PAGE_TYPE = "text/html; charset=utf-8"
ROWS_LINE = re.compile(rb"\n        const rows = (.*)\n")

# Rounds of one change and one request each.
ROUNDS = 10000
# The tree stays small: directories three levels deep at most, about this many files.
MAX_DEPTH = 3
# Levels above the served root that a link moved with its directory may climb to.
ABOVE_ROOT = 2 * MAX_DEPTH + 4
MAX_FILES = 18
MAX_DIRS = 9
MAX_LINKS = 6
SIZES = [0, 1, 2, 17, 100, 999, 1000, 1001, 1536, 4095, 4096, 4097, 6000]
# Names new entries take, with a number in place of %d.
NAME_FORMS = ["f%d", "f%d.txt", "n %d", "caf\u00e9%d"]
# How often each change is made, relative to the others.
CHANGE_WEIGHTS = {
    "rewrite_in_place": 6, "rewrite_resized": 4, "truncate": 3, "append": 3, "replace": 5,
    "create_file": 4, "remove": 3, "rename_file": 4, "make_dir": 2, "remove_dir": 2,
    "rename_dir": 4, "rename_back": 2, "dir_to_file": 2, "file_to_dir": 2, "chmod": 3,
    "hard_link": 2, "change_through_link": 6, "make_symlink": 3, "retarget_symlink": 4,
    "touch": 3,
}


def seed():
    """The seed of a test's random choices: TANDREL_SEED when set, to make a failure's rounds
    again."""
    return int(os.environ.get("TANDREL_SEED") or random.randrange(1, 1 << 32))


def rel_join(*parts):
    return "/".join(p for p in parts if p)


def parent_of(rel):
    return rel.rpartition("/")[0]


def depth_of(rel):
    return rel.count("/") + 1 if rel else 0


def format_size(size):
    """A size as the listing shows it: bytes below a thousand, else in powers of a thousand with
    two decimals (Python's rounding of the exact binary value, as the server's)."""
    if size < 1000:
        return "%d B" % size
    value = size / 1000.0
    for unit in ("KB", "MB"):
        if value < 1000.0:
            return "%.2f %s" % (value, unit)
        value /= 1000.0
    return "%.2f GB" % value


def rows_of(page):
    """The listing's rows as {name: (is_dir, size text)}, and how many rows there were."""
    match = ROWS_LINE.search(page)
    if not match:
        return None, 0
    rows = json.loads(match.group(1))
    return {name: (is_dir, size) for is_dir, size, name in rows}, len(rows)


def scan(root):
    """Every entry below `root` as {relative path: "file", "dir" or "link"}, links not followed;
    what is inside a directory this process may not read is left out."""
    entries = {}

    def walk(rel):
        try:
            with os.scandir(os.path.join(root, rel)) as it:
                children = sorted(it, key=lambda e: e.name)
        except OSError:
            return
        for e in children:
            child = rel_join(rel, e.name)
            if e.is_symlink():
                entries[child] = "link"
            elif e.is_dir():
                entries[child] = "dir"
                walk(child)
            else:
                entries[child] = "file"

    walk("")
    return entries


def make_writable(root):
    """Gives every directory below `root` its permissions back, so that it can be removed."""
    for dirpath, dirnames, _ in os.walk(root):
        for name in dirnames:
            path = os.path.join(dirpath, name)
            if not os.path.islink(path):
                os.chmod(path, 0o755)


def expected_answer(root, rel, trailing):
    """What the file system says the answer to the path is, found out the way the server does:
    links followed, a regular file read, a directory's entries listed; ("file", bytes),
    ("listing", {name: (is_dir, size text)}) or ("missing", None)."""
    path = os.path.join(root, rel) + ("/" if trailing else "")
    try:
        st = os.stat(path)
        if stat.S_ISREG(st.st_mode):
            fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
            with os.fdopen(fd, "rb") as f:
                return "file", f.read()
        if stat.S_ISDIR(st.st_mode):
            rows = {}
            with os.scandir(path) as it:
                for e in it:
                    if e.is_dir(follow_symlinks=False):
                        rows[e.name + "/"] = (True, "")
                    else:
                        size = e.stat(follow_symlinks=False).st_size
                        rows[e.name] = (False, format_size(size))
            return "listing", rows
    except OSError:
        pass
    return "missing", None


def mismatch(answer, expected):
    """Why the answer is not the expected one, or None when it is."""
    status, headers, body = answer
    kind, value = expected
    length = header(headers, "content-length")
    if length != str(len(body)):
        return "content-length %s for %d bytes of body" % (length, len(body))
    if kind == "missing":
        return None if (status, body) == (404, NOT_FOUND) else "not a 404"
    if status != 200:
        return "status %d" % status
    if kind == "file":
        if header(headers, "content-type") != OCTET_STREAM:
            return "content-type %s" % header(headers, "content-type")
        return None if body == value else "other bytes"
    if header(headers, "content-type") != PAGE_TYPE:
        return "content-type %s" % header(headers, "content-type")
    rows, count = rows_of(body)
    if rows is None:
        return "no listing"
    if rows != value or count != len(value):
        extra = sorted(set(rows) - set(value))
        missing = sorted(set(value) - set(rows))
        other = sorted(n for n in set(rows) & set(value) if rows[n] != value[n])
        return "rows differ: extra %r, missing %r, other type or size %r (%d rows)" % (
            extra, missing, [(n, rows[n], value[n]) for n in other], count)
    return None


def summary(answer):
    status, headers, body = answer
    rows, _ = rows_of(body) if status == 200 and b"const rows" in body else (None, 0)
    if rows is not None:
        return "%d, listing %r" % (status, rows)
    return "%d, %d bytes %r" % (status, len(body), body[:40])


class Connection:
    """One kept-alive connection, opened again whenever the server has closed it."""

    def __init__(self, port):
        self.port = port
        self.sock = None

    def open(self):
        if self.sock is None:
            self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=DEADLINE)
            self.file = self.sock.makefile("rb")

    def close(self):
        if self.sock is not None:
            self.file.close()
            self.sock.close()
            self.sock = None

    def ask(self, target):
        """The answer to a GET of `target`; sent again on a new connection if the kept one turns
        out closed before any answer."""
        for attempt in (1, 2):
            self.open()
            try:
                self.sock.sendall(build_request(target))
                answer = read_response(self.file)
            except ConnectionError:
                self.close()
                if attempt == 2:
                    raise
                continue
            if header(answer[1], "connection") == "close":
                self.close()
            return answer


class Churn:
    """Makes one change at a time to the tree at `root`, chosen at random among those its present
    entries allow. Each change returns its description and the paths it touched; None when it does
    not apply to the tree as it stands."""

    def __init__(self, root, rng):
        self.root = root
        self.rng = rng
        self.count = 0
        # Directories renamed, as (new name, first name), for renaming them back later.
        self.moved = []
        # Every path a request has named.
        self.requested = set()

    def path(self, rel):
        return os.path.join(self.root, rel)

    def fresh_name(self, form=None):
        self.count += 1
        return (form or self.rng.choice(NAME_FORMS)) % self.count

    def content(self, size):
        """`size` bytes, different from any written before (the short ones aside)."""
        self.count += 1
        return (b"<%d>" % self.count + self.rng.randbytes(size))[:size]

    def write_new(self, rel, size=None):
        with open(self.path(rel), "wb") as f:
            f.write(self.content(self.rng.choice(SIZES) if size is None else size))

    def pick(self, items):
        items = sorted(items)
        return self.rng.choice(items) if items else None

    def places(self, entries, below=MAX_DEPTH):
        """Directories where a new entry stands at depth `below` at most."""
        return [""] + [p for p, k in entries.items() if k == "dir" and depth_of(p) < below]

    def of_kind(self, entries, kind):
        return [p for p, k in entries.items() if k == kind]

    def size_of(self, rel):
        return os.stat(self.path(rel)).st_size

    def descendants(self, rel, entries):
        """Paths below `rel`: those there now and those requested before."""
        prefix = rel + "/"
        return ({p for p in entries if p.startswith(prefix)}
                | {p for p in self.requested if p.startswith(prefix)})

    # The changes.

    def rewrite_in_place(self, entries):
        rel = self.pick(p for p in self.of_kind(entries, "file") if self.size_of(p) > 0)
        if rel is None:
            return None
        before = os.stat(self.path(rel))
        fd = os.open(self.path(rel), os.O_WRONLY)
        try:
            os.pwrite(fd, self.content(before.st_size), 0)
        finally:
            os.close(fd)
        # The same length and times as before: only the bytes and the change time tell.
        keep_times = self.rng.random() < 0.4
        if keep_times:
            os.utime(self.path(rel), ns=(before.st_atime_ns, before.st_mtime_ns))
        return "rewrite %s in place, %d bytes%s" % (
            rel, before.st_size, ", times kept" if keep_times else ""), [rel]

    def rewrite_resized(self, entries):
        rel = self.pick(self.of_kind(entries, "file"))
        if rel is None:
            return None
        size = self.rng.choice(SIZES)
        self.write_new(rel, size)
        return "rewrite %s with %d bytes" % (rel, size), [rel]

    def truncate(self, entries):
        rel = self.pick(p for p in self.of_kind(entries, "file") if self.size_of(p) > 0)
        if rel is None:
            return None
        size = self.rng.randrange(self.size_of(rel))
        os.truncate(self.path(rel), size)
        return "truncate %s to %d bytes" % (rel, size), [rel]

    def append(self, entries):
        rel = self.pick(self.of_kind(entries, "file"))
        if rel is None:
            return None
        size = self.rng.choice([1, 10, 999, 3000])
        with open(self.path(rel), "ab") as f:
            f.write(self.content(size))
        return "append %d bytes to %s" % (size, rel), [rel]

    def replace(self, entries):
        rel = self.pick(self.of_kind(entries, "file"))
        if rel is None:
            return None
        temporary = rel_join(parent_of(rel), ".new-" + self.fresh_name("%d"))
        self.write_new(temporary)
        os.replace(self.path(temporary), self.path(rel))
        return "replace %s by a new file" % rel, [rel]

    def create_file(self, entries):
        if len(self.of_kind(entries, "file")) >= MAX_FILES:
            return None
        rel = rel_join(self.pick(self.places(entries, MAX_DEPTH + 1)), self.fresh_name())
        self.write_new(rel)
        return "create %s" % rel, [rel]

    def remove(self, entries):
        rel = self.pick(self.of_kind(entries, "file") + self.of_kind(entries, "link"))
        if rel is None:
            return None
        os.unlink(self.path(rel))
        return "remove %s" % rel, [rel]

    def rename_file(self, entries):
        files = self.of_kind(entries, "file")
        rel = self.pick(files)
        if rel is None:
            return None
        others = [p for p in files if p != rel]
        if others and self.rng.random() < 0.3:
            new = self.pick(others)
        else:
            new = rel_join(self.pick(self.places(entries, MAX_DEPTH + 1)), self.fresh_name())
        os.rename(self.path(rel), self.path(new))
        return "rename %s to %s" % (rel, new), [rel, new]

    def make_dir(self, entries):
        if len(self.of_kind(entries, "dir")) >= MAX_DIRS:
            return None
        rel = rel_join(self.pick(self.places(entries)), self.fresh_name("d%d"))
        os.mkdir(self.path(rel))
        return "make directory %s" % rel, [rel]

    def remove_dir(self, entries):
        rel = self.pick(p for p in self.of_kind(entries, "dir")
                        if not any(parent_of(q) == p for q in entries))
        if rel is None:
            return None
        os.rmdir(self.path(rel))
        return "remove empty directory %s" % rel, [rel]

    def height_of(self, rel, entries):
        return max([depth_of(p) for p in entries if p.startswith(rel + "/")],
                   default=depth_of(rel)) - depth_of(rel) + 1

    def rename_dir(self, entries):
        dirs = self.of_kind(entries, "dir")
        # Mostly a directory that holds paths requested before.
        ancestors = [d for d in dirs if any(p.startswith(d + "/") for p in self.requested)]
        rel = self.pick(ancestors if ancestors and self.rng.random() < 0.8 else dirs)
        if rel is None:
            return None
        places = [p for p in self.places(entries, MAX_DEPTH + 2 - self.height_of(rel, entries))
                  if p != rel and not p.startswith(rel + "/")]
        place = parent_of(rel) if self.rng.random() < 0.5 or not places else self.pick(places)
        new = rel_join(place, self.fresh_name("d%d"))
        below = self.descendants(rel, entries)
        os.rename(self.path(rel), self.path(new))
        self.moved.append((new, rel))
        return "rename directory %s to %s" % (rel, new), (
            [rel, new] + sorted(below) + [new + p[len(rel):] for p in sorted(below)])

    def rename_back(self, entries):
        back = [(new, old) for new, old in self.moved
                if entries.get(new) == "dir" and old not in entries
                and (parent_of(old) == "" or entries.get(parent_of(old)) == "dir")
                and not old.startswith(new + "/")]
        if not back:
            return None
        new, old = self.rng.choice(back)
        self.moved.remove((new, old))
        below = self.descendants(new, entries)
        os.rename(self.path(new), self.path(old))
        return "rename directory %s back to %s" % (new, old), (
            [new, old] + sorted(below) + [old + p[len(new):] for p in sorted(below)])

    def dir_to_file(self, entries):
        rel = self.pick(self.of_kind(entries, "dir"))
        if rel is None:
            return None
        below = self.descendants(rel, entries)
        if self.rng.random() < 0.5:
            aside = rel_join(parent_of(rel), self.fresh_name("d%d"))
            os.rename(self.path(rel), self.path(aside))
            how = "moved to %s" % aside
        else:
            make_writable(self.path(rel))
            shutil.rmtree(self.path(rel))
            how = "removed"
        self.write_new(rel)
        return "replace directory %s (%s) by a file" % (rel, how), [rel] + sorted(below)

    def file_to_dir(self, entries):
        rel = self.pick(self.of_kind(entries, "file"))
        if rel is None or depth_of(rel) > MAX_DEPTH:
            return None
        os.unlink(self.path(rel))
        os.mkdir(self.path(rel))
        return "replace file %s by a directory" % rel, [rel]

    def chmod(self, entries):
        rel = self.pick(self.of_kind(entries, "file") + self.of_kind(entries, "dir"))
        if rel is None:
            return None
        is_dir = entries[rel] == "dir"
        mode = self.rng.choice([0o000, 0o755] if is_dir else [0o000, 0o644])
        os.chmod(self.path(rel), mode)
        return "chmod %03o %s" % (mode, rel), [rel] + sorted(self.descendants(rel, entries))

    def hard_link(self, entries):
        rel = self.pick(self.of_kind(entries, "file"))
        if rel is None or len(self.of_kind(entries, "file")) >= MAX_FILES:
            return None
        new = rel_join(self.pick(self.places(entries, MAX_DEPTH + 1)), self.fresh_name())
        os.link(self.path(rel), self.path(new))
        return "hard link %s as %s" % (rel, new), [rel, new]

    def change_through_link(self, entries):
        names = {}
        for rel in self.of_kind(entries, "file"):
            names.setdefault(os.lstat(self.path(rel)).st_ino, []).append(rel)
        groups = sorted(g for g in names.values() if len(g) > 1)
        if not groups:
            return None
        group = self.rng.choice(groups)
        via = self.rng.choice(group)
        size = self.size_of(via)
        how = self.rng.choice(["pwrite", "truncate", "append", "rewrite"])
        fd = os.open(self.path(via), os.O_WRONLY | (os.O_TRUNC if how == "rewrite" else 0))
        try:
            if how == "pwrite":
                os.pwrite(fd, self.content(size), 0)
            elif how == "truncate":
                os.ftruncate(fd, self.rng.randrange(size + 1))
            else:
                offset = size if how == "append" else 0
                os.pwrite(fd, self.content(self.rng.choice(SIZES[1:])), offset)
        finally:
            os.close(fd)
        return "%s through the hard link %s" % (how, via), [p for p in group if p != via]

    def link_target(self, entries):
        """A relative target for a new symbolic link: a file, a directory or nothing at all."""
        choices = self.of_kind(entries, "file") + self.of_kind(entries, "dir") + [""]
        target = self.pick(choices)
        if self.rng.random() < 0.1:
            target = rel_join(parent_of(target), "nothing-%d" % self.count)
        return target

    def through(self, link, target, entries):
        """Paths that go through `link` to what lies under `target`."""
        prefix = target + "/" if target else ""
        return [link] + [link + "/" + p[len(prefix):] for p in entries
                         if p.startswith(prefix) and depth_of(p) <= depth_of(target) + 2]

    def make_symlink(self, entries):
        if len(self.of_kind(entries, "link")) >= MAX_LINKS:
            return None
        target = self.link_target(entries)
        place = self.pick(self.places(entries, MAX_DEPTH + 1))
        rel = rel_join(place, self.fresh_name("l%d"))
        os.symlink(os.path.relpath(self.path(target), self.path(place)), self.path(rel))
        return "link %s to %s" % (rel, target or "."), self.through(rel, target, entries)

    def retarget_symlink(self, entries):
        rel = self.pick(self.of_kind(entries, "link"))
        if rel is None:
            return None
        target = self.link_target(entries)
        temporary = rel_join(parent_of(rel), ".new-" + self.fresh_name("%d"))
        os.symlink(os.path.relpath(self.path(target), self.path(parent_of(rel))),
                   self.path(temporary))
        os.replace(self.path(temporary), self.path(rel))
        return "retarget %s to %s" % (rel, target or "."), self.through(rel, target, entries)

    def touch(self, entries):
        rel = self.pick(self.of_kind(entries, "file") + self.of_kind(entries, "dir"))
        if rel is None:
            return None
        if self.rng.random() < 0.5:
            os.utime(self.path(rel))
            when = "now"
        else:
            seconds = self.rng.randrange(1, 1 << 30)
            os.utime(self.path(rel), (seconds, seconds))
            when = "%d" % seconds
        return "touch %s (%s)" % (rel, when), [rel]

    # Around a change.

    def aliases(self, paths, entries):
        """The same paths reached through the symbolic links there are now."""
        real_root = os.path.realpath(self.root)
        out = []
        for link in self.of_kind(entries, "link"):
            target = os.path.realpath(self.path(link))
            if target != real_root and not target.startswith(real_root + "/"):
                continue
            target = os.path.relpath(target, real_root) if target != real_root else ""
            prefix = target + "/" if target else ""
            for p in paths:
                if p == target:
                    out.append(link)
                elif p.startswith(prefix):
                    out.append(link + "/" + p[len(prefix):])
        return out

    def near(self, paths, entries):
        """Paths near those a change touched: their directories and their entries, directly and
        through links."""
        out = set(paths)
        for p in paths:
            out.add(parent_of(p))
            out |= {q for q in entries if parent_of(q) == p}
        return sorted(out | set(self.aliases(sorted(out), entries)))

    def make_change(self, entries):
        """Makes one change; its description and the paths it touched."""
        kinds = sorted(CHANGE_WEIGHTS)
        while True:
            kind = self.rng.choices(kinds, [CHANGE_WEIGHTS[k] for k in kinds])[0]
            try:
                change = getattr(self, kind)(entries)
            except OSError as e:
                # As a user the permission bits bind, the test process too: a change that they
                # refuse (or half made) is still a change to check.
                return "%s (refused: %s)" % (kind, e), []
            if change is not None:
                return change

    def target_for(self, touched, entries, history):
        """The path to request after a change: mostly one it touched or one that reaches the
        same through a link, else one near it, sometimes any path the tree has had."""
        direct = touched + self.aliases(touched, entries)
        draw = self.rng.random()
        if direct and draw < 0.5:
            rel = self.rng.choice(direct)
        elif draw < 0.9:
            rel = self.rng.choice(self.near(touched, entries) or [""])
        else:
            rel = self.rng.choice(history)
        self.requested.add(rel)
        is_dir = os.path.isdir(self.path(rel))
        trailing = bool(rel) and self.rng.random() < (0.5 if is_dir else 0.15)
        return rel, trailing


class SequentialChanges(unittest.TestCase):
    """One change, then at once one request near it, over one kept-alive connection."""

    def setUp(self):
        # A relative link moved with its directory may climb out of the served tree, and then
        # leads to what lies above it: private directories here, which only this test changes,
        # not the system's temporary directory, where other programs write.
        scratch = tempfile.mkdtemp(prefix="tandrel-follow-")
        self.root = os.path.join(scratch, *["above"] * ABOVE_ROOT, "root")
        os.makedirs(self.root)
        self.addCleanup(shutil.rmtree, scratch, ignore_errors=True)
        self.addCleanup(make_writable, scratch)

    def make_tree(self, churn):
        for rel in ("a", "a/b", "a/b/c", "d", "d/e"):
            os.mkdir(churn.path(rel))
        for rel, size in (("top", 10), ("empty", 0), ("a/one", 1), ("a/b/two", 2048),
                          ("a/b/c/three", 5000), ("d/four.txt", 999), ("d/e/five", 1000)):
            churn.write_new(rel, size)
        os.symlink("a/b", churn.path("link-to-b"))
        os.symlink("../top", churn.path("d/link-to-top"))

    def test_each_answer_follows_the_change_made_just_before_it(self):
        rng_seed = seed()
        rng = random.Random(rng_seed)
        churn = Churn(self.root, rng)
        self.make_tree(churn)
        history, seen = [""], {""}
        with Server(root=self.root) as server:
            connection = Connection(server.port)
            self.addCleanup(connection.close)
            entries = scan(self.root)
            for number in range(1, ROUNDS + 1):
                change, touched = churn.make_change(entries)
                entries = scan(self.root)
                for p in list(entries) + touched:
                    if p not in seen:
                        seen.add(p)
                        history.append(p)
                rel, trailing = churn.target_for(touched, entries, history)
                expected = expected_answer(self.root, rel, trailing)
                target = "/" + urllib.parse.quote(rel) + ("/" if trailing else "")
                answer = connection.ask(target)
                why = mismatch(answer, expected)
                if why:
                    self.fail("round %d (TANDREL_SEED=%d): after %s, GET %s answered %s (%s); "
                              "the file system holds %r"
                              % (number, rng_seed, change, target, summary(answer), why,
                                 expected))


# The names the concurrent test changes, and the contents each state of theirs has.
SWAP_VERSIONS = {"v%d" % i: (b"<swap version %d>" % i) * (1 + 37 * i) for i in range(5)}
# Byte 0 is the state; written alone, it is there or not, never half written.
INPLACE_TAGS = "ABCDEFGH"
INPLACE_REST = bytes(range(256)) * 12
# Each length's content is the same prefix, so a file cut and extended again is one known state.
RESIZED_MAX = 6000
RESIZED_FILLER = bytes((i * 31 + i // 256) % 256 for i in range(RESIZED_MAX))
LINK_TARGETS = {"t%d" % i: (b"<link target %d>" % i) * (3 + 50 * i) for i in range(3)}
STREAM_SECONDS = 10.0
# Pauses of the changer between two changes: some changes follow each other at once.
CHANGE_PAUSES = [0, 0, 0.0002, 0.001]


def content_of(name, state):
    """The body a state answers with; None for a 404."""
    if name == "swap":
        return SWAP_VERSIONS.get(state)
    if name == "inplace":
        return state.encode() + INPLACE_REST
    if name == "resized":
        return RESIZED_FILLER[:state]
    return LINK_TARGETS.get(state)


def make_names(root):
    """The names in their first states, and the files the changer works on beside them."""
    os.mkdir(os.path.join(root, "stage"))
    os.mkdir(os.path.join(root, "t"))
    for target, data in LINK_TARGETS.items():
        with open(os.path.join(root, "t", target), "wb") as f:
            f.write(data)
    initial = {"swap": "v0", "inplace": "A", "resized": 1000, "link": "t0"}
    for name in ("swap", "inplace", "resized"):
        with open(os.path.join(root, name), "wb") as f:
            f.write(content_of(name, initial[name]))
    # The in-place changes go through a second name of the same file.
    for name in ("inplace", "resized"):
        os.link(os.path.join(root, name), os.path.join(root, "stage", name))
    os.symlink("t/t0", os.path.join(root, "link"))
    return initial


def change_names(root, seconds, rng_seed, initial, log_path):
    """Changes the names until `seconds` have passed, and writes to `log_path` each change as
    (name, what, monotonic ns before it, monotonic ns after it, state before, state after).
    Runs in a process of its own."""
    rng = random.Random(rng_seed)
    state = dict(initial)
    inplace = os.open(os.path.join(root, "stage", "inplace"), os.O_WRONLY)
    resized = os.open(os.path.join(root, "stage", "resized"), os.O_WRONLY)
    stage = os.path.join(root, "stage", "new")
    log = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        name = rng.choice(sorted(state))
        path = os.path.join(root, name)
        before = after = state[name]
        if name in ("swap", "link") and before is not None and rng.random() < 0.2:
            what, after, change = "remove", None, (os.unlink, path)
        elif name == "swap":
            after = rng.choice([v for v in SWAP_VERSIONS if v != before])
            with open(stage, "wb") as f:
                f.write(SWAP_VERSIONS[after])
            what, change = "replace" if before else "create", (os.replace, stage, path)
        elif name == "link":
            after = rng.choice([t for t in sorted(LINK_TARGETS) + ["nothing"] if t != before])
            os.symlink("t/" + after, stage)
            what, change = "retarget" if before else "create", (os.replace, stage, path)
        elif name == "inplace":
            after = rng.choice([t for t in INPLACE_TAGS if t != before])
            what, change = "rewrite", (os.pwrite, inplace, after.encode(), 0)
        else:
            after = rng.choice([n for n in range(1, RESIZED_MAX + 1) if n != before])
            if after < before:
                what, change = "truncate", (os.ftruncate, resized, after)
            else:
                what, change = "extend", (os.pwrite, resized, RESIZED_FILLER[before:after], before)
        started = time.monotonic_ns()
        change[0](*change[1:])
        log.append((name, what, started, time.monotonic_ns(), before, after))
        state[name] = after
        time.sleep(rng.choice(CHANGE_PAUSES))
    with open(log_path, "w") as f:
        json.dump(log, f)


class Timeline:
    """The states one name went through: state k (the first one for k = 0) may be seen from the
    start of the change that made it to the end of the change after it."""

    def __init__(self, initial):
        self.starts, self.ends, self.states, self.changes = [-1], [-1], [initial], [None]

    def add(self, what, started, ended, before, after):
        self.starts.append(started)
        self.ends.append(ended)
        self.states.append(after)
        self.changes.append((what, before, after))

    def possible(self, sent, received):
        """The states that were there at some instant between `sent` and `received`, and the
        changes under way then."""
        # The first state not replaced by a change that ended before the request was sent.
        k = bisect.bisect_left(self.ends, sent, lo=1) - 1
        states, changes = [], []
        while k < len(self.states) and self.starts[k] <= received:
            states.append(self.states[k])
            if k and self.ends[k] >= sent:
                changes.append(self.changes[k])
            k += 1
        return states, changes


def judge(name, timeline, sent, received, answer):
    """Why an answer is none that the name could have given then, or None when it is one."""
    if answer is None:
        return "the connection ended with no answer"
    status, headers, body = answer
    states, changes = timeline.possible(sent, received)
    if name == "resized":
        # An extension writes its bytes in one call, of which a reader may see the start: each
        # length it passes through is a state of its own.
        for what, before, after in changes:
            if what == "extend":
                states += range(before + 1, after)
    length = header(headers, "content-length")
    if status == 404:
        if body == NOT_FOUND and any(content_of(name, s) is None for s in states):
            return None
        return "404 although the name was always there"
    if status != 200 or header(headers, "content-type") != OCTET_STREAM:
        return "status %d, content-type %s" % (status, header(headers, "content-type"))
    if length == str(len(body)):
        possible = {content_of(name, s) for s in states}
        return None if body in possible else "bytes of no state there was then"
    # A file cut shorter while it is sent ends the connection short of the length announced,
    # which must have been the length of a state of the moment.
    if name == "resized" and length is not None and length.isdigit():
        announced = int(length)
        cut = any(what == "truncate" and after < announced for what, _, after in changes)
        if cut and announced in states and body == RESIZED_FILLER[:len(body)]:
            return None
    return "content-length %s for %d bytes of body" % (length, len(body))


class ConcurrentChanges(unittest.TestCase):
    """A process of its own changes a few names while requests for them stream."""

    def test_answers_while_names_change_are_whole_states_of_their_moment(self):
        rng_seed = seed()
        rng = random.Random(rng_seed)
        root = tempfile.mkdtemp(prefix="tandrel-follow-")
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        initial = make_names(root)
        log_path = os.path.join(root, "stage", "log.json")
        names = sorted(initial)
        answers = []
        with Server(root=root) as server:
            changer = multiprocessing.get_context("fork").Process(
                target=change_names, args=(root, STREAM_SECONDS, rng_seed, initial, log_path))
            changer.start()
            try:
                connection = Connection(server.port)
                self.addCleanup(connection.close)
                while changer.is_alive():
                    name = rng.choice(names)
                    connection.open()
                    sent = time.monotonic_ns()
                    try:
                        connection.sock.sendall(build_request("/" + name))
                        answer = read_response(connection.file)
                    except ConnectionError:
                        answer = None
                    answers.append((name, sent, time.monotonic_ns(), answer))
                    if (answer is None or header(answer[1], "connection") == "close"
                            or header(answer[1], "content-length") != str(len(answer[2]))):
                        connection.close()
            finally:
                changer.join(STREAM_SECONDS + DEADLINE)
                if changer.is_alive():
                    changer.terminate()
                    changer.join()
            self.assertEqual(changer.exitcode, 0)
        with open(log_path) as f:
            log = json.load(f)
        timelines = {name: Timeline(state) for name, state in initial.items()}
        for name, what, started, ended, before, after in log:
            timelines[name].add(what, started, ended, before, after)
        seen = {name: set() for name in names}
        for name, sent, received, answer in answers:
            why = judge(name, timelines[name], sent, received, answer)
            if why:
                states, changes = timelines[name].possible(sent, received)
                status, _, body = answer or (None, None, b"")
                self.fail("GET /%s (TANDREL_SEED=%d): %s; answered %s with %d bytes %r, while "
                          "the states were %r and the changes under way %r"
                          % (name, rng_seed, why, status, len(body), body[:24], states, changes))
            seen[name].add(answer[2])
        # The changes did land while the answers went out.
        for name in names:
            self.assertGreater(len(seen[name]), 2, name)


if __name__ == "__main__":
    unittest.main()
