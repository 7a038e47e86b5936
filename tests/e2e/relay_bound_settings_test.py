#!/usr/bin/env python3
"""The relay's stream bounds, what waits for a game server or a user, and the deadlines of a
request, each set from its settings file: with a small value the relay acts on it where its
default would let the party go on."""

import os
import socket
import sys
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from relay_protocol_test import TIMEOUT, RelayCase, free_port  # noqa: E402

VALUE = "x" * 1000


class BigPosts(RelayCase):
    """A game with one user whose stream is never read, and posts of new values to it."""

    def wait_log_containing(self, text, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for line in self.relay.log():
                if text in line:
                    return line
            time.sleep(0.05)
        self.fail("no log line holding %r in:\n%s" % (text, "\n".join(self.relay.log())))

    def unread_stream_until(self, text):
        """Posts 1 MB of new values at a time to a game whose one user never reads its stream,
        until a log line holds text (at most 64 posts); the line."""
        index, ident = self.new_game()
        user, user_id = self.new_user(index)
        stream = self.open_data(index, user, user_id)
        stream.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.post_data(index, ident, "+ BOARD\r\n")
        n = 0
        for _ in range(64):
            self.post_data(index, ident, "".join("BOARD.V%d = %s\r\n" % (n + i, VALUE)
                                                 for i in range(1000)))
            n += 1000
            for line in self.relay.log():
                if text in line:
                    return line
        return self.wait_log_containing(text)


class StreamBoundSettings(BigPosts):
    settings = {"data.streamholdbytes": "1000", "data.streamqueuebytes": "5000",
                "data.streamholdgracems": "0"}

    def test_an_unread_stream_is_held_and_closed_at_the_bounds_of_the_settings(self):
        self.unread_stream_until("has left more than 5000 bytes of its user stream unread: "
                                 "connection closed")
        self.wait_log_containing("reads its user stream too slowly: changes wait")


class SendStallSetting(BigPosts):
    settings = {"data.sendstallseconds": "1"}

    def test_a_peer_that_takes_no_byte_is_closed_after_the_setting(self):
        self.unread_stream_until("reads its user stream too slowly: changes wait")
        self.wait_log_containing("has taken no byte of its answer for 1000 ms: connection closed")


class RequestDeadlineSettings(RelayCase):
    settings = {"data.requestheadseconds": "1", "data.requestbodyseconds": "1"}

    def test_a_head_or_a_body_that_does_not_come_whole_in_time_ends_its_connection(self):
        cases = [
            ("a head without its end", b"GET /gamelist HTTP/1.1\r\nHost: 127.0.0.1\r\n"),
            ("a body without its end",
             b"POST /action HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nab"),
        ]
        for name, sent in cases:
            with self.subTest(name):
                c = self.conn()
                c.sock.sendall(sent)
                self.assertTrue(c.is_closed(), "still open")


class WaitingActionSettings(RelayCase):
    # A user's line begins with its join announcement (some 80 bytes); an action is 38.
    settings = {"data.useractionbytes": "160", "data.waitingactionbytes": "1000"}

    def post_action(self, index, user, user_id):
        headers = [("Index", str(index)), ("User_Index", str(user)), ("User_ID", user_id)]
        return self.ask("POST", "/action", headers, "|say %s;|" % ("a" * 30)).reason

    def test_actions_before_the_game_server_are_bounded_per_user_and_per_game(self):
        index, _ = self.new_game()
        # One user's actions: refused once they pass the user's bound, long before the game's.
        first, first_id = self.new_user(index, "Ann")
        answers = [self.post_action(index, first, first_id) for _ in range(6)]
        self.assertIn("OK", answers)
        self.assertEqual(answers[-1], "action queue full", answers)
        # Other users, one action each: refused once the game's bound is passed.
        answers = []
        for n in range(12):
            user, user_id = self.new_user(index, "U%d" % n)
            answers.append(self.post_action(index, user, user_id))
        self.assertEqual(answers[0], "OK", answers)
        self.assertEqual(answers[-1], "action queue full", answers)


class WaitingStateSetting(RelayCase):
    def setUp(self):
        self.metrics_port = free_port()
        self.settings = {"data.waitingstatebytes": "1",
                         "data.metricsaddress": "127.0.0.1:%d" % self.metrics_port}
        super().setUp()

    def test_a_user_beyond_the_bound_keeps_no_queue_until_its_stream(self):
        index, _ = self.new_game()
        self.new_user(index, "Ann")
        with urllib.request.urlopen("http://127.0.0.1:%d/status" % self.metrics_port,
                                    timeout=TIMEOUT) as page:
            text = page.read().decode("latin-1")
        self.assertIn("no stream; waits for one, which begins with the whole state", text)


if __name__ == "__main__":
    unittest.main()
