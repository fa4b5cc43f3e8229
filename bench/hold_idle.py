#!/usr/bin/env python3
"""Opens COUNT keep-alive connections to HOST:PORT, makes one GET of PATH on each, then holds
them idle so that the server's memory per idle connection can be read.

Talks to the driving script over stdin/stdout: prints "held N" once every connection has had
its answer, then on each "check" line prints "alive N" (connections the server has not closed).
Ends on end of input or after HOLD_SECONDS, whichever comes first.
"""

import select
import socket
import sys
import time

# An answer to one small GET fits here whole; a bigger one is a misconfigured fixture.
MAX_ANSWER_BYTES = 64 * 1024
ANSWER_TIMEOUT = 5.0


def read_answer(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(MAX_ANSWER_BYTES)
        if not chunk or len(data) > MAX_ANSWER_BYTES:
            raise OSError("connection closed before the answer's head")
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    length = None
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    if length is None or length > MAX_ANSWER_BYTES:
        raise OSError("answer without a usable content-length: %r" % head[:200])
    while len(body) < length:
        chunk = sock.recv(length - len(body))
        if not chunk:
            raise OSError("connection closed inside the answer's body")
        body += chunk


def is_alive(sock):
    try:
        return sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False


def main():
    host, port, path, count, hold = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(
        sys.argv[4]), float(sys.argv[5])
    request = ("GET %s HTTP/1.1\r\nHost: %s:%d\r\n\r\n" % (path, host, port)).encode()
    held = []
    try:
        for _ in range(count):
            s = socket.create_connection((host, port), timeout=ANSWER_TIMEOUT)
            s.sendall(request)
            read_answer(s)
            # Without this, Python would wait out the timeout on each idle socket it checks.
            s.setblocking(False)
            held.append(s)
    except OSError as e:
        print("error after %d connections: %s" % (len(held), e), flush=True)
        return 1
    print("held %d" % len(held), flush=True)

    deadline = time.monotonic() + hold
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        ready, _, _ = select.select([sys.stdin], [], [], left)
        if not ready:
            break
        line = sys.stdin.readline()
        if not line:
            break
        if line.strip() == "check":
            try:
                print("alive %d" % sum(is_alive(s) for s in held), flush=True)
            except BrokenPipeError:
                break
    for s in held:
        s.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
