"""A bounded load on every kind of answer, beside changes to the tree, for a server under a
sanitizer: python3 load.py SECONDS. Many keep-alive clients ask for files (whole and in ranges),
missing names, listings with and without show_html, plain and gzip-compressed (--compress), and
ZIP downloads, while another thread rewrites, renames and removes files. Fails when an answer has
a status no request could get, a compressed page does not gunzip, a client is left waiting (a
read times out), or the server ends."""

import gzip
import os
import random
import sys
import threading
import time

from harness import DEADLINE, Server, build_request, free_port, read_response

CLIENTS = 16
FILES = 40
TARGETS = ["/f%d.txt" % i for i in range(0, FILES, 3)] + [
    "/missing", "/dir/missing", "/", "/dir/", "/dir/?show_html=true", "/*/dir", "/big.bin"]
RANGES = [None, "bytes=0-9", "bytes=-5", "bytes=100000-"]
ENCODINGS = [None, "gzip"]
STATUSES = {200, 206, 404, 416}


def make_tree(root):
    os.makedirs(os.path.join(root, "dir"))
    for i in range(FILES):
        with open(os.path.join(root, "f%d.txt" % i), "wb") as f:
            f.write(b"x" * (i * 97))
        with open(os.path.join(root, "dir", "g%d" % i), "wb") as f:
            f.write(b"y" * i)
    with open(os.path.join(root, "big.bin"), "wb") as f:
        f.write(os.urandom(3 << 20))


def change_tree(root, until, rng):
    while time.monotonic() < until:
        i = rng.randrange(FILES)
        path = os.path.join(root, "f%d.txt" % i)
        choice = rng.randrange(3)
        try:
            if choice == 0:
                with open(path, "wb") as f:
                    f.write(b"z" * rng.randrange(5000))
            elif choice == 1:
                os.rename(path, path + ".moved")
                os.rename(path + ".moved", path)
            else:
                os.remove(path)
                with open(path, "wb") as f:
                    f.write(b"w" * rng.randrange(100))
        except OSError:
            pass
        time.sleep(0.002)


def client(server, until, seed, failures, answered):
    rng = random.Random(seed)
    sock = None
    while time.monotonic() < until:
        target = rng.choice(TARGETS)
        part = rng.choice(RANGES)
        encoding = rng.choice(ENCODINGS)
        headers = {"Range": part} if part else {}
        if encoding:
            headers["Accept-Encoding"] = encoding
        try:
            if sock is None:
                sock = server.connect()
                f = sock.makefile("rb")
            sock.sendall(build_request(target, headers=headers))
            status, fields, body = read_response(f)
        except ConnectionError:
            # A file cut shorter while its answer is sent ends the answer and the connection.
            sock.close()
            sock = None
            continue
        except OSError as e:
            failures.append("client %d, %s %s: %s" % (seed, target, part, e))
            break
        if status not in STATUSES:
            failures.append("%s %s: %d" % (target, part, status))
        if ("content-encoding", "gzip") in [(n.lower(), v) for n, v in fields]:
            try:
                gzip.decompress(body)
            except (OSError, EOFError) as e:
                failures.append("%s: the compressed page does not gunzip: %s" % (target, e))
        answered[seed] += 1
    if sock is not None:
        sock.close()


def main(seconds):
    failures = []
    answered = [0] * CLIENTS
    port = free_port()
    with Server("--ranges", "--compress", str(port), port=port) as server:
        make_tree(server.root)
        until = time.monotonic() + seconds
        changer = (server.root, until, random.Random(1))
        threads = [threading.Thread(target=change_tree, args=changer)]
        threads += [threading.Thread(target=client, args=(server, until, s, failures, answered))
                    for s in range(CLIENTS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(seconds + 6 * DEADLINE)
        if any(t.is_alive() for t in threads):
            failures.append("a client got no answer")
        if server.proc.poll() is not None:
            failures.append("the server ended with %d" % server.proc.returncode)
    print("%d answers in %g s" % (sum(answered), seconds), file=sys.stderr)
    for failure in failures[:20]:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(float(sys.argv[1]) if len(sys.argv) > 1 else 10))
