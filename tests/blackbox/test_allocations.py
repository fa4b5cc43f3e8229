"""A cached answer takes nothing from the allocator: the server runs with the allocation counter
preloaded (tests/alloc_count) and one worker, which is its first thread, and after a warm-up that
lets the worker's caches and lists of memory settle, a run of answers on one keep-alive connection
must leave the first thread's count where it was. Where one does not, the message names the count
per answer and the places the allocations come from."""

import mmap
import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest

from harness import BIN, Server, build_request, free_port, header, read_response, worker_cpus

COUNT_LIB = os.environ.get("TANDREL_ALLOC_COUNT_LIB")

# The answers before counting: enough for every cache on the way (the file and directory caches,
# the worker's lists of recycled memory, the event loop's frames) to hold what a steady stream of
# the same answer needs.
WARM_UP = 300
COUNTED = 100
# Runs of COUNTED answers, each of which must allocate nothing.
RUNS = 3
# The answers traced when some allocate, to name where from.
TRACED = 5
# Frames of the server's own shown per allocation site.
SITE_FRAMES = 8
SITES_SHOWN = 5
FUNCTION_SHOWN = 100

FILE_BODY = bytes(range(256)) * 4
LISTED_NAMES = ["alpha.txt", "beta.txt", "gamma"]

# name, target, status, and the body, or texts it holds
KINDS = [
    ("1 KiB file", "/file.bin", 200, FILE_BODY),
    ("404", "/missing.txt", 404, b"404 Not Found"),
    ("listing", "/small/", 200, [name.encode() for name in LISTED_NAMES]),
]
OPTIONS = [[], ["--ranges"]]


def make_root(root):
    with open(os.path.join(root, "file.bin"), "wb") as f:
        f.write(FILE_BODY)
    os.mkdir(os.path.join(root, "small"))
    for name in LISTED_NAMES[:-1]:
        with open(os.path.join(root, "small", name), "w") as f:
            f.write(name)
    os.mkdir(os.path.join(root, "small", LISTED_NAMES[-1]))


def one_cpu():
    """The server's one worker is its first thread when it may run on one processor only: one of
    the test's, picked by the process ID as the harness picks, so that scripts run side by side
    do not all take the same."""
    cpus = sorted(worker_cpus())
    os.sched_setaffinity(0, {cpus[os.getpid() % len(cpus)]})


class Counters:
    """The counter library's shared file: allocations on the first thread, on the others, and the
    switch that has each of the first thread's written to the trace file."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR)
        self.map = mmap.mmap(self.fd, 24)

    def close(self):
        self.map.close()
        os.close(self.fd)

    def first_thread(self):
        return struct.unpack("QQQ", self.map[:24])[0]

    def trace(self, on):
        self.map[16:24] = struct.pack("Q", 1 if on else 0)


def symbolize(offsets):
    """addr2line's reading of offsets into the server's binary: for each, its frames innermost
    first (inlined calls as frames of their own), each as 'function at file:line'."""
    if not offsets:
        return {}
    out = subprocess.run(["addr2line", "-a", "-f", "-C", "-i", "-e", BIN] +
                         ["%#x" % o for o in offsets],
                         capture_output=True, text=True, timeout=60).stdout.splitlines()
    frames, current, i = {}, None, 0
    while i < len(out):
        line = out[i]
        if re.fullmatch(r"0x[0-9a-f]+", line):
            current = int(line, 16)
            frames[current] = []
            i += 1
            continue
        where = out[i + 1] if i + 1 < len(out) else "??"
        if len(line) > FUNCTION_SHOWN:
            line = line[:FUNCTION_SHOWN] + "..."
        frames[current].append("%s at %s" % (line, os.path.basename(where)))
        i += 2
    return frames


def is_library_frame(frame):
    return frame.startswith(("std::", "__gnu_cxx::", "operator new", "void std::")) or \
        " in " in frame


def allocation_sites(trace_path):
    """The trace's allocations grouped by the innermost frames of the server's own, most
    frequent first: [(count, sizes, frames)]."""
    with open(trace_path, errors="replace") as f:
        records = [r for r in f.read().split("--\n") if r.strip()]
    binary = os.path.realpath(BIN)
    stacks = []
    for record in records:
        lines = record.splitlines()
        size = lines[0].split()[-1] if lines and lines[0].startswith("size") else "?"
        stack = []
        for line in lines[1:]:
            m = re.match(r"(.*)\((\S*)\)\[0x[0-9a-f]+\]", line)
            if not m:
                continue
            path, where = m.groups()
            if os.path.realpath(path) == binary and where.startswith("+0x"):
                # A return address: the call is the instruction before it.
                stack.append(int(where[1:], 16) - 1)
            elif not stack and where and os.path.realpath(path) != os.path.realpath(COUNT_LIB):
                # The allocation function the server called, in the C or C++ library.
                stack.append("%s in %s" % (where, os.path.basename(path)))
        stacks.append((size, stack))
    names = symbolize(sorted({o for _, s in stacks for o in s if isinstance(o, int)}))
    sites = {}
    for size, stack in stacks:
        frames = []
        for o in stack:
            frames.extend(names.get(o, ["%#x" % o]) if isinstance(o, int) else [o])
        # Of the standard library's frames inside the allocation, only the call the server made.
        while len(frames) > 1 and is_library_frame(frames[0]) and is_library_frame(frames[1]):
            del frames[0]
        key = tuple(frames[:SITE_FRAMES])
        count, sizes = sites.get(key, (0, set()))
        sites[key] = (count + 1, sizes | {size})
    return sorted(((c, s, k) for k, (c, s) in sites.items()), key=lambda t: -t[0])


@unittest.skipUnless(COUNT_LIB, "TANDREL_ALLOC_COUNT_LIB names no allocation counter library "
                     "(the test build makes one outside the sanitizer builds)")
class CachedAnswersAllocateNothing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="tandrel-alloc-")
        make_root(cls.root)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_cached_answers(self):
        for options in OPTIONS:
            for kind, target, status, body in KINDS:
                with self.subTest(kind=kind, options=" ".join(options) or "none"):
                    self.check(options, target, status, body)

    def check(self, options, target, status, expected_body):
        scratch = tempfile.mkdtemp(prefix="tandrel-alloc-counts-")
        self.addCleanup(shutil.rmtree, scratch, True)
        counts = os.path.join(scratch, "counts")
        trace = os.path.join(scratch, "trace")
        env = {"LD_PRELOAD": COUNT_LIB, "TANDREL_ALLOC_COUNTS": counts,
               "TANDREL_ALLOC_TRACE": trace}
        port = free_port()
        with Server(*options, port, port=port, root=self.root, env=env, preexec_fn=one_cpu) as s, \
                s.connect() as sock:
            f = sock.makefile("rb")
            request = build_request(target)
            answers = []

            def ask(n):
                for _ in range(n):
                    sock.sendall(request)
                    got, fields, body = read_response(f)
                    answers.append((got, header(fields, "content-length"), body))

            ask(WARM_UP)
            counters = Counters(counts)
            self.addCleanup(counters.close)
            made = []
            for _ in range(RUNS):
                before = counters.first_thread()
                ask(COUNTED)
                made.append(counters.first_thread() - before)

            # Every answer whole and right, so that a broken one cannot pass for a cheap one.
            first_status, _, first_body = answers[0]
            self.assertEqual(first_status, status)
            if isinstance(expected_body, bytes):
                self.assertEqual(first_body, expected_body)
            else:
                for text in expected_body:
                    self.assertIn(text, first_body)
            for got, field, body in answers:
                self.assertEqual((got, field, body),
                                 (first_status, str(len(first_body)), first_body))
            if max(made) == 0:
                return
            counters.trace(True)
            ask(TRACED)
            counters.trace(False)
        sites = allocation_sites(trace)
        lines = ["allocations per answer on the worker in each run of %d answers: %s; "
                 "sites over %d answers traced:" %
                 (COUNTED, ", ".join("%.2f" % (n / COUNTED) for n in made), TRACED)]
        for count, sizes, frames in sites[:SITES_SHOWN]:
            lines.append("  %d x size %s" % (count, ", ".join(sorted(sizes))))
            lines.extend("      " + frame for frame in frames)
        self.fail("\n".join(lines))


if __name__ == "__main__":
    unittest.main()
