#!/usr/bin/env python3
"""The relay's journal with the real programs: a chat game with players who talk and join all
the time, the relay killed with SIGKILL at random moments (during posts, joins and rewrites of
its journal) and started again on the same folder. The game goes on under its index, no player
joins again, every player's copy equals the game server's area once it has resynced, and every
action a player was told OK about is counted once by the script."""

import html
import http.client
import os
import random
import signal
import socket
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "soak"))
import model  # noqa: E402
import vintor_process as vp  # noqa: E402
from gameserver_faults_test import FaultCase  # noqa: E402
from gameserver_games_test import RelayClient, wait  # noqa: E402


def request(port, method, page, headers, body=None, timeout=5):
    """(reason, response headers); raises OSError when the relay gave no answer."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, page, body=body, headers=headers)
        resp = conn.getresponse()
        resp.read()
        return resp.reason, resp
    except (http.client.HTTPException, socket.timeout) as e:
        raise OSError(repr(e))
    finally:
        conn.close()


class Player:
    """A user who keeps its stream open, opening it again (with Resync: 1) whenever it ends,
    and who may talk: every SAY told OK is counted, and so is every one left without answer."""

    def __init__(self, port, game, name):
        self.port, self.game, self.name = port, game, name
        reason, resp = request(port, "GET", "/newuser", {"Index": str(game), "User_Name": name})
        assert reason == "OK", reason
        self.index = int(resp.getheader("User_Index"))
        self.user_id = resp.getheader("User_ID")
        self.lock = threading.Lock()
        self.area = model.Area()
        self.streams = 0
        self.refused = []  # answers other than OK to a stream or an action
        self.ok = 0
        self.unanswered = 0
        self.stop = threading.Event()
        self.sock = None
        threading.Thread(target=self._stream, daemon=True).start()

    def headers(self):
        return {"Index": str(self.game), "User_Index": str(self.index), "User_ID": self.user_id}

    def _stream(self):
        while not self.stop.is_set():
            try:
                self._one_stream()
            except OSError:
                pass
            time.sleep(0.1)

    def _one_stream(self):
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=60)
        self.sock = sock
        try:
            sock.sendall(("GET /data HTTP/1.1\r\nHost: 127.0.0.1\r\nIndex: %d\r\nUser_Index: %d"
                          "\r\nUser_ID: %s\r\nInterval: 0\r\n%s\r\n"
                          % (self.game, self.index, self.user_id,
                             "Resync: 1\r\n" if self.streams else "")).encode("latin-1"))
            buf = b""
            while b"\r\n\r\n" not in buf:
                chunk = sock.recv(65536)
                if not chunk:
                    return
                buf += chunk
            head, buf = buf.split(b"\r\n\r\n", 1)
            if not head.startswith(b"HTTP/1.1 200 OK"):
                with self.lock:
                    self.refused.append(head.split(b"\r\n", 1)[0].decode("latin-1"))
                time.sleep(0.5)
                return
            # Every stream begins with the whole state: the copy is built anew.
            area = model.Area()
            with self.lock:
                self.area = area
                self.streams += 1
            while True:
                while b"\r\n" in buf:
                    line, buf = buf.split(b"\r\n", 1)
                    with self.lock:
                        area.apply_line(line.decode("latin-1"), lenient=True)
                chunk = sock.recv(65536)
                if not chunk:
                    return
                buf += chunk
        finally:
            sock.close()

    def say(self, text):
        body = ("|say %s;|" % text).encode("latin-1")
        try:
            reason, _ = request(self.port, "POST", "/action", self.headers(), body)
        except OSError:
            with self.lock:
                self.unanswered += 1
            return
        with self.lock:
            if reason == "OK":
                self.ok += 1
            else:
                self.refused.append(reason)

    def get(self, obj, name):
        with self.lock:
            return self.area.get(obj, name)

    def canonical(self):
        with self.lock:
            return self.area.canonical()

    def close(self):
        self.stop.set()
        if self.sock:
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def game_server_area(metrics_port):
    """The game server's area from its status page."""
    reason, body = None, b""
    conn = http.client.HTTPConnection("127.0.0.1", metrics_port, timeout=5)
    try:
        conn.request("GET", "/status")
        resp = conn.getresponse()
        reason, body = resp.reason, resp.read()
    finally:
        conn.close()
    assert reason == "OK", reason
    text = body.decode("latin-1")
    text = html.unescape(text[text.index("<pre>") + 5:text.index("</pre>")])
    area = model.Area()
    for line in text.split("\n"):
        if line:
            area.apply_line(line, lenient=True)
    return area


class RelayJournal(FaultCase):
    def listening(self, port):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False

    def test_the_game_goes_on_through_sigkills_of_the_relay(self):
        rng = random.Random()
        seed = rng.randrange(1 << 30)
        rng.seed(seed)
        port = vp.free_port()
        relay_home = self.home()
        # Small, so that the journal is rewritten all the time and kills meet rewrites too.
        vp.write_setting(relay_home, "data.journalrewritebytes", 8192)
        relay_proc, _ = self.relay_in(relay_home, port)
        metrics_port = vp.free_port()
        home = self.example_home(port, "chatroom", "journal chat")
        vp.write_setting(home, "data.metricsaddress", "127.0.0.1:%d" % metrics_port)
        gs_proc, gs_out = self.launch(vp.GAMESERVER, home)
        gs_out.wait("game created", 15)
        relay = RelayClient(port)
        wait(lambda: relay.game("journal chat") is not None, 10, "the game on the relay")
        index, _ = relay.game("journal chat")

        players = []
        players_lock = threading.Lock()
        running = threading.Event()
        running.set()

        def add_player(name):
            p = Player(port, index, name)
            self.addCleanup(p.close)
            with players_lock:
                players.append(p)

        for k in range(3):
            add_player("talker%d" % k)

        def talk(p):
            k = 0
            while running.is_set():
                k += 1
                p.say("%s %d" % (p.name, k))
                time.sleep(rng.uniform(0.0, 0.03))

        joins = {"ok": 0, "unanswered": 0}

        def join_more():
            k = 0
            while running.is_set():
                k += 1
                try:
                    add_player("joiner%d" % k)
                    joins["ok"] += 1
                except OSError:
                    joins["unanswered"] += 1
                time.sleep(rng.uniform(0.05, 0.3))

        threads = [threading.Thread(target=talk, args=(p,), daemon=True) for p in list(players)]
        threads.append(threading.Thread(target=join_more, daemon=True))
        for t in threads:
            t.start()

        modes = ["everysec", "always", "no", "everysec"]
        for round_ in range(len(modes)):
            time.sleep(rng.uniform(0.3, 1.5))
            relay_proc.send_signal(signal.SIGKILL)
            relay_proc.wait(10)
            vp.write_setting(relay_home, "data.journalsync", modes[round_])
            relay_proc, _ = self.relay_in(relay_home, port)
            # The game server comes back to it by itself (its stream and posts are repeated).
            wait(lambda: any(p.streams >= round_ + 2 for p in players[:3]), 30,
                 "the players' streams to open again (seed %d)" % seed)
        time.sleep(1.0)
        running.clear()
        for t in threads:
            t.join(30)

        # The last word: once every copy holds it, everything before it has arrived.
        marker = "END %d" % rng.randrange(1 << 30)
        talker = players[0]
        wait(lambda: request(port, "POST", "/action", talker.headers(),
                             ("|topic %s;|" % marker).encode("latin-1"))[0] == "OK", 30,
             "the closing action")
        wait(lambda: all(p.get("CHAT", "TOPIC") == marker for p in players), 30,
             "every player's copy to hold the closing topic (seed %d): %r" % (
                 seed, [(p.name, p.get("CHAT", "TOPIC")) for p in players
                        if p.get("CHAT", "TOPIC") != marker][:5]))
        wait(lambda: game_server_area(metrics_port).get("CHAT", "TOPIC") == marker, 30,
             "the game server's area to hold the closing topic")

        # One game all along, under its index, never created again.
        self.assertEqual([g[0] for g in relay.games() if g[2] == "journal chat"], [index])
        self.assertEqual(len([l for l in gs_out.lines if l == "game created"]), 1, gs_out.lines)
        self.assertEqual(gs_out.starting("relayserver lost game"), [])
        gs = game_server_area(metrics_port)
        # Every object as the players hold it, each copy what its player sees of it (the chat
        # room's private answers are seen by their user alone).
        whole = {}
        for p in players:
            whole.update(p.canonical())
        for p in players:
            self.assertEqual(p.refused, [], "%s (seed %d)" % (p.name, seed))
            seen = model.seen_by(whole, p.index)
            self.assertEqual(p.canonical(), seen, "%s: %s" % (
                p.name, model.diff(seen, p.canonical())))
            # Every user who was told it joined is still in the game, on both sides.
            self.assertIsNotNone(gs.get("USER%d" % p.index, "NAME"), p.name)
        # The relay's copy equals the game server's area (digests are not on its status page).
        relay_copy = model.Area()
        relay_copy.objects = whole
        for name, values in gs.objects.items():
            if not any(model.sees(values, p.index) for p in players):
                continue  # seen by no player here (none holds it)
            for key, value in values.items():
                if key in ("USER_ID", "GAME_ID"):
                    continue
                self.assertEqual(relay_copy.get(name, key), value, "%s.%s" % (name, key))
        # No SAY told OK lost, none counted twice; those left without answer may have been.
        for p in players[:3]:
            lines = int(gs.get("USER%d" % p.index, "LINES"))
            self.assertGreater(p.ok, 0)
            self.assertTrue(p.ok <= lines <= p.ok + p.unanswered,
                            "%s: %d told OK, %d unanswered, %d counted (seed %d)" % (
                                p.name, p.ok, p.unanswered, lines, seed))
        self.assertGreater(joins["ok"], 0)
        sys.stderr.write("seed %d: %d players, %d SAY told OK, %d unanswered, %d joins told OK, "
                         "%d unanswered\n" % (seed, len(players), sum(p.ok for p in players),
                                               sum(p.unanswered for p in players), joins["ok"],
                                               joins["unanswered"]))
        rc, _, _ = vp.stop(gs_proc)
        self.assertEqual(rc, 0)


if __name__ == "__main__":
    unittest.main()
