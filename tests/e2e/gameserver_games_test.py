#!/usr/bin/env python3
"""The game server end to end: a relay and a game server running an example game as processes,
with players speaking the relay protocol from this file (Python standard library only)."""

import os
import re
import shutil
import signal
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vintor_process as vp  # noqa: E402

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")


def wait(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    raise AssertionError("timed out after %.0f s waiting for %s" % (timeout, what))


class Output:
    """Collects the lines a program writes to standard output (its main window log)."""

    def __init__(self, proc):
        self.lines = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, args=(proc.stdout,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for raw in iter(stream.readline, b""):
            with self.lock:
                self.lines.append(raw.decode("latin-1").rstrip("\r\n"))

    def has(self, line):
        with self.lock:
            return line in self.lines

    def starting(self, prefix):
        with self.lock:
            return [l for l in self.lines if l.startswith(prefix)]

    def wait(self, line, timeout=10):
        wait(lambda: self.has(line), timeout, "log line %r in %r" % (line, self.lines))

    def wait_starting(self, prefix, timeout=10):
        """Waits for a line that begins with prefix (a script failure goes on with its place)."""
        wait(lambda: self.starting(prefix), timeout, "log line %r... in %r" % (prefix, self.lines))

    def find(self, pattern):
        """The match of the first line that pattern (a regular expression) finds, or None."""
        with self.lock:
            for line in self.lines:
                m = re.search(pattern, line)
                if m:
                    return m
        return None

    def wait_match(self, pattern, timeout=15):
        wait(lambda: self.find(pattern) is not None, timeout,
             "a line matching %r in %r" % (pattern, self.lines))
        return self.find(pattern)


class RelayClient:
    """Requests to the relay: parameters in headers, success when the reason text is OK."""

    def __init__(self, port):
        self.port = port
        self.client = vp.relay_client(port)

    def request(self, method, page, headers=None, body=None):
        """(reason text, answer, body) of one request on a connection of its own."""
        return self.client.ask(method, page, headers, body)

    def games(self):
        return self.client.game_list()

    def game(self, name):
        for index, users, n in self.games():
            if n == name:
                return index, users
        return None


class Player:
    """One user: joins, keeps one user stream open in a thread (not opened again when it ends),
    posts actions, leaves."""

    def __init__(self, relay, game_index, name):
        self.relay = relay
        self.game = game_index
        self.lines = []
        self.closed = False
        self.lock = threading.Lock()
        self.user = vp.vintor_client.Player(relay.client, on_line=self._line)
        self.user.join(game_index, name, start=False)
        self.index = self.user.index
        self.user_id = self.user.user_id
        # The stream is open (its head came) before the player is handed out.
        conn, answer = self.user.open_stream()
        assert conn is not None, answer
        threading.Thread(target=self._read, args=(conn, answer), daemon=True).start()

    def _line(self, line):
        with self.lock:
            self.lines.append(line)

    def _read(self, conn, answer):
        self.user.read_stream(conn, answer)
        with self.lock:
            self.closed = True

    def has(self, line):
        with self.lock:
            return line in self.lines

    def wait(self, line, timeout=10):
        wait(lambda: self.has(line), timeout,
             "%r on the stream of user %d (got %r)" % (line, self.index, self.lines[-15:]))

    def after(self, line):
        """The lines that came after the first occurrence of line."""
        with self.lock:
            return self.lines[self.lines.index(line) + 1:]

    def headers(self):
        return self.user.headers()

    def act(self, *actions):
        body = "|" + "".join(a + ";|" for a in actions)
        reason, _, _ = self.relay.request("POST", "/action", self.headers(), body.encode("latin-1"))
        assert reason == "OK", reason

    def leave(self):
        reason, _, _ = self.relay.request("GET", "/removeuser", self.headers())
        assert reason == "OK", reason

    def close(self):
        self.user.stop()


class GameServerCase(unittest.TestCase):
    """Starts programs in fresh folders; every process is killed at the end."""

    def home(self):
        home = vp.fresh_home()
        self.addCleanup(shutil.rmtree, home, True)
        self.addCleanup(shutil.rmtree, home.rstrip("/") + ".config", True)
        return home

    def launch(self, name, home):
        proc = vp.start(name, home, ["-STARTSERVER"])

        def end():
            if proc.poll() is None:
                proc.kill()
            proc.wait(10)
            proc.stdout.close()
            proc.stderr.close()
        self.addCleanup(end)
        return proc, Output(proc)

    def start_relay(self, port=None):
        port = port or vp.free_port()
        home = self.home()
        vp.write_setting(home, "data.serverport", port)
        proc, out = self.launch(vp.RELAY, home)

        wait(lambda: vp.listening(port), 15, "the relay to listen on %d" % port)
        return proc, out, RelayClient(port)

    def start_gameserver(self, relay_port, skript, game_name, interval=100):
        home = self.home()
        os.mkdir(os.path.join(home, "skript"))
        for f in os.listdir(EXAMPLES):
            if f.endswith(".VintorSkript"):
                shutil.copy(os.path.join(EXAMPLES, f), os.path.join(home, "skript", f))
        vp.write_setting(home, "data.relayserver", "127.0.0.1:%d" % relay_port)
        vp.write_setting(home, "data.skriptname", skript)
        vp.write_setting(home, "data.gamename", game_name)
        vp.write_setting(home, "data.senddatainterval", interval)
        return self.launch(vp.GAMESERVER, home)

    def running_game(self, skript, game_name):
        """A relay and a game server whose game the relay has confirmed."""
        relay_proc, relay_out, relay = self.start_relay()
        gs_proc, gs_out = self.start_gameserver(relay.port, skript, game_name)
        gs_out.wait("game created", 15)
        wait(lambda: relay.game(game_name) is not None, 10, "the game on the relay")
        index, _ = relay.game(game_name)
        return relay, index, gs_proc, gs_out

    def player(self, relay, index, name):
        p = Player(relay, index, name)
        self.addCleanup(p.close)
        return p


class ChatRoom(GameServerCase):
    def test_joins_actions_and_departures(self):
        relay, index, gs_proc, gs_out = self.running_game("chatroom", "chat e2e")
        gs_out.wait("chat room is open")
        anna = self.player(relay, index, "anna")
        # The join reached the script's newuser, whose changes reach the joining user.
        anna.wait("CHAT.LINE1 = * anna has joined")
        anna.wait("PRIVATE1.MESSAGE = hello anna, say something with SAY <text>")
        gs_out.wait("anna joined the chat as user 1")
        bob = self.player(relay, index, "bob")
        bob.wait("CHAT.LINE2 = * bob has joined")
        anna.wait("CHAT.LINE2 = * bob has joined")

        # An action reaches the script's action; its game commands reach every user stream.
        anna.act("say hello there")
        for p in (anna, bob):
            p.wait("CHAT.LINE3 = anna: HELLO THERE")
            p.wait("CHAT.COUNT = 3")
        self.assertLess(anna.after("CHAT.LINE3 = anna: HELLO THERE").index("CHAT.COUNT = 3"), 3)
        bob.act("topic board games", "say hi", "dance")
        for p in (anna, bob):
            p.wait("CHAT.TOPIC = BOARD GAMES")
            p.wait("CHAT.LINE5 = bob: HI")
        bob.wait("PRIVATE2.MESSAGE = unknown action DANCE")

        # Leaving through the relay runs removeuser and removes the user everywhere.
        bob.leave()
        anna.wait("CHAT.LINE6 = * bob has left")
        anna.wait("GLOBALS.USER_LIST -= 2")
        anna.wait("- USER2")
        gs_out.wait("user 2 left the chat")
        wait(lambda: bob.closed, 10, "the leaving user's stream to close")
        wait(lambda: relay.game("chat e2e") == (index, 1), 10, "one user in the game list")

        # Leaving through the script's own action removes the user as well.
        anna.act("leave")
        wait(lambda: anna.closed, 10, "the stream of the user who left to close")
        wait(lambda: relay.game("chat e2e") == (index, 0), 10, "no user in the game list")
        self.assertEqual(gs_out.starting("Skript-Error"), [])
        self.assertIsNone(gs_proc.poll())

    def test_stopping_removes_the_game_from_the_relay(self):
        relay, index, gs_proc, gs_out = self.running_game("chatroom", "chat stop")
        anna = self.player(relay, index, "anna")
        anna.wait("CHAT.LINE1 = * anna has joined")
        gs_proc.send_signal(signal.SIGTERM)
        gs_proc.wait(15)
        self.assertEqual(gs_proc.returncode, 0)
        gs_out.thread.join(5)
        self.assertTrue(gs_out.has("stop game"))
        self.assertTrue(gs_out.has("game removed from relayserver"))
        self.assertIsNone(relay.game("chat stop"))
        wait(lambda: anna.closed, 10, "the player's stream to close with the game")


class TicTacToe(GameServerCase):
    def test_turn_clock_moves_and_results(self):
        relay, index, _, gs_out = self.running_game("tictactoe", "ttt e2e")
        x = self.player(relay, index, "xena")
        x.wait("USER1.ROLE = X")
        o = self.player(relay, index, "otto")
        for p in (x, o):
            p.wait("USER2.ROLE = O")
            p.wait("BOARD.STATE = PLAYING")
        gs_out.wait("new round, X to move")
        # The turn clock is a chain of script timers, one second apart.
        x.wait("BOARD.CLOCK = 19", 5)
        o.wait("BOARD.CLOCK = 18", 5)

        o.act("move 1")
        o.wait("USER2.MESSAGE = it is not your turn")
        x.act("seconds 2", "move 5")
        for p in (x, o):
            p.wait("BOARD.CELLS = ----X----")
            p.wait("BOARD.TURN = O")
        # O lets its two seconds run out.
        for p in (x, o):
            p.wait("BOARD.MESSAGE = O ran out of time, X wins", 6)
            p.wait("BOARD.RESULT = X")
            p.wait("BOARD.STATE = OVER")

        x.act("seconds 30", "restart")
        x.wait("BOARD.CELLS = ---------")
        for who, cell in ((x, 1), (o, 4), (x, 2), (o, 5), (x, 3)):
            who.act("move %d" % cell)
            time.sleep(0.2)
        for p in (x, o):
            p.wait("BOARD.CELLS = XXXOO----")
            p.wait("BOARD.MESSAGE = X wins")

        # A player who leaves frees the seat; the next user who joins takes it.
        o.leave()
        x.wait("BOARD.MESSAGE = O has left, waiting for a player")
        x.wait("BOARD.PLAYERO = 0")
        third = self.player(relay, index, "tom")
        third.wait("USER3.ROLE = O")
        third.wait("BOARD.STATE = PLAYING")
        self.assertEqual(gs_out.starting("Skript-Error"), [])


class RelayLink(GameServerCase):
    def test_relay_down_at_start_is_retried_until_up(self):
        port = vp.free_port()
        gs_proc, gs_out = self.start_gameserver(port, "chatroom", "late relay")
        # The creation fails and is repeated every 5 seconds.
        wait(lambda: gs_out.starting("Error in SendDataInterface: "), 10, "a failed creation")
        self.assertFalse(gs_out.has("game created"))
        _, relay_out, relay = self.start_relay(port)
        gs_out.wait("game created", 12)
        gs_out.wait("chat room is open")
        wait(lambda: relay.game("late relay") is not None, 5, "the game on the relay")
        index, _ = relay.game("late relay")
        anna = self.player(relay, index, "anna")
        anna.wait("CHAT.LINE1 = * anna has joined")

    def test_a_second_signal_ends_a_stop_that_waits_for_the_relay(self):
        relay_proc, _, relay = self.start_relay()
        gs_proc, gs_out = self.start_gameserver(relay.port, "chatroom", "orphan")
        gs_out.wait("game created", 15)
        relay_proc.kill()
        relay_proc.wait(10)
        gs_proc.send_signal(signal.SIGINT)
        gs_out.wait("stop game")
        time.sleep(1.0)
        self.assertIsNone(gs_proc.poll(), "the program waits for the relay's answer")
        gs_proc.send_signal(signal.SIGINT)
        gs_proc.wait(5)
        self.assertEqual(gs_proc.returncode, 0)

    def test_a_stop_that_the_relay_never_confirms_ends_after_ten_seconds(self):
        relay_proc, _, relay = self.start_relay()
        gs_proc, gs_out = self.start_gameserver(relay.port, "chatroom", "orphan 2")
        gs_out.wait("game created", 15)
        relay_proc.kill()
        relay_proc.wait(10)
        started = time.monotonic()
        gs_proc.send_signal(signal.SIGTERM)
        gs_proc.wait(20)
        took = time.monotonic() - started
        self.assertEqual(gs_proc.returncode, 0)
        self.assertGreater(took, 9)
        self.assertFalse(gs_out.has("game removed from relayserver"))

    def test_a_signal_with_no_game_running_ends_at_once(self):
        home = self.home()
        proc = vp.start(vp.GAMESERVER, home, ["-LOG2"])
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        vp.wait_ready(home)
        rc, out, _ = vp.stop(proc, signal.SIGTERM, timeout=5)
        self.assertEqual(rc, 0)
        self.assertNotIn(b"stop game", out)


if __name__ == "__main__":
    unittest.main()
