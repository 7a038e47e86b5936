#!/usr/bin/env python3
"""The relay program's two stream extensions over raw sockets: a user stream opened with
"Resync: 1" begins with the whole state, and an action stream opened with "Actions_Handled"
carries numbered lines and writes again those after the number it was given. Clients that send
neither header see what they always saw."""

import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from relay_protocol_test import RelayCase  # noqa: E402


class Resync(RelayCase):
    def open_stream(self, page, headers):
        c = self.conn()
        c.send("GET", page, headers)
        status, head = c.read_head()
        self.assertEqual(status, "HTTP/1.1 200 OK")
        return c, dict(head)

    def test_reopened_stream_with_resync_begins_with_the_whole_state(self):
        index, game_id = self.new_game()
        user_index, user_id = self.new_user(index, "Ann")
        user = [("Index", str(index)), ("User_Index", str(user_index)), ("User_ID", user_id),
                ("Interval", "0")]
        first, head = self.open_stream("/data", user)
        self.assertNotIn("Resync", head)
        first.read_until("GLOBALS.USER_LIST += 1")
        self.post_data(index, game_id, "+ BOARD\r\nBOARD.X = 1\r\n")
        first.read_until("BOARD.X = 1")
        first.close()
        time.sleep(0.3)
        # Lost for a plain stream; in the whole state for a resync.
        self.post_data(index, game_id, "BOARD.X = 2\r\n+ PIECE\r\nPIECE.P = 1\r\n")
        again, head = self.open_stream("/data", user + [("Resync", "1")])
        self.assertEqual(head.get("Resync"), "1")
        lines = again.read_until("PIECE.P = 1")
        self.assertEqual(lines[0], "+ GLOBALS")
        self.assertIn("GLOBALS.GAME_NAME = Chess", lines)
        self.assertIn("+ USER1", lines)
        self.assertIn("USER1.USER_NAME = Ann", lines)
        self.assertEqual(lines[-8:], ["+ BOARD", "BOARD.NAME = BOARD", "BOARD.INVISIBLE = *",
                                      "BOARD.X = 2", "+ PIECE", "PIECE.NAME = PIECE",
                                      "PIECE.INVISIBLE = *", "PIECE.P = 1"])
        self.assertNotIn("BOARD.X = 1", lines)
        self.assertTrue(again.nothing_more())
        self.post_data(index, game_id, "PIECE.P = 2\r\n")
        self.assertEqual(again.read_lines(1), ["PIECE.P = 2"])

    def test_numbered_action_stream_writes_again_what_was_not_confirmed(self):
        index, game_id = self.new_game()
        user_index, user_id = self.new_user(index, "Ann")
        game = [("Index", str(index)), ("ID", game_id)]
        user = [("Index", str(index)), ("User_Index", str(user_index)), ("User_ID", user_id)]
        plain, head = self.open_stream("/actions", game)
        self.assertNotIn("Actions_Handled", head)
        self.assertRegex(plain.read_lines(1)[0], r"^\|1\|new;Ann;[0-9a-f]{64};\|$")
        numbered, head = self.open_stream("/actions", game + [("Actions_Handled", "0")])
        self.assertTrue(plain.is_closed())
        self.assertEqual(head.get("Actions_Handled"), "0")
        self.assertEqual(self.ask("POST", "/action", user, "|jump;|").reason, "OK")
        self.assertEqual(numbered.read_lines(1), ["|1|jump;|#1"])
        numbered.close()
        time.sleep(0.3)
        self.assertEqual(self.ask("POST", "/action", user, "|run;|").reason, "OK")
        again, head = self.open_stream("/actions", game + [("Actions_Handled", "0")])
        self.assertEqual(again.read_lines(2), ["|1|jump;|#1", "|1|run;|#2"])
        last, head = self.open_stream("/actions", game + [("Actions_Handled", "2")])
        self.assertTrue(last.nothing_more())


if __name__ == "__main__":
    unittest.main()
