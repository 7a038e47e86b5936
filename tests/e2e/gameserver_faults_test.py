#!/usr/bin/env python3
"""The game server and the relay through the faults an operator meets: a script that loops for
ever, signals while it runs, a start that cannot work, a relay restarted under a running game, a
game server killed and started again, and a game whose game server never comes back."""

import os
import signal
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vintor_process as vp  # noqa: E402
from gameserver_games_test import GameServerCase, Output, wait  # noqa: E402

RUNAWAY = (
    "#mainfile\r\n"
    "main() { print(\"main ran\"); };\r\n"
    "newuser(user_index, user_name) { print(\"joined \", user_name); };\r\n"
    "removeuser(user_index) { };\r\n"
    "action(user_index, data)\r\n"
    "{\r\n"
    "  if(equal(data, \"LOOP\")) { print(\"looping now\"); dowhile(1) { }; };\r\n"
    "  print(\"action \", data);\r\n"
    "};\r\n"
)
PLAYER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                      "vintor_player.py")
# Each followed by the place of the statement that was running.
DEFAULT_BUDGET_FAILURE = "Skript-Error: step budget exceeded: more than 10000000 steps ("
STOPPED_FAILURE = "Skript-Error: stopped: the program was asked to end while the script ran ("


class FaultCase(GameServerCase):
    def script_home(self, relay_port, name, text, game_name, settings=()):
        """A game server folder with one script of its own."""
        home = self.home()
        os.mkdir(os.path.join(home, "skript"))
        with open(os.path.join(home, "skript", name + ".VintorSkript"), "wb") as f:
            f.write(text.encode("latin-1"))
        vp.write_setting(home, "data.relayserver", "127.0.0.1:%d" % relay_port)
        vp.write_setting(home, "data.skriptname", name)
        vp.write_setting(home, "data.gamename", game_name)
        for key, value in settings:
            vp.write_setting(home, key, value)
        return home

    def example_home(self, relay_port, skript, game_name):
        home = self.home()
        os.mkdir(os.path.join(home, "skript"))
        examples = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "examples")
        for f in os.listdir(examples):
            if f.endswith(".VintorSkript"):
                with open(os.path.join(examples, f), "rb") as src, \
                        open(os.path.join(home, "skript", f), "wb") as dst:
                    dst.write(src.read())
        vp.write_setting(home, "data.relayserver", "127.0.0.1:%d" % relay_port)
        vp.write_setting(home, "data.skriptname", skript)
        vp.write_setting(home, "data.gamename", game_name)
        return home

    def relay_in(self, home, port):
        vp.write_setting(home, "data.serverport", port)
        proc, out = self.launch(vp.RELAY, home)
        wait(lambda: out.has("start server on port %d" % port), 15, "the relay's start")
        return proc, out

    def games_named(self, relay, name):
        return [g for g in relay.games() if g[2] == name]


class RunawayScripts(FaultCase):
    def test_default_budget_ends_an_endless_loop_and_the_game_goes_on(self):
        _, _, relay = self.start_relay()
        home = self.script_home(relay.port, "runaway", RUNAWAY, "runaway default")
        gs_proc, gs_out = self.launch(vp.GAMESERVER, home)
        gs_out.wait("main ran", 15)
        wait(lambda: relay.game("runaway default") is not None, 10, "the game on the relay")
        index, _ = relay.game("runaway default")
        anna = self.player(relay, index, "anna")
        gs_out.wait("joined anna")
        anna.act("loop")
        gs_out.wait("looping now")
        gs_out.wait_starting(DEFAULT_BUDGET_FAILURE, 120)
        anna.act("hello")
        gs_out.wait("action HELLO")
        rc, _, _ = vp.stop(gs_proc)
        self.assertEqual(rc, 0)
        self.assertIsNone(relay.game("runaway default"))

    def test_a_signal_ends_the_loop_stops_the_game_and_removes_it(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig):
                _, _, relay = self.start_relay()
                name = "runaway %d" % sig
                # No budget: only the signal can end the loop.
                home = self.script_home(relay.port, "runaway", RUNAWAY, name,
                                        [("data.skriptstepbudget", 0)])
                gs_proc, gs_out = self.launch(vp.GAMESERVER, home)
                gs_out.wait("main ran", 15)
                wait(lambda: relay.game(name) is not None, 10, "the game on the relay")
                index, _ = relay.game(name)
                anna = self.player(relay, index, "anna")
                gs_out.wait("joined anna")
                anna.act("loop")
                # Logged just before the loop: on standard output while the loop runs.
                gs_out.wait("looping now")
                time.sleep(0.5)
                self.assertIsNone(gs_proc.poll())
                gs_proc.send_signal(sig)
                gs_proc.wait(20)
                self.assertEqual(gs_proc.returncode, 0)
                gs_out.thread.join(5)
                self.assertTrue(gs_out.starting(STOPPED_FAILURE), gs_out.lines)
                self.assertTrue(gs_out.has("stop game"))
                self.assertTrue(gs_out.has("game removed from relayserver"))
                self.assertIsNone(relay.game(name))
                wait(lambda: anna.closed, 10, "the player's stream to close with the game")

    def test_sighup_stops_a_running_game_as_sigterm_does(self):
        relay, index, gs_proc, gs_out = self.running_game("chatroom", "hangup")
        gs_proc.send_signal(signal.SIGHUP)
        gs_proc.wait(15)
        self.assertEqual(gs_proc.returncode, 0)
        gs_out.thread.join(5)
        self.assertTrue(gs_out.has("game removed from relayserver"))
        self.assertIsNone(relay.game("hangup"))


class StartsThatCannotWork(FaultCase):
    def run_to_end(self, name, home):
        proc = vp.start(name, home, ["-STARTSERVER"])
        try:
            out, err = proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            raise AssertionError("the program did not end")
        return proc.returncode, out.decode("latin-1"), err.decode("latin-1")

    def test_relay_on_a_port_in_use_says_so_and_ends_non_zero(self):
        port = vp.free_port()
        home = self.home()
        vp.write_setting(home, "data.serverport", port)
        import socket
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
            taken.bind(("0.0.0.0", port))
            taken.listen(1)
            rc, out, err = self.run_to_end(vp.RELAY, home)
        self.assertNotEqual(rc, 0)
        self.assertIn("cannot listen on port %d" % port, err)
        self.assertIn("cannot listen on port %d" % port, out)

    def test_game_server_without_its_script_says_so_and_ends_non_zero(self):
        _, _, relay = self.start_relay()
        home = self.home()
        vp.write_setting(home, "data.relayserver", "127.0.0.1:%d" % relay.port)
        vp.write_setting(home, "data.skriptname", "nowhere")
        vp.write_setting(home, "data.gamename", "no script")
        rc, out, err = self.run_to_end(vp.GAMESERVER, home)
        self.assertNotEqual(rc, 0)
        self.assertIn("nowhere.VintorSkript", err)
        self.assertIn("not found", err)
        self.assertEqual(relay.games(), [], "no game was created")

    def test_a_start_that_works_still_ends_with_status_zero(self):
        _, _, relay = self.start_relay()
        home = self.script_home(relay.port, "runaway", RUNAWAY, "fine")
        gs_proc, gs_out = self.launch(vp.GAMESERVER, home)
        gs_out.wait("main ran", 15)
        rc, _, err = vp.stop(gs_proc)
        self.assertEqual(rc, 0)
        self.assertEqual(err, b"")


class RelayRestart(FaultCase):
    def test_the_game_is_created_again_and_a_new_player_gets_its_state(self):
        port = vp.free_port()
        relay_home = self.home()
        # A relay without its journal comes back without the game.
        vp.write_setting(relay_home, "data.journal", "0")
        relay_proc, _ = self.relay_in(relay_home, port)
        relay = self.relay_client(port)
        home = self.example_home(port, "chatroom", "restarted chat")
        gs_proc, gs_out = self.launch(vp.GAMESERVER, home)
        gs_out.wait("game created", 15)
        wait(lambda: relay.game("restarted chat") is not None, 10, "the game on the relay")
        index, _ = relay.game("restarted chat")
        anna = self.player(relay, index, "anna")
        anna.wait("CHAT.LINE1 = * anna has joined")
        anna.act("topic before the restart", "say first words")
        anna.wait("CHAT.TOPIC = BEFORE THE RESTART")
        anna.wait("CHAT.LINE3 = anna: FIRST WORDS")
        # The terminal player, joined by the game's name.
        terminal = subprocess.Popen(
            [sys.executable, PLAYER, "--relay", "127.0.0.1:%d" % port, "--game-name",
             "restarted chat", "--name", "tess"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

        def end_terminal():
            if terminal.poll() is None:
                terminal.kill()
            terminal.wait(10)
            terminal.stdin.close()
            terminal.stdout.close()
        self.addCleanup(end_terminal)
        terminal_out = Output(terminal)
        terminal_out.wait("CHAT.LINE4 = * tess has joined")

        relay_proc.kill()
        relay_proc.wait(10)
        wait(lambda: anna.closed, 10, "the player's stream to end with the relay")
        relay_proc, _ = self.relay_in(relay_home, port)
        gs_out.wait("game created", 30)  # once more
        wait(lambda: len([l for l in gs_out.lines if l == "game created"]) == 2, 30,
             "the game created again in %r" % gs_out.lines)
        lost = gs_out.starting("relayserver lost game %d" % index)
        self.assertEqual(len(lost), 1, gs_out.lines)
        self.assertEqual(len(gs_out.starting("Error in SendDataInterface: Server-Response: game"
                                             " not found")), 0)
        wait(lambda: relay.game("restarted chat") is not None, 10, "the game on the new relay")
        new_index, _ = relay.game("restarted chat")
        # The whole area is the new game's first post: a player who joins gets it.
        bob = self.player(relay, new_index, "bob")
        bob.wait("CHAT.TOPIC = BEFORE THE RESTART")
        bob.wait("CHAT.LINE3 = anna: FIRST WORDS")
        # The old users are gone from the game server too: the chat told of them leaving.
        bob.wait("CHAT.LINE5 = * anna has left")
        bob.wait("CHAT.LINE6 = * tess has left")
        wait(lambda: any(l.startswith("CHAT.LINE") and l.endswith("* bob has joined")
                         for l in bob.lines), 10, "bob's join in %r" % bob.lines[-10:])
        # The terminal player joins the game of its name again by itself and gets its state.
        wait(lambda: terminal_out.starting("! rejoined game %d as user " % new_index), 45,
             "the terminal player to rejoin in %r" % terminal_out.lines)
        terminal_out.wait("CHAT.TOPIC = BEFORE THE RESTART")
        # The state of the new game holds the old game's lines and tess's new join.
        wait(lambda: any(l.endswith("* tess has joined") and not l.startswith("CHAT.LINE4 ")
                         for l in terminal_out.lines), 10,
             "tess to join the new game in %r" % terminal_out.lines[-10:])
        bob.act("say after the restart")
        wait(lambda: any(l.endswith("= bob: AFTER THE RESTART") for l in terminal_out.lines), 10,
             "bob's line on the terminal player in %r" % terminal_out.lines[-10:])
        terminal.stdin.write(b"/quit\n")
        terminal.stdin.flush()
        terminal.wait(10)
        rc, _, _ = vp.stop(gs_proc)
        self.assertEqual(rc, 0)
        self.assertIsNone(relay.game("restarted chat"))

    def relay_client(self, port):
        from gameserver_games_test import RelayClient
        return RelayClient(port)


class GameServerRestart(FaultCase):
    def test_a_killed_game_server_started_again_takes_over_its_game(self):
        _, relay_out, relay = self.start_relay()
        home = self.example_home(relay.port, "chatroom", "phoenix")
        gs_proc, gs_out = self.launch(vp.GAMESERVER, home)
        gs_out.wait("game created", 15)
        wait(lambda: relay.game("phoenix") is not None, 10, "the game on the relay")
        first, _ = relay.game("phoenix")
        record = os.path.join(home, "data.currentgame")
        self.assertTrue(os.path.exists(record))
        self.assertEqual(stat.S_IMODE(os.stat(record).st_mode), 0o600)
        anna = self.player(relay, first, "anna")
        anna.wait("CHAT.LINE1 = * anna has joined")
        anna.act("say before")
        anna.wait("CHAT.LINE2 = anna: BEFORE")

        gs_proc.kill()
        gs_proc.wait(10)
        self.assertEqual(len(self.games_named(relay, "phoenix")), 1)
        gs_proc, gs_out = self.launch(vp.GAMESERVER, home)
        gs_out.wait("game %d taken over on relayserver 127.0.0.1:%d: the script starts afresh "
                    "and its area is posted whole" % (first, relay.port), 15)
        # The fresh script's area, and the user the relay announced again to it.
        anna.wait("CHAT.COUNT = 0", 15)
        wait(lambda: "CHAT.LINE1 = * anna has joined" in anna.after("CHAT.COUNT = 0"), 15,
             "anna announced to the fresh script in %r" % anna.lines[-10:])
        anna.act("say after")
        anna.wait("CHAT.LINE2 = anna: AFTER")
        self.assertFalse(anna.closed)
        self.assertFalse(gs_out.has("game created"))
        self.assertEqual(self.games_named(relay, "phoenix"), [(first, 1, "phoenix")])
        # The identifier is a secret: it is in no log line.
        with open(record, "rb") as f:
            secret = f.read().split(b"\r\n")[1].decode("latin-1")
        self.assertTrue(secret)
        for line in gs_out.lines + relay_out.lines:
            self.assertNotIn(secret, line)
        # A game removed cleanly leaves no record behind.
        rc, _, _ = vp.stop(gs_proc)
        self.assertEqual(rc, 0)
        self.assertFalse(os.path.exists(record))
        self.assertEqual(self.games_named(relay, "phoenix"), [])

    def test_an_earlier_game_the_relay_no_longer_has_is_created_again(self):
        _, _, relay = self.start_relay()
        home = self.example_home(relay.port, "chatroom", "gone before")
        with open(os.path.join(home, "data.currentgame"), "wb") as f:
            f.write(b"7\r\nabcdefghijklmnopqrst\r\n127.0.0.1:%d\r\n" % relay.port)
        gs_proc, gs_out = self.launch(vp.GAMESERVER, home)
        gs_out.wait("relayserver lost game 7 (game not found): the game is created again, its "
                    "users join again", 15)
        gs_out.wait("game created", 15)
        self.assertEqual(len(self.games_named(relay, "gone before")), 1)

    def test_an_earlier_game_on_another_relay_is_removed_there_first(self):
        _, _, old_relay = self.start_relay()
        old_home = self.example_home(old_relay.port, "chatroom", "moved")
        gs_proc, gs_out = self.launch(vp.GAMESERVER, old_home)
        gs_out.wait("game created", 15)
        wait(lambda: old_relay.game("moved") is not None, 10, "the game on the first relay")
        old_index, _ = old_relay.game("moved")
        gs_proc.kill()
        gs_proc.wait(10)
        _, _, relay = self.start_relay()
        vp.write_setting(old_home, "data.relayserver", "127.0.0.1:%d" % relay.port)
        gs_proc, gs_out = self.launch(vp.GAMESERVER, old_home)
        gs_out.wait("earlier game %d removed from relayserver 127.0.0.1:%d" % (
            old_index, old_relay.port), 15)
        gs_out.wait("game created", 15)
        self.assertIsNone(old_relay.game("moved"))
        self.assertEqual(len(self.games_named(relay, "moved")), 1)


class OrphanedGames(FaultCase):
    def test_a_game_whose_game_server_is_gone_is_removed_after_the_setting(self):
        port = vp.free_port()
        relay_home = self.home()
        vp.write_setting(relay_home, "data.orphanedgameseconds", 2)
        relay_proc, relay_out = self.relay_in(relay_home, port)
        from gameserver_games_test import RelayClient
        relay = RelayClient(port)
        wait(lambda: self._listening(port), 15, "the relay to listen")

        killed = self.example_home(port, "chatroom", "orphan")
        alive = self.example_home(port, "chatroom", "alive")
        gs_killed, out_killed = self.launch(vp.GAMESERVER, killed)
        gs_alive, out_alive = self.launch(vp.GAMESERVER, alive)
        out_killed.wait("game created", 15)
        out_alive.wait("game created", 15)
        wait(lambda: relay.game("orphan") is not None and relay.game("alive") is not None, 10,
             "both games on the relay")
        index, _ = relay.game("orphan")
        anna = self.player(relay, index, "anna")
        anna.wait("CHAT.LINE1 = * anna has joined")
        gs_killed.kill()
        gs_killed.wait(10)
        killed_at = time.monotonic()
        line = ("game %d (orphan) was removed: its game server had no action stream open and "
                "made no post for 2 s" % index)
        relay_out.wait(line, 20)
        self.assertIsNone(relay.game("orphan"))
        wait(lambda: anna.closed, 10, "the orphaned game's player to be let go")
        # A game whose game server keeps its stream is kept, however long it is quiet.
        while time.monotonic() - killed_at < 4:
            time.sleep(0.1)
        self.assertIsNotNone(relay.game("alive"))
        removed = [l for l in relay_out.lines if "was removed: its game server" in l]
        self.assertEqual(len(removed), 1, relay_out.lines)

    @staticmethod
    def _listening(port):
        import socket
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False


if __name__ == "__main__":
    unittest.main()
