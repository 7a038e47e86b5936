#!/usr/bin/env python3
"""Three relays as one, end to end: a real Redis and a real HAProxy (its configuration made by
scripts/cluster.sh) started here, game servers and players speaking only to the front. Games
land on every relay; players reach their game's relay and play; the game list through the front
lists every game; a relay killed and started again has its games back (its journal) while the
others play on; Redis stopped and started; and at the end every player holds the state of its
game server."""

import html
import http.client
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "soak"))
import model  # noqa: E402
import vintor_process as vp  # noqa: E402
from gameserver_games_test import Output, Player, RelayClient, wait  # noqa: E402

Area = vp.vintor_client.Area

EXAMPLES = os.path.join(ROOT, "examples")
HAPROXY = shutil.which("haproxy") or ("/usr/sbin/haproxy" if os.access("/usr/sbin/haproxy", os.X_OK)
                                      else None)
REDIS = shutil.which("redis-server")
RELAYS = 3
GAMES = 6


_HANDED_OUT = set()  # ports fixed_port gave, none of which it gives again


def fixed_port():
    """A free port below the range the system hands out for outgoing connections: a relay
    started again must find its port free, and an outgoing connection to a port of that range
    with nothing listening (HAProxy's check of a dead relay) may be given that very port as its
    own and so hold it. Never the same port twice: the programs bind theirs only later, so a
    port checked free could be handed out again before its program took it."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low, _ = (int(x) for x in f.read().split())
    rng = random.Random()
    while True:
        port = rng.randrange(max(1024, low - 12000), low)
        if port in _HANDED_OUT:
            continue
        _HANDED_OUT.add(port)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue


def accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def status_area(port):
    """The game server's area from its status page: {object: {value name: value}}."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request("GET", "/status")
        page = conn.getresponse().read().decode("latin-1")
    finally:
        conn.close()
    match = re.search(r"<pre>(.*?)</pre>", page, re.S)
    objects = {}
    for line in html.unescape(match.group(1) if match else "").split("\n"):
        if line.startswith("+ "):
            objects[line[2:]] = {}
        elif " = " in line and "." in line.split(" = ", 1)[0]:
            name, value = line.split(" = ", 1)
            obj, key = name.split(".", 1)
            objects.setdefault(obj, {})[key.upper()] = value
    return objects


# The relay keeps its own bookkeeping in GLOBALS, and the identifier digests are not shown.
def comparable(objects):
    return {name: {k: v for k, v in values.items() if k not in ("NAME", "INVISIBLE", "USER_ID")}
            for name, values in objects.items() if name != "GLOBALS"}


class Playing(Player):
    """A player whose stream lines also rebuild the game state."""

    def area(self):
        a = Area()
        with self.lock:
            for line in self.lines:
                a.apply_line(line)
        return comparable(a.objects)


class Resumed(Playing):
    """A player of a game whose relay came back: the same user, its stream opened again with
    the whole state first (Resync)."""

    def __init__(self, old):
        self.relay, self.game, self.index = old.relay, old.game, old.index
        self.user_id, self.user_name = old.user_id, old.user_name
        self.lines = []
        self.closed = False
        self.lock = threading.Lock()
        self.user = old.user
        self.user.on_line = self._line
        conn, answer = self.user.open_stream(resync=True)
        assert conn is not None, answer
        threading.Thread(target=self._read, args=(conn, answer), daemon=True).start()


@unittest.skipUnless(HAPROXY and REDIS, "haproxy or redis-server is not installed "
                     "(scripts/deps.sh --test installs both)")
class Cluster(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vintor-cluster-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.redis_port = fixed_port()
        self.front = fixed_port()
        self.relay_ports = [fixed_port() for _ in range(RELAYS)]
        self.relays = {}
        self.start_redis()
        for k in range(1, RELAYS + 1):
            self.start_relay(k)
        config = subprocess.run(
            ["bash", os.path.join(ROOT, "scripts", "cluster.sh"), "--haproxy-config", str(RELAYS),
             "127.0.0.1:%d" % self.front] + ["127.0.0.1:%d" % p for p in self.relay_ports],
            check=True, capture_output=True).stdout
        path = os.path.join(self.dir, "haproxy.cfg")
        with open(path, "wb") as f:
            f.write(config)
        self.haproxy = self.launch([HAPROXY, "-db", "-f", path])[0]
        wait(lambda: accepts(self.front), 15, "HAProxy to listen")
        # Its checks reach every relay, so that NEWGAME goes round all of them.
        for k in self.relays:
            wait(lambda: len(self.relays[k][1].starting("127.0.0.1 has sent a ping")) >= 2, 15,
                 "HAProxy's checks of relay %d" % k)
        self.client = RelayClient(self.front)

    def launch(self, args, env=None):
        proc = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)

        def end():
            if proc.poll() is None:
                proc.kill()
            proc.wait(10)
            proc.stdout.close()
        self.addCleanup(end)
        return proc, Output(proc)

    def start_redis(self):
        self.redis = self.launch([REDIS, "--port", str(self.redis_port), "--bind", "127.0.0.1",
                                  "--save", "", "--appendonly", "no"])[0]
        wait(lambda: accepts(self.redis_port), 15, "Redis to listen")

    def relay_home(self, k):
        home = os.path.join(self.dir, "relay%d" % k)
        if not os.path.isdir(home):
            os.mkdir(home)
            settings = {"data.serverport": self.relay_ports[k - 1],
                        "data.listenaddress": "127.0.0.1", "data.clustersize": RELAYS,
                        "data.clusterrelay": k,
                        "data.redisaddress": "127.0.0.1:%d" % self.redis_port,
                        "data.frontaddress": "127.0.0.1:%d" % self.front}
            for key, value in settings.items():
                vp.write_setting(home, key, value)
        return home

    def start_relay(self, k):
        home = self.relay_home(k)
        proc, out = self.launch([vp.program_path(vp.RELAY), "-CONSOLE", "-STARTSERVER"],
                                vp.environment(home))
        self.relays[k] = (proc, out)
        out.wait("Redis at 127.0.0.1:%d connected: the game list and the game limit are the "
                 "whole cluster's" % self.redis_port, 15)
        wait(lambda: accepts(self.relay_ports[k - 1]), 15, "relay %d to listen" % k)

    def start_gameserver(self, name):
        home = os.path.join(self.dir, "game-" + name)
        os.makedirs(os.path.join(home, "skript"))
        shutil.copy(os.path.join(EXAMPLES, "chatroom.VintorSkript"), os.path.join(home, "skript"))
        metrics = fixed_port()
        for key, value in {"data.relayserver": "127.0.0.1:%d" % self.front,
                           "data.skriptname": "chatroom", "data.gamename": name,
                           "data.senddatainterval": 50,
                           "data.metricsaddress": "127.0.0.1:%d" % metrics}.items():
            vp.write_setting(home, key, value)
        proc, out = self.launch([vp.program_path(vp.GAMESERVER), "-CONSOLE", "-STARTSERVER"],
                                vp.environment(home))
        return {"proc": proc, "out": out, "metrics": metrics}

    def listed(self):
        return {name: index for index, _, name in self.client.games()}

    def player(self, index, name):
        p = Playing(self.client, index, name)
        self.addCleanup(p.close)
        return p

    def play(self, game, players, word):
        """Every player says a line; every player sees every line said."""
        for p in players:
            p.act("say %s %s" % (p.user_name, word))
        for p in players:
            for q in players:
                said = "%s: %s %s" % (q.user_name, q.user_name.upper(), word.upper())
                wait(lambda: any(line.endswith(said) for line in list(p.lines)), 15,
                     "%r on %s's stream in %s" % (said, p.user_name, game))

    def join(self, game, index, count=2):
        players = []
        for i in range(count):
            name = "%sp%d" % (game, i)
            p = self.player(index, name)
            p.user_name = name
            players.append(p)
        for p in players:
            p.wait("USER%d.USER_NAME = %s" % (players[-1].index, players[-1].user_name), 15)
        return players

    def same_state(self, server, players):
        self.assertIn("COUNT", comparable(status_area(server["metrics"])).get("CHAT", {}))

        def equal():
            want = comparable(status_area(server["metrics"]))
            # Each player holds what it sees (the chat room's private answers are its own).
            return all(p.area() == model.seen_by(want, p.index) for p in players)
        wait(equal, 15, "the players' state to equal the game server's (%r vs %r)" % (
            comparable(status_area(server["metrics"])), players[0].area()))

    def test_three_relays_as_one(self):
        names = ["chat%d" % i for i in range(1, GAMES + 1)]
        servers = {name: self.start_gameserver(name) for name in names}
        for name, s in servers.items():
            s["out"].wait("game created", 20)
        # One list through the front, whichever relay answers it.
        wait(lambda: set(self.listed()) == set(names), 15, "every game in the list")
        for _ in range(RELAYS):
            self.assertEqual(set(self.listed()), set(names))
        games = self.listed()
        self.assertEqual({i % RELAYS for i in games.values()}, {0, 1, 2}, games)
        reason, _, page = self.client.request("GET", "/gamelist")
        self.assertEqual(reason, "OK")
        for index in games.values():
            self.assertIn(b'<a href="vintor://127.0.0.1:%d/%d">' % (self.front, index), page)
        # Players of every game, through the front, at their game's relay.
        players = {name: self.join(name, games[name]) for name in names}
        # Each join reached the relay that holds its game, and no other.
        for name in names:
            holder = games[name] % RELAYS or RELAYS
            for p in players[name]:
                line = '127.0.0.1 has created user "%s" (Index=%d) in game "%s" (Index=%d)' % (
                    p.user_name, p.index, name, games[name])
                self.relays[holder][1].wait(line, 10)
                for k in self.relays:
                    if k != holder:
                        self.assertFalse(self.relays[k][1].has(line), (k, line))
        for name in names:
            self.play(name, players[name], "one")
        for name in names:
            self.same_state(servers[name], players[name])

        # Relay 2 dies: only its games stop; the others play on.
        lost = [n for n in names if games[n] % RELAYS == 2]
        kept = [n for n in names if n not in lost]
        self.assertTrue(lost and kept)
        first_life = max(games[n] for n in lost)
        self.relays[2][0].send_signal(signal.SIGKILL)
        self.relays[2][0].wait(10)
        for name in kept:
            self.play(name, players[name], "two")
        # Its entries leave the list; nothing of its games goes to another relay (which would
        # have them created again there).
        wait(lambda: not set(lost) & set(self.listed()), 15, "relay 2's games out of the list")

        # Started again, it has its games back (its journal) under the same indexes: their game
        # servers go on with them, and their players open their streams again and play on.
        self.start_relay(2)
        wait(lambda: all(self.listed().get(n) == games[n] for n in lost), 20,
             "relay 2's games back in the list")
        for name in lost:
            players[name] = [Resumed(p) for p in players[name]]
            for p in players[name]:
                self.addCleanup(p.close)
            self.play(name, players[name], "three")
        for name in names:
            self.assertEqual(servers[name]["out"].starting("game created"), ["game created"])

        # It serves again: a new game lands on it, under an index it never handed out before.
        index = None
        for _ in range(40):
            reason, resp, _ = self.client.request("GET", "/newgame", {"Game_Name": "late"})
            if reason == "OK" and int(resp.getheader("Index")) % RELAYS == 2:
                index = int(resp.getheader("Index"))
                late_id = resp.getheader("ID")
                break
            if reason == "OK":
                self.client.request("GET", "/removegame", {"Index": resp.getheader("Index"),
                                                           "ID": resp.getheader("ID")})
            time.sleep(0.2)  # HAProxy's check puts the relay back within a second or two
        self.assertIsNotNone(index, "no new game on the restarted relay")
        self.assertGreater(index, first_life)
        late = Playing(self.client, index, "late")
        self.addCleanup(late.close)
        wait(lambda: any(l.startswith("+ ") for l in list(late.lines)), 15, "the late stream")

        # Redis goes: every relay goes on with its own games, and says so once.
        self.redis.kill()
        self.redis.wait(10)
        for k in self.relays:
            wait(lambda: self.relays[k][1].starting("Redis at 127.0.0.1:%d unreachable" %
                                                    self.redis_port), 15, "relay %d's loss" % k)
        for name in names:
            self.play(name, players[name], "four")
        reason, _, _ = self.client.request("GET", "/gamelist")
        self.assertEqual(reason, "OK")
        # Back: the whole list again.
        self.start_redis()
        wait(lambda: set(self.listed()) == set(names) | {"late"}, 20, "the whole list again")
        for name in names:
            self.play(name, players[name], "five")
        for name in names:
            self.same_state(servers[name], players[name])

        # To the end: the players leave, the game servers stop and remove their games.
        for name in names:
            for p in players[name]:
                p.leave()
        wait(lambda: all(users == 0 for _, users, n in self.client.games() if n in names), 20,
             "every player gone")
        for name in names:
            servers[name]["proc"].send_signal(signal.SIGTERM)
        for name in names:
            servers[name]["out"].wait("game removed from relayserver", 20)
        reason, _, _ = self.client.request("GET", "/removegame", {"Index": str(index),
                                                                   "ID": late_id})
        self.assertEqual(reason, "OK")
        wait(lambda: self.client.games() == [], 15, "an empty list")


if __name__ == "__main__":
    unittest.main()
