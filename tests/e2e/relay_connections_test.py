#!/usr/bin/env python3
"""The relay program against clients that would hold its connections or its memory: requests
that get no answer are closed at once, so they cannot fill the connection bound, and answers
that are asked for and never read are bounded together, so they cannot hold memory without end.
(That a peer which stops reading is closed after the send deadline is shown by the HTTP server's
own tests; the program keeps the 30 s default.)"""

import os
import resource
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from relay_protocol_test import TIMEOUT, Connection, Relay  # noqa: E402

DESCRIPTOR_LIMIT = 128
RESERVE = 64  # descriptors the relay keeps for itself
BOUND = DESCRIPTOR_LIMIT - RESERVE

ANSWER_HOLD_BYTES = 256 * 1024 * 1024  # what fixed answers waiting to go out may hold together
BIG = 16 * 1024 * 1024  # the largest request body the relay reads: a PING echo of it
BIG_HEAD = (b"HTTP/1.1 200 OK\r\nServer: Vintor_RelayServer/0.1\r\nContent-Type: text/plain\r\n"
            b"Content-Length: %d\r\nConnection: Keep-Alive\r\n\r\n" % BIG)
BIG_ANSWER = len(BIG_HEAD) + BIG


def closed_without_a_byte(sock):
    """True when the relay closes the connection and sent nothing on it."""
    sock.settimeout(TIMEOUT)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True


def ping_request(body):
    return (b"POST /ping HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: %d\r\n\r\n"
            % len(body)) + body


class UnansweredRequests(unittest.TestCase):
    """Under a small descriptor limit, so that held connections would soon fill the bound."""

    def setUp(self):
        saved = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (DESCRIPTOR_LIMIT, DESCRIPTOR_LIMIT))
        try:
            self.relay = Relay()
        finally:
            try:
                resource.setrlimit(resource.RLIMIT_NOFILE, saved)
            except (ValueError, OSError):
                pass
        self.socks = []

    def tearDown(self):
        for s in self.socks:
            s.close()
        self.assertEqual(self.relay.stop(), 0, "\n".join(self.relay.errors[-40:]))

    def test_closed_at_once_and_never_fill_the_bound(self):
        c = Connection(self.relay.port)
        c.send("GET", "/newgame", [("Game_Name", "Chess")])
        game_id = c.read_answer().header("ID")
        too_big = "99999999999"
        requests = [
            "GET /newuser HTTP/1.1\r\nIndex: %s\r\nUser_Name: Bob\r\n" % too_big,
            "GET /data HTTP/1.1\r\nIndex: 1\r\nUser_Index: %s\r\nUser_ID: x\r\nInterval: 0\r\n"
            % too_big,
            "GET /actions HTTP/1.1\r\nIndex: -%s\r\nID: %s\r\n" % (too_big, game_id),
            "GET /removegame HTTP/1.1\r\nIndex: %s\r\nID: %s\r\n" % (too_big, game_id),
        ]
        # Beyond the bound, each connection kept open by its client: every one is closed by the
        # relay without a byte.
        for i in range(BOUND + 16):
            s = socket.create_connection(("127.0.0.1", self.relay.port), timeout=TIMEOUT)
            self.socks.append(s)
            s.sendall((requests[i % len(requests)] + "Connection: keep-alive\r\n\r\n")
                      .encode("latin-1"))
            self.assertTrue(closed_without_a_byte(s), i)
        # Nobody is locked out, and nothing of them reached the log or the game.
        fresh = Connection(self.relay.port)
        fresh.send("POST", "/ping", body="still here")
        self.assertEqual(fresh.read_answer().body, "still here")
        self.assertEqual(c.request("GET", "/gamelist", [("ResponseContentType", "text/plain")])
                         .body, "1|0|Chess\r\n")
        log = "\n".join(self.relay.log())
        self.assertNotIn("connection limit", log)
        self.assertNotIn("has created user", log)
        self.assertNotIn("has removed game", log)
        fresh.close()
        c.close()


class AnswersNeverRead(unittest.TestCase):
    def setUp(self):
        self.relay = Relay()
        self.socks = []

    def tearDown(self):
        for s in self.socks:
            s.close()
        self.assertEqual(self.relay.stop(), 0, "\n".join(self.relay.errors[-40:]))

    def deaf(self):
        """A connection whose client reads nothing (its receive buffer kept small)."""
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(TIMEOUT)
        s.connect(("127.0.0.1", self.relay.port))
        self.socks.append(s)
        return s

    @staticmethod
    def answer_begun(sock):
        """Waits until the answer's first byte has arrived, without reading it."""
        sock.settimeout(TIMEOUT)
        return sock.recv(1, socket.MSG_PEEK) == b"H"

    @staticmethod
    def read_exactly(sock, n):
        sock.settimeout(TIMEOUT)
        got = bytearray()
        while len(got) < n:
            chunk = sock.recv(min(1 << 20, n - len(got)))
            if not chunk:
                break
            got += chunk
        return bytes(got)

    def test_big_echoes_asked_for_and_never_read_are_bounded(self):
        body = bytes(i % 251 for i in range(BIG))
        request = ping_request(body)
        fits = ANSWER_HOLD_BYTES // BIG_ANSWER
        held = []
        for i in range(fits):
            s = self.deaf()
            s.sendall(request)
            self.assertTrue(self.answer_begun(s), i)
            held.append(s)
        # One more would take the answers waiting to go out past the bound: it is not written.
        s = self.deaf()
        s.sendall(request)
        self.assertTrue(closed_without_a_byte(s))
        self.relay.wait_log("127.0.0.1 asked for an answer of %d bytes, but answers of %d bytes "
                            "wait to go out and at most %d may: connection closed"
                            % (BIG_ANSWER, fits * BIG_ANSWER, ANSWER_HOLD_BYTES))
        # Small answers still fit, on a new connection as on a kept one.
        small = Connection(self.relay.port)
        for text in ("one", "two"):
            small.send("POST", "/ping", body=text)
            self.assertEqual(small.read_answer().body, text)
        small.close()
        # An answer that has been read gives its room back: the same client may ask again.
        self.assertEqual(self.read_exactly(held[0], BIG_ANSWER), BIG_HEAD + body)
        held[0].sendall(request)
        self.assertTrue(self.answer_begun(held[0]))
        # So may another, once a client that held one has gone. The relay hears of the going on
        # its own time: until then an answer is refused as before, and asked for again.
        held[1].close()
        self.socks.remove(held[1])
        for attempt in range(20):
            s = self.deaf()
            s.sendall(request)
            s.settimeout(TIMEOUT)
            first = s.recv(1, socket.MSG_PEEK)
            if first == b"H":
                break
            self.assertEqual(first, b"", attempt)
        else:
            self.fail("the room of a client that has gone stays taken")


if __name__ == "__main__":
    unittest.main()
