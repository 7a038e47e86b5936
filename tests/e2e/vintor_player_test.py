#!/usr/bin/env python3
"""The terminal player (tools/vintor_player.py) against a real relay, through a TCP proxy of this
file that can swallow what the relay writes into the player's stream and then break it: the
player opens a new stream by itself, asks for the whole state, and its copy of the state is right
again; when the relay no longer holds its game it joins the game of the same name again."""

import os
import signal
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from relay_protocol_test import RelayCase, TIMEOUT  # noqa: E402
from gameserver_games_test import GameServerCase  # noqa: E402
from loopback_proxy import LoopbackProxy, shut  # noqa: E402

PLAYER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                      "vintor_player.py")


def wait(predicate, what, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


class StreamProxy(LoopbackProxy):
    """Passes connections on to the relay; the DATA streams among them can be made to swallow
    what the relay writes, and be broken."""

    def __init__(self, relay_port):
        self.lock = threading.Lock()
        self.data_requests = []   # the head of every DATA request
        self.data_pairs = []      # (player side, relay side) of every DATA connection
        self.swallowing = False
        self.swallowed = b""
        super().__init__(relay_port)

    def new_state(self):
        return {"data": False}

    def up(self, client, upstream, state):
        self._pass(client, upstream, state, True)

    def down(self, upstream, client, state):
        self._pass(upstream, client, state, False)

    def _pass(self, src, dst, state, upward):
        first = True
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                if upward and first and data.startswith(b"GET /data"):
                    with self.lock:
                        state["data"] = True
                        self.data_requests.append(data.decode("latin-1"))
                        self.data_pairs.append((src, dst))
                first = False
                if not upward and state["data"]:
                    with self.lock:
                        if self.swallowing:
                            self.swallowed += data
                            continue
                dst.sendall(data)
        except OSError:
            pass
        shut(src, dst)
        src.close()  # each side is closed by the thread that reads it

    def swallow(self):
        with self.lock:
            self.swallowing = True
            self.swallowed = b""

    def has_swallowed(self, text):
        with self.lock:
            return text.encode("latin-1") in self.swallowed

    def break_streams(self):
        with self.lock:
            self.swallowing = False
            pairs = list(self.data_pairs)
        for pair in pairs:
            shut(*pair)

    def requests(self):
        with self.lock:
            return list(self.data_requests)


class Player:
    """The terminal player as a process; its standard output collected line by line."""

    def __init__(self, args):
        self.proc = subprocess.Popen([sys.executable, PLAYER, *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in iter(self.proc.stdout.readline, b""):
            with self.lock:
                self.lines.append(raw.decode("cp1252").rstrip("\r\n"))

    def output(self):
        with self.lock:
            return list(self.lines)

    def wait(self, line):
        wait(lambda: line in self.output(), "%r from the player (got %r)" % (line, self.output()))

    def type(self, text):
        self.proc.stdin.write(text.encode("cp1252") + b"\n")
        self.proc.stdin.flush()

    def state(self):
        """The player's copy of the state as /state shows it, up to its last line."""
        before = len(self.output())
        self.type("/state")
        marker = "  GAME_NAME = "  # every state shows GLOBALS first, with the game's name
        wait(lambda: any(l.startswith(marker) for l in self.output()[before:]), "/state")
        time.sleep(0.2)  # the rest of its lines
        return self.output()[before:]

    def end(self):
        if self.proc.poll() is None:
            try:
                self.type("/quit")
                self.proc.wait(TIMEOUT)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait(TIMEOUT)
        self.proc.stdin.close()
        self.proc.stdout.close()
        self.proc.stderr.close()


class TerminalPlayer(RelayCase):
    def start(self, game):
        proxy = StreamProxy(self.relay.port)
        self.addCleanup(proxy.close)
        player = Player(["--relay", "127.0.0.1:%d" % proxy.port, "--game", str(game),
                         "--name", "anna"])
        self.addCleanup(player.end)
        return proxy, player

    def test_broken_stream_is_reopened_with_the_whole_state(self):
        index, ident = self.new_game("Chess")
        self.post_data(index, ident, "+ BOARD\r\nBOARD.X = 1\r\n+ OLD\r\nOLD.V = 1\r\n")
        proxy, player = self.start(index)
        player.wait("joined game %d as user 1" % index)
        player.wait("OLD.V = 1")
        self.assertNotIn("Resync", proxy.requests()[0])

        # Changes the relay writes and the player never sees, then the stream breaks.
        proxy.swallow()
        self.post_data(index, ident, "BOARD.X = 2\r\n- OLD\r\n+ NEW\r\nNEW.V = 5\r\n")
        wait(lambda: proxy.has_swallowed("NEW.V = 5"), "the relay to write the changes")
        proxy.break_streams()
        wait(lambda: len(proxy.requests()) == 2, "the player to open its stream again")
        self.assertIn("\r\nResync: 1\r\n", proxy.requests()[1])
        player.wait("NEW.V = 5")

        state = player.state()
        self.assertIn("+ BOARD", state)
        self.assertIn("  X = 2", state)
        self.assertIn("+ NEW", state)
        self.assertNotIn("+ OLD", state)
        # And every change after it.
        self.post_data(index, ident, "BOARD.X = 3\r\n")
        player.wait("BOARD.X = 3")
        self.assertIn("  X = 3", player.state())

    def test_player_joins_the_game_of_its_name_again_when_the_relay_lost_it(self):
        index, ident = self.new_game("Chess")
        proxy, player = self.start(index)
        player.wait("joined game %d as user 1" % index)
        player.wait("GLOBALS.USER_LIST += 1")
        # The game goes and comes back under the same name (its game server made it again).
        self.assertEqual(self.ask("GET", "/removegame", [("Index", str(index)),
                                                        ("ID", ident)]).reason, "OK")
        again, again_ident = self.new_game("Chess")
        player.wait("! rejoined game %d as user 1" % again)
        self.post_data(again, again_ident, "+ BOARD\r\nBOARD.X = 7\r\n")
        player.wait("BOARD.X = 7")
        state = player.state()
        self.assertIn("  GAME_INDEX = %d" % again, state)

    def test_player_removed_by_the_game_stops_reopening(self):
        index, ident = self.new_game("Chess")
        proxy, player = self.start(index)
        player.wait("GLOBALS.USER_LIST += 1")
        self.post_data(index, ident, "- USER1\r\n")
        player.wait("! you are no longer in the game (invalid user-data)")
        count = len(proxy.requests())
        time.sleep(1.0)
        self.assertEqual(len(proxy.requests()), count)


class TerminalPlayerWithAGame(GameServerCase):
    """The player against a real game server running the chat room."""

    def player(self, *args):
        player = Player(list(args))
        self.addCleanup(player.end)
        return player

    def finished(self, player):
        """Exit status and standard error of a player that ends by itself."""
        try:
            status = player.proc.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            self.fail("the player keeps running (got %r)" % player.output())
        return status, player.proc.stderr.read().decode("cp1252")

    def test_player_ends_after_a_leave_action_and_quit_then_is_no_failure(self):
        relay, index, _, _ = self.running_game("chatroom", "chat")
        address = "127.0.0.1:%d" % relay.port
        # Left by its action: the game takes the user out and the relay closes the stream.
        anna = self.player("--relay", address, "--game", str(index), "--name", "anna")
        anna.wait("CHAT.LINE1 = * anna has joined")
        anna.type("leave")
        status, err = self.finished(anna)
        self.assertEqual(status, 0)
        self.assertIn("! you are no longer in the game (invalid user-data)", anna.output())
        self.assertNotIn("failed", err)
        # /quit right after the action: whichever comes first, leaving is no failure.
        bob = self.player("--relay", address, "--game", str(index), "--name", "bob")
        bob.wait("CHAT.LINE3 = * bob has joined")
        bob.type("leave")
        bob.type("/quit")
        status, err = self.finished(bob)
        self.assertEqual(status, 0)
        self.assertNotIn("failed", err)
        wait(lambda: relay.game("chat")[1] == 0, "both users to be gone")

    def test_player_ends_when_the_game_ends(self):
        relay, index, gs_proc, gs_out = self.running_game("chatroom", "chat")
        anna = self.player("--relay", "127.0.0.1:%d" % relay.port, "--game-name", "chat",
                           "--name", "anna", "--comeback-wait", "1")
        anna.wait("CHAT.LINE1 = * anna has joined")
        gs_proc.send_signal(signal.SIGTERM)  # the game server removes its game and ends
        status, err = self.finished(anna)
        self.assertEqual(status, 0, err)
        self.assertIn("! the game has ended (game not found)", anna.output())

    def test_player_joins_the_game_of_its_name_whose_game_server_runs(self):
        _, _, relay = self.start_relay()

        def dead_game():
            reason, resp, _ = relay.request("GET", "/newgame", {"Game_Name": "chat"})
            self.assertEqual(reason, "OK")
            return int(resp.getheader("Index"))
        # Games of the same name that no game server runs, one listed before the running one
        # and one after it (newer).
        older = dead_game()
        _, gs_out = self.start_gameserver(relay.port, "chatroom", "chat")
        gs_out.wait("game created", 15)
        newer = dead_game()
        live = [i for i, _, _ in relay.games() if i not in (older, newer)][0]
        anna = self.player("--relay", "127.0.0.1:%d" % relay.port, "--game-name", "chat",
                           "--name", "anna")
        anna.wait("joined game %d as user 1" % live)
        anna.wait("CHAT.LINE1 = * anna has joined")
        # The older one was not even tried.
        self.assertEqual(dict((i, u) for i, u, _ in relay.games())[older], 0)
        anna.type("say hello")
        anna.wait("CHAT.LINE2 = anna: HELLO")

if __name__ == "__main__":
    unittest.main()
