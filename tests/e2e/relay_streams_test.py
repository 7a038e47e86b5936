#!/usr/bin/env python3
"""The relay's long-lived answers end to end: the user stream and the action stream, how they
are replaced, and how removals end them."""

import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from relay_protocol_test import RelayCase  # noqa: E402


class UserStreams(RelayCase):
    def test_second_stream_replaces_the_first(self):
        index, game_id = self.new_game()
        user_index, user_id = self.new_user(index)
        first = self.open_data(index, user_index, user_id)
        first.read_until("GLOBALS.USER_LIST += 1")
        second = self.open_data(index, user_index, user_id)
        # The older answer ends without any further line.
        self.assertTrue(first.is_closed())
        self.assertEqual(first.buf, b"")
        # The newer one continues with what comes after it opened.
        self.assertTrue(second.nothing_more())
        self.post_data(index, game_id, "USER1.CAMERA_X = 7\r\n")
        self.assertEqual(second.read_lines(1), ["USER1.CAMERA_X = 7"])

    def test_changes_while_no_stream_is_open_are_lost(self):
        index, game_id = self.new_game()
        user_index, user_id = self.new_user(index)
        data = self.open_data(index, user_index, user_id)
        data.read_until("GLOBALS.USER_LIST += 1")
        data.close()
        time.sleep(0.3)
        self.post_data(index, game_id, "USER1.CAMERA_X = 1\r\n")
        again = self.open_data(index, user_index, user_id)
        self.assertTrue(again.nothing_more())
        self.post_data(index, game_id, "USER1.CAMERA_Y = 2\r\n")
        self.assertEqual(again.read_lines(1), ["USER1.CAMERA_Y = 2"])

    def test_joins_of_others_and_posted_changes_in_order(self):
        index, game_id = self.new_game()
        _, id1 = self.new_user(index, "Ann")
        s1 = self.open_data(index, 1, id1)
        s1.read_until("GLOBALS.USER_LIST += 1")
        _, id2 = self.new_user(index, "Ben")
        lines = s1.read_until("GLOBALS.USER_LIST += 2")
        self.assertEqual(lines[:4], ["GLOBALS.USER_INDEXCOUNTER = 2", "+ USER2",
                                     "USER2.USER_NAME = Ben", lines[3]])
        self.assertRegex(lines[3], r"^USER2\.USER_ID = [0-9a-f]{64}$")
        self.assertEqual(lines[4:], ["USER2.CAMERA_X = 0", "USER2.CAMERA_Y = 0",
                                     "GLOBALS.USER_LIST += 2"])
        # Lines that are no changes are skipped; the rest are applied and passed on in order.
        self.post_data(index, game_id,
                       "+ BOARD\r\nnonsense\r\nBOARD.CELLS += a\r\nBOARD.CELLS = \r\n"
                       "BOARD.CELLS K 7\r\nGHOST.X = 1\r\nBOARD.LAST = 1")
        self.assertEqual(s1.read_lines(3), ["+ BOARD", "BOARD.CELLS += a", "BOARD.CELLS K 7"])
        self.assertTrue(s1.nothing_more())
        # A later user starts with the whole state, the game server's objects included.
        _, id3 = self.new_user(index, "Cid")
        s3 = self.open_data(index, 3, id3)
        state = s3.read_until("GLOBALS.USER_LIST += 3")
        self.assertIn("+ BOARD", state)
        self.assertIn("BOARD.CELLS = |a|7K|", state)
        self.assertIn("USER2.USER_NAME = Ben", state)

    def test_interval_batches_and_compacts(self):
        index, game_id = self.new_game()
        _, user_id = self.new_user(index)
        data = self.open_data(index, 1, user_id, interval=400)
        # Nothing before the first tick, then the whole state.
        self.assertTrue(data.nothing_more(0.2))
        data.read_until("GLOBALS.USER_LIST += 1", timeout=2)
        self.post_data(index, game_id,
                       "USER1.CAMERA_X = 1\r\nUSER1.CAMERA_Y = 2\r\nUSER1.CAMERA_Y = 3\r\n")
        self.assertEqual(data.read_lines(2, timeout=2),
                         ["USER1.CAMERA_X = 1", "USER1.CAMERA_Y = 3"])
        # Empty ticks never hold later lines back.
        time.sleep(1.0)
        self.post_data(index, game_id, "USER1.CAMERA_X = 4\r\n")
        self.assertEqual(data.read_lines(1, timeout=2), ["USER1.CAMERA_X = 4"])


class ActionStream(RelayCase):
    def test_actions_wait_for_the_first_stream(self):
        index, game_id = self.new_game()
        user_index, user_id = self.new_user(index)
        _, other_id = self.new_user(index, "Ann")
        user = [("Index", str(index)), ("User_Index", "1"), ("User_ID", user_id)]
        for _ in range(2):
            self.assertEqual(self.ask("POST", "/action", user, "|jump;|").reason, "OK")
        actions = self.open_actions(index, game_id)
        lines = actions.read_lines(2)
        self.assertRegex(lines[0], r"^\|1\|new;Bob;[0-9a-f]{64};\|jump;\|jump;\|$")
        self.assertRegex(lines[1], r"^\|2\|new;Ann;[0-9a-f]{64};\|$")

    def test_a_new_stream_replaces_the_old_and_missed_actions_are_lost(self):
        index, game_id = self.new_game()
        first = self.open_actions(index, game_id)
        _, user_id = self.new_user(index)
        first.read_lines(1)
        second = self.open_actions(index, game_id)
        self.assertTrue(first.is_closed())
        user = [("Index", str(index)), ("User_Index", "1"), ("User_ID", user_id)]
        self.ask("POST", "/action", user, "|a;|")
        self.assertEqual(second.read_lines(1), ["|1|a;|"])
        second.close()
        time.sleep(0.3)
        self.ask("POST", "/action", user, "|lost;|")
        third = self.open_actions(index, game_id)
        self.assertTrue(third.nothing_more())
        # A text without its leading "|" stays behind its own user's index; line ends are
        # taken out so that it cannot start a line for another user.
        self.ask("POST", "/action", user, "5|fake;|\r\n|9|forged;|")
        self.assertEqual(third.read_lines(1), ["|1|5|fake;||9|forged;|"])
        self.assertTrue(third.nothing_more())


class Removals(RelayCase):
    def test_game_server_removes_a_user(self):
        index, game_id = self.new_game()
        actions = self.open_actions(index, game_id)
        _, id1 = self.new_user(index, "Ann")
        _, id2 = self.new_user(index, "Ben")
        actions.read_lines(2)
        s1 = self.open_data(index, 1, id1)
        s2 = self.open_data(index, 2, id2)
        s1.read_until("GLOBALS.USER_LIST += 1")
        s1.read_until("GLOBALS.USER_LIST += 2")
        s2.read_until("GLOBALS.USER_LIST += 2")

        # REMOVEUSER only asks the game server; the user stays until its object goes.
        user1 = [("Index", str(index)), ("User_Index", "1"), ("User_ID", id1)]
        self.assertEqual(self.ask("GET", "/removeuser", user1).reason, "OK")
        self.relay.wait_log('127.0.0.1 has removed user (Index=1) in game "Chess" (Index=1)')
        self.assertEqual(actions.read_lines(1), ["|1|remove;|"])
        self.assertEqual(self.ask("POST", "/action", user1, "|still;|").reason, "OK")
        self.assertEqual(actions.read_lines(1), ["|1|still;|"])
        self.assertEqual(self.game_list().body, "1|2|Chess\r\n")

        self.post_data(index, game_id, "- USER1\r\n")
        self.assertEqual(s2.read_lines(2), ["GLOBALS.USER_LIST -= 1", "- USER1"])
        self.assertTrue(s1.is_closed())
        self.assertEqual(self.game_list().body, "1|1|Chess\r\n")
        self.assertEqual(self.ask("POST", "/action", user1, "|x;|").reason, "invalid user-data")
        # User indexes are not reused.
        self.assertEqual(self.new_user(index, "Cid")[0], 3)

    def test_removegame_closes_every_stream(self):
        index, game_id = self.new_game()
        other_index, other_id = self.new_game("Other")
        actions = self.open_actions(index, game_id)
        _, id1 = self.new_user(index, "Ann")
        _, id2 = self.new_user(index, "Ben")
        actions.read_lines(2)
        s1 = self.open_data(index, 1, id1)
        s2 = self.open_data(index, 2, id2)
        s1.read_until("GLOBALS.USER_LIST += 2")
        s2.read_until("GLOBALS.USER_LIST += 2")
        other_user, other_uid = self.new_user(other_index, "Zed")
        other_stream = self.open_data(other_index, other_user, other_uid)
        other_stream.read_until("GLOBALS.USER_LIST += 1")

        a = self.ask("GET", "/removegame", [("Index", str(index)), ("ID", game_id)])
        self.assertEqual(a.reason, "OK")
        self.assertEqual(actions.read_lines(2), ["|1|remove;|", "|2|remove;|"])
        for stream in (actions, s1, s2):
            self.assertTrue(stream.is_closed())
        self.assertEqual(self.game_list().body, "2|1|Other\r\n")
        a = self.ask("GET", "/removegame", [("Index", str(index)), ("ID", game_id)])
        self.assertEqual(a.reason, "game not found")
        # The other game goes on.
        self.assertTrue(other_stream.nothing_more())
        self.post_data(other_index, other_id, "USER1.CAMERA_X = 3\r\n")
        self.assertEqual(other_stream.read_lines(1), ["USER1.CAMERA_X = 3"])


class GameServerBookkeeping(RelayCase):
    def test_renaming_renumbering_and_removing_globals(self):
        index, game_id = self.new_game("Chess")
        other_index, other_id = self.new_game("Go")
        _, user_id = self.new_user(index)
        data = self.open_data(index, 1, user_id)
        data.read_until("GLOBALS.USER_LIST += 1")

        self.post_data(index, game_id, "GLOBALS.GAME_NAME = Other\r\n")
        self.assertEqual(data.read_lines(1), ["GLOBALS.GAME_NAME = Other"])
        self.assertEqual(self.game_list().body, "1|1|Other\r\n2|0|Go\r\n")

        # An index that reads as no whole number and a removal of the relay's own object
        # leave the game where it was; every game goes on being served.
        self.post_data(index, game_id, "GLOBALS.GAME_INDEX = abc\r\n- GLOBALS\r\n")
        self.assertEqual(data.read_lines(1), ["GLOBALS.GAME_INDEX = abc"])
        self.assertTrue(data.nothing_more())
        self.assertEqual(self.new_user(other_index, "Ann")[0], 1)
        self.assertEqual(self.new_user(index, "Ben")[0], 2)
        body = self.game_list().body
        self.assertEqual(body, "1|2|Other\r\n2|1|Go\r\n")

        # A readable new index renumbers the game.
        self.post_data(index, game_id, "GLOBALS.GAME_INDEX = 7\r\n")
        self.assertEqual(self.game_list().body, "7|2|Other\r\n2|1|Go\r\n")
        a = self.ask("GET", "/removegame", [("Index", "7"), ("ID", game_id)])
        self.assertEqual(a.reason, "OK")
        self.assertTrue(data.is_closed())
        self.assertEqual(self.game_list().body, "2|1|Go\r\n")


if __name__ == "__main__":
    unittest.main()
