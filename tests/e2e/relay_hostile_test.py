#!/usr/bin/env python3
"""The relay program against hostile players and game servers: oversized actions and names are
refused with a clear error, a game cannot take another game's index, one user cannot close the
game server's action stream, and users who stay away can be ended by a setting."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from relay_protocol_test import RelayCase  # noqa: E402


class Refusals(RelayCase):
    settings = {"data.maxactionbytes": "1000", "data.maxgamenamelength": "20"}

    def test_an_action_over_the_bound_is_refused_and_nothing_queued(self):
        index, ident = self.new_game()
        user, user_id = self.new_user(index, "Ann")
        actions = self.open_actions(index, ident)
        self.assertEqual(actions.read_lines(1)[0][:len("|%d|new;Ann;" % user)], "|%d|new;Ann;" % user)
        headers = [("Index", str(index)), ("User_Index", str(user)), ("User_ID", user_id)]
        forged = "|1" * 600 + "|say forged;|"
        a = self.ask("POST", "/action", headers, forged)
        self.assertEqual(a.reason, "action too long")
        a = self.ask("POST", "/action", headers, "|say hello;|")
        self.assertEqual(a.reason, "OK")
        # The refused action never reached the game server: the next line is the good one.
        self.assertEqual(actions.read_lines(1), ["|%d|say hello;|" % user])
        self.relay.wait_log("an action of %d bytes, over the bound of 1000, was refused "
                            "(Index=%d, User_Index=%d)" % (len(forged), index, user))

    def test_a_game_name_over_the_bound_is_refused_at_creation_and_in_posts(self):
        a = self.ask("GET", "/newgame", [("Game_Name", "x" * 21)])
        self.assertEqual(a.reason, "game name too long")
        index, ident = self.new_game("y" * 20)
        self.post_data(index, ident, "GLOBALS.GAME_NAME = %s\r\n" % ("z" * 21))
        self.assertEqual(self.game_list().body, "%d|0|%s\r\n" % (index, "y" * 20))


class IndexTakeover(RelayCase):
    def test_a_game_cannot_take_the_index_of_another(self):
        first, first_id = self.new_game("First")
        second, second_id = self.new_game("Second")
        self.post_data(second, second_id, "GLOBALS.GAME_INDEX = %d\r\n" % first)
        self.relay.wait_log("a posted change that would give the game index %d, which belongs to "
                            "another game was dropped (Index=%d)" % (first, second))
        self.assertEqual(self.game_list().body,
                         "%d|0|First\r\n%d|0|Second\r\n" % (first, second))
        # The first game's server and players are served as before.
        self.post_data(first, first_id, "+ BOARD\r\n")
        user, _ = self.new_user(first, "Ann")
        self.assertEqual(self.game_list().body,
                         "%d|1|First\r\n%d|0|Second\r\n" % (first, second))


class AwayUsers(RelayCase):
    settings = {"data.userawayseconds": "1"}

    def test_a_user_who_never_opens_a_stream_is_ended_and_the_game_server_told(self):
        index, ident = self.new_game()
        actions = self.open_actions(index, ident)
        stays, stays_id = self.new_user(index, "Stays")
        stream = self.open_data(index, stays, stays_id)
        away, _ = self.new_user(index, "Away")
        # The user with an open stream sees the other leave; the game server is asked to
        # remove it as it is for a REMOVEUSER.
        lines = stream.read_until("- USER%d" % away, timeout=15)
        self.assertIn("GLOBALS.USER_LIST -= %d" % away, lines)
        got = actions.read_lines(2, timeout=15)
        self.assertTrue(got[0].startswith("|%d|new;Stays;" % stays), got)
        self.assertTrue(got[1].startswith("|%d|new;Away;" % away), got)
        self.assertEqual(actions.read_lines(1, timeout=15), ["|%d|remove;|" % away])
        self.relay.wait_log("a user without an open stream for 1 s was removed "
                            "(Index=%d, User_Index=%d)" % (index, away))
        self.assertEqual(self.game_list().body, "%d|1|Chess\r\n" % index)

    def test_a_user_whose_stream_ended_is_ended_too_and_one_with_a_stream_stays(self):
        index, ident = self.new_game()
        stays, stays_id = self.new_user(index, "Stays")
        stream = self.open_data(index, stays, stays_id)
        left, left_id = self.new_user(index, "Left")
        gone = self.open_data(index, left, left_id)
        gone.read_until("GLOBALS.USER_LIST += %d" % left)
        gone.close()
        self.open.remove(gone)
        stream.read_until("- USER%d" % left, timeout=15)
        self.assertTrue(stream.nothing_more(1.5))
        self.assertEqual(self.game_list().body, "%d|1|Chess\r\n" % index)


if __name__ == "__main__":
    unittest.main()
