#!/usr/bin/env python3
"""The relay program under a small descriptor limit: beyond its connection bound new
connections are closed at once and the operator is told, while the connections it holds go on
being served."""

import os
import resource
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from relay_protocol_test import TIMEOUT, Relay  # noqa: E402

DESCRIPTOR_LIMIT = 128
RESERVE = 64  # descriptors the relay keeps for itself
BOUND = DESCRIPTOR_LIMIT - RESERVE


def refused(sock):
    """True when the relay closed the connection without a word."""
    sock.settimeout(TIMEOUT)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True


class ConnectionBound(unittest.TestCase):
    def setUp(self):
        # The relay inherits the limit of the process that starts it.
        saved = resource.getrlimit(resource.RLIMIT_NOFILE)
        # Hard limit too: the relay raises its soft limit to the hard one at start.
        resource.setrlimit(resource.RLIMIT_NOFILE, (DESCRIPTOR_LIMIT, DESCRIPTOR_LIMIT))
        try:
            self.relay = Relay()
        finally:
            try:
                resource.setrlimit(resource.RLIMIT_NOFILE, saved)
            except (ValueError, OSError):
                pass  # without the right to raise it again, this process keeps the low limit
        self.socks = []

    def tearDown(self):
        for s in self.socks:
            s.close()
        self.assertEqual(self.relay.stop(), 0, "\n".join(self.relay.errors[-40:]))

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.relay.port), timeout=TIMEOUT)
        self.socks.append(s)
        return s

    def ping(self, sock, text):
        body = text.encode("latin-1")
        sock.sendall(b"POST /ping HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: %d\r\n"
                     b"\r\n%s" % (len(body), body))
        got = b""
        deadline = time.monotonic() + TIMEOUT
        while not got.endswith(b"\r\n\r\n" + body) and time.monotonic() < deadline:
            chunk = sock.recv(4096)
            if not chunk:
                break
            got += chunk
        return got

    def test_refuses_beyond_the_bound_and_serves_the_others(self):
        held = [self.connect() for _ in range(BOUND)]
        # Every held connection is served, so all of them are in the relay's hands.
        for i, s in enumerate(held):
            self.assertTrue(self.ping(s, "p%d" % i).startswith(b"HTTP/1.1 200 OK\r\n"), i)
        extra = [self.connect() for _ in range(3)]
        for s in extra:
            self.assertTrue(refused(s))
        self.relay.wait_log("connection limit of %d reached: 1 connection refused" % BOUND)
        # The counted refusals are told once the interval is over; the held ones still work.
        self.assertIn(b"\r\n\r\nstill", self.ping(held[0], "still"))
        self.assertIn(b"\r\n\r\nlast", self.ping(held[-1], "last"))
        # A freed place is taken by the next connection.
        held[5].close()
        time.sleep(0.3)
        fresh = self.connect()
        self.assertIn(b"\r\n\r\nfresh", self.ping(fresh, "fresh"))


if __name__ == "__main__":
    unittest.main()
