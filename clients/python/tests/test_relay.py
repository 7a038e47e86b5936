"""The client against a real relay started as a process (VINTOR_BIN names the folder of the
built programs; without it the tests are skipped). The test plays the game server itself."""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import vintor_client as vc  # noqa: E402

BIN = os.environ.get("VINTOR_BIN", "")
RELAY = os.path.join(BIN, "Vintor_RelayServer")


def until(what, predicate, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


@unittest.skipUnless(BIN and os.access(RELAY, os.X_OK),
                     "VINTOR_BIN does not name a folder with Vintor_RelayServer")
class AgainstTheRelay(unittest.TestCase):
    def setUp(self):
        home = tempfile.mkdtemp(prefix="vintor-py-")
        self.addCleanup(shutil.rmtree, home, True)
        self.addCleanup(shutil.rmtree, home + ".config", True)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        with open(os.path.join(home, "data.serverport"), "wb") as f:
            f.write(b"%d\r\n" % port)
        env = dict(os.environ, VINTOR_HOME=home, XDG_CONFIG_HOME=home + ".config")
        env.pop("DISPLAY", None)
        proc = subprocess.Popen([RELAY, "-CONSOLE", "-STARTSERVER"], env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)

        def listening():
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return True
            except OSError:
                return False
        until("the relay to listen", listening)
        self.relay = vc.Relay("127.0.0.1:%d" % port)
        resp, _ = self.relay.request("GET", "/newgame", {"Game_Name": "Chess"})
        self.game = (resp.getheader("Index"), resp.getheader("ID"))

    def post(self, text):
        self.relay.request("POST", "/data", {"Index": self.game[0], "ID": self.game[1]},
                           text.encode("latin-1"))

    def test_follows_the_state_and_opens_a_broken_stream_again_with_the_whole_state(self):
        self.post("+ BOARD\r\nBOARD.CELLS = ---\r\n+ OLD\r\n")
        self.assertEqual(self.relay.game_list(), [(int(self.game[0]), 0, "Chess")])
        events = []
        player = vc.Player(self.relay, on_event=lambda kind, text: events.append(kind))
        self.addCleanup(player.stop)
        self.assertEqual(player.join(int(self.game[0]), "anna"), 1)
        until("the state", lambda: player.area.get("board", "cells") == "---")
        # Another stream of the same user ends this one; meanwhile the state changes.
        thief = self.relay.connect(timeout=10)
        thief.request("GET", "/data", headers=dict(player.headers(), Interval="0"))
        thief.getresponse()
        self.post("- OLD\r\n+ NEW\r\nNEW.V = 5\r\n")
        thief.close()
        until("the whole state again",
              lambda: "resync" in events and player.area.get("NEW", "V") == "5")
        self.assertIsNone(player.area.get("OLD", "NAME"))
        self.post("BOARD.CELLS = X--\r\nBOARD.LIST += a\r\n")
        until("a change after it", lambda: player.area.get("BOARD", "LIST") == "|a|")
        self.assertEqual(player.area.get("BOARD", "CELLS"), "X--")
        self.assertTrue(player.leave())
        self.assertTrue(player.ended.is_set())

    def test_a_user_the_game_took_out_ends_and_leaving_then_is_no_failure(self):
        player = vc.Player(self.relay)
        player.join(int(self.game[0]), "bob")
        until("the join", lambda: player.area.get("GLOBALS", "USER_LIST") == "|1|")
        self.post("- USER1\r\n")
        self.assertTrue(player.ended.wait(15))
        self.assertTrue(player.removed)
        self.assertEqual(player.end_reason, "invalid user-data")
        self.assertFalse(player.leave())
        with self.assertRaises(vc.RelayError) as refused:
            self.relay.new_user(99, "x")
        self.assertEqual(refused.exception.reason, "game not found")
        # What the wire carries comes back unchanged: one byte per character.
        self.post("+ T\r\nT.V = caf\xe9 \x80\r\n")
        watcher = vc.Player(self.relay)
        self.addCleanup(watcher.stop)
        watcher.join(int(self.game[0]), vc.typed("J\u00fcrgen"))
        until("the text", lambda: watcher.area.get("T", "V") == "caf\xe9 \x80")
        self.assertEqual(vc.shown(watcher.area.get("T", "V")), "caf\u00e9 \u20ac")
        until("the name", lambda: watcher.area.get("USER2", "USER_NAME") == "J\xfcrgen")


if __name__ == "__main__":
    unittest.main()
