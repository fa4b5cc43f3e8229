#!/usr/bin/env python3
"""One HTTP/1.1 download (connection: close) received into a single 1 MiB buffer, the way a
simple client reads a large file. Prints the body's length in bytes and the rate in MB/s
(10^6 bytes per second, from the request's send to the connection's end).

Usage: recv_client.py HOST PORT PATH TIMEOUT_SECONDS"""

import socket
import sys
import time

BUFFER = 1 << 20


def main():
    host, port, path, timeout = sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
    view = memoryview(bytearray(BUFFER))
    with socket.create_connection((host, port), timeout=timeout) as s:
        request = "GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (path, host)
        start = time.monotonic()
        s.sendall(request.encode())
        head = b""
        body = 0
        while True:
            n = s.recv_into(view)
            if n == 0:
                break
            if head is not None:
                head += view[:n].tobytes()
                end = head.find(b"\r\n\r\n")
                if end >= 0:
                    body += len(head) - end - 4
                    head = None
            else:
                body += n
        seconds = time.monotonic() - start
    print(body, "%.0f" % (body / seconds / 1e6))


if __name__ == "__main__":
    main()
