#!/usr/bin/env python3
"""The game server with a step budget for its script (setting data.skriptstepbudget): a call
that would run for ever ends with a logged script error, and the game goes on."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vintor_process as vp  # noqa: E402
from gameserver_games_test import GameServerCase, wait  # noqa: E402

SCRIPT = (
    "#mainfile\r\n"
    "main() { print(\"main ran\"); dowhile(1) { }; };\r\n"
    "newuser(user_index, user_name) { print(\"joined \", user_name); };\r\n"
    "removeuser(user_index) { };\r\n"
    "action(user_index, data)\r\n"
    "{\r\n"
    "  if(equal(data, \"LOOP\")) { :again; goto(:again); };\r\n"
    "  print(\"action \", data);\r\n"
    "};\r\n"
)
BUDGET = 100000
# Followed by the place of the statement that was running.
FAILURE = "Skript-Error: step budget exceeded: more than %d steps (" % BUDGET


class StepBudget(GameServerCase):
    def test_runaway_calls_end_and_the_game_goes_on(self):
        relay_proc, relay_out, relay = self.start_relay()
        home = self.home()
        os.mkdir(os.path.join(home, "skript"))
        with open(os.path.join(home, "skript", "runaway.VintorSkript"), "wb") as f:
            f.write(SCRIPT.encode("latin-1"))
        vp.write_setting(home, "data.relayserver", "127.0.0.1:%d" % relay.port)
        vp.write_setting(home, "data.skriptname", "runaway")
        vp.write_setting(home, "data.gamename", "runaway e2e")
        vp.write_setting(home, "data.skriptstepbudget", BUDGET)
        gs_proc, gs_out = self.launch(vp.GAMESERVER, home)
        gs_out.wait("main ran", 15)
        gs_out.wait_starting(FAILURE)
        wait(lambda: relay.game("runaway e2e") is not None, 10, "the game on the relay")
        index, _ = relay.game("runaway e2e")

        anna = self.player(relay, index, "anna")
        gs_out.wait("joined anna")
        anna.act("loop")
        wait(lambda: len(gs_out.starting(FAILURE)) == 2, 10,
             "the second failure in %r" % gs_out.lines)
        anna.act("hello")
        gs_out.wait("action HELLO")
        rc, _, _ = vp.stop(gs_proc)
        self.assertEqual(rc, 0)


if __name__ == "__main__":
    unittest.main()
