#!/usr/bin/env python3
"""Holds many idle keep-alive connections open against one server on 127.0.0.1.

Each connection sends one GET, reads its response to the end and then stays open without a
further byte. Once all are open the tool prints one JSON line ("phase": "open") and waits for a
line on standard input; it then counts how many connections the server still holds, prints a
second JSON line ("phase": "checked") and closes everything.

    idle_conns.py PORT COUNT [PATH]
"""

import errno
import json
import resource
import selectors
import socket
import sys
import time

# Connections being set up at once: below the peers' listen backlogs, so that no SYN is
# dropped and retried a second later, which would only slow the set-up down.
kInFlight = 256
# The whole set-up gives up after this long; a server that stalls must not hang the bench.
kSetupSeconds = 120.0
kHeadEnd = b"\r\n\r\n"


def raiseFdLimit(count):
    """Raises the soft limit as far as the hard one allows; returns the soft limit in force."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = count + 64
    if hard != resource.RLIM_INFINITY and want > hard:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, want))
            return want
        except (ValueError, OSError):
            want = hard
    if soft == resource.RLIM_INFINITY or soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
        return want
    return soft


class Conn:
    """One connection's progress: connecting, then sending, then reading its response."""

    def __init__(self, sock):
        self.sock = sock
        self.received = bytearray()
        self.expectedLength = None  # total response bytes, once the head is known
        self.chunked = False

    def responseComplete(self):
        if self.expectedLength is None:
            end = self.received.find(kHeadEnd)
            if end < 0:
                return False
            head = bytes(self.received[:end]).lower()
            self.chunked = b"transfer-encoding: chunked" in head
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip() == b"content-length":
                    length = int(value.strip())
            self.expectedLength = end + len(kHeadEnd) + (0 if self.chunked else length)
        if self.chunked:
            return self.received.endswith(b"\r\n0\r\n\r\n")
        return len(self.received) >= self.expectedLength


def openConnections(port, total, request):
    """Returns (idle sockets, failure counts by reason)."""
    sel = selectors.DefaultSelector()
    idle, failures = [], {}
    pending = total
    deadline = time.monotonic() + kSetupSeconds

    def count(reason):
        failures[reason] = failures.get(reason, 0) + 1

    def fail(conn, reason):
        count(reason)
        sel.unregister(conn.sock)
        conn.sock.close()

    while (pending or sel.get_map()) and time.monotonic() < deadline:
        while pending and len(sel.get_map()) < kInFlight:
            pending -= 1
            try:
                sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            except OSError as e:
                count("socket " + errno.errorcode.get(e.errno, str(e)))
                continue
            sock.setblocking(False)
            err = sock.connect_ex(("127.0.0.1", port))
            if err not in (0, errno.EINPROGRESS):
                count("connect " + errno.errorcode.get(err, str(err)))
                sock.close()
                continue
            sel.register(sock, selectors.EVENT_WRITE, Conn(sock))
        for key, events in sel.select(timeout=1.0):
            conn = key.data
            if events & selectors.EVENT_WRITE:
                err = conn.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if err:
                    fail(conn, "connect " + errno.errorcode.get(err, str(err)))
                    continue
                try:
                    conn.sock.send(request)  # a few dozen bytes always fit an empty send buffer
                except OSError as e:
                    fail(conn, "write " + errno.errorcode.get(e.errno, str(e)))
                    continue
                sel.modify(conn.sock, selectors.EVENT_READ, conn)
                continue
            try:
                data = conn.sock.recv(65536)
            except OSError as e:
                fail(conn, "read " + errno.errorcode.get(e.errno, str(e)))
                continue
            if not data:
                fail(conn, "closed before the response ended")
                continue
            conn.received += data
            try:
                complete = conn.responseComplete()
            except ValueError:
                fail(conn, "malformed Content-Length")
                continue
            if complete:
                sel.unregister(conn.sock)
                idle.append(conn.sock)
    for key in list(sel.get_map().values()):
        fail(key.data, "set-up timed out")
    if pending:
        failures["not started (set-up timed out)"] = pending
    return idle, failures


def countStillOpen(socks):
    """A connection the server has closed reads as end of stream; an open idle one would block."""
    still = 0
    for sock in socks:
        try:
            if sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT):
                still += 1  # unexpected bytes, but the connection is open
        except BlockingIOError:
            still += 1
        except OSError:
            pass
    return still


def main():
    port, count = int(sys.argv[1]), int(sys.argv[2])
    path = sys.argv[3] if len(sys.argv) > 3 else "/robots.txt"
    limit = raiseFdLimit(count)
    request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (path, port)).encode()
    started = time.monotonic()
    idle, failures = openConnections(port, min(count, max(limit - 64, 0)), request)
    print(json.dumps({"phase": "open", "requested": count, "open": len(idle),
                      "failures": failures, "fd_limit": limit,
                      "seconds": round(time.monotonic() - started, 2)}), flush=True)
    sys.stdin.readline()
    print(json.dumps({"phase": "checked", "still_open": countStillOpen(idle)}), flush=True)
    for sock in idle:
        sock.close()


if __name__ == "__main__":
    main()
