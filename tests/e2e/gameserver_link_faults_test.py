#!/usr/bin/env python3
"""The link between game server and relay through faults, with the real programs: a post whose
answer is lost after the relay applied it is applied once (players and the relay's state show it
once), whether the answer's connection is closed or the answer never comes; a relay that never
answers is given up after the answer time-out, with a log line, and asked again, and so is an
action stream that brings nothing; behind a real tinyproxy, which closes kept connections, posts
go out again at once instead of failing."""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vintor_process as vp  # noqa: E402
from gameserver_games_test import GameServerCase, Player, wait  # noqa: E402
from loopback_proxy import LoopbackProxy  # noqa: E402

# Every action "ADD <element>" adds the element to the list value TALLY.ITEMS (a "+=" change).
SCRIPT = (
    "#mainfile\r\n"
    "main()\r\n"
    "{\r\n"
    "  newobject(\"Tally\");\r\n"
    "  setvalue(\"Tally.Open\", \"yes\");\r\n"
    "  print(\"tally is open\");\r\n"
    "};\r\n"
    "newuser(user_index, user_name) { };\r\n"
    "removeuser(user_index) { };\r\n"
    "action(user_index, data)\r\n"
    "{\r\n"
    "  addvalue(\"Tally.Items\", trim(mid(data, 5)));\r\n"
    "  print(\"added \", trim(mid(data, 5)));\r\n"
    "};\r\n"
)
ANSWER_TIMEOUT = 2  # seconds, the game server's data.answertimeout in these tests


def request_end(buf):
    """The length of the first complete request in buf, or None."""
    head_end = buf.find(b"\r\n\r\n")
    if head_end < 0:
        return None
    length = 0
    for line in buf[:head_end].split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    end = head_end + 4 + length
    return end if len(buf) >= end else None


class FaultProxy(LoopbackProxy):
    """A TCP proxy between game server and relay. The answer to the first post whose body holds
    `victim` is lost after the relay applied it: with `close`, the game server's connection is
    closed once the relay has answered; otherwise the answer is swallowed and the connection
    held open."""

    def __init__(self, relay_port, victim, close):
        self.victim = victim
        self.close_after = close
        self.posts = []  # the Post_Number header of every post seen, and its body, in order
        self.lock = threading.Lock()
        self.dropped = threading.Event()
        super().__init__(relay_port)

    def new_state(self):
        return {"drop": False}

    def up(self, client, upstream, state):
        buf = b""
        try:
            while True:
                chunk = client.recv(65536)
                if not chunk:
                    break
                buf += chunk
                while True:
                    end = request_end(buf)
                    if end is None:
                        break
                    request, buf = buf[:end], buf[end:]
                    if request.startswith(b"POST /data "):
                        number = b""
                        for line in request.split(b"\r\n"):
                            if line.lower().startswith(b"post_number:"):
                                number = line.split(b":", 1)[1].strip()
                        body = request[request.find(b"\r\n\r\n") + 4:]
                        with self.lock:
                            first = not any(self.victim in b for _, b in self.posts)
                            self.posts.append((number.decode(), body))
                            if first and self.victim in body:
                                state["drop"] = True
                    upstream.sendall(request)
        except OSError:
            pass
        for s in (upstream,):
            try:
                s.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    def down(self, upstream, client, state):
        try:
            while True:
                chunk = upstream.recv(65536)
                if not chunk:
                    break
                if state["drop"]:
                    # The relay has answered, so it has applied the post: the answer is lost.
                    self.dropped.set()
                    if self.close_after:
                        # shutdown first: a close alone waits for the other thread's recv.
                        for s in (client, upstream):
                            s.shutdown(socket.SHUT_RDWR)
                            s.close()
                        return
                    continue
                client.sendall(chunk)
        except OSError:
            pass
        try:
            client.close()
        except OSError:
            pass


class LinkFaults(GameServerCase):
    def tally_server(self, relay_port, proxy_port=None, interval=50):
        home = self.home()
        if proxy_port:
            vp.write_setting(home, "proxyserver", "127.0.0.1")
            vp.write_setting(home, "proxyport", proxy_port)
        os.mkdir(os.path.join(home, "skript"))
        with open(os.path.join(home, "skript", "tally.VintorSkript"), "wb") as f:
            f.write(SCRIPT.encode("latin-1"))
        vp.write_setting(home, "data.relayserver", "127.0.0.1:%d" % relay_port)
        vp.write_setting(home, "data.skriptname", "tally")
        vp.write_setting(home, "data.gamename", "tally e2e")
        vp.write_setting(home, "data.senddatainterval", interval)
        vp.write_setting(home, "data.answertimeout", ANSWER_TIMEOUT)
        return self.launch(vp.GAMESERVER, home)

    def lost_answer(self, close):
        _, relay_out, relay = self.start_relay()
        proxy = FaultProxy(relay.port, victim=b"K2", close=close)
        self.addCleanup(proxy.stop)
        gs_proc, gs_out = self.tally_server(proxy.port)
        gs_out.wait("tally is open", 15)
        wait(lambda: relay.game("tally e2e") is not None, 10, "the game on the relay")
        index, _ = relay.game("tally e2e")
        anna = Player(relay, index, "anna")
        self.addCleanup(anna.close)
        anna.wait("TALLY.OPEN = yes")
        for element in ("K1", "K2", "K3"):
            anna.act("add " + element)
            anna.wait("TALLY.ITEMS += " + element, 3 * ANSWER_TIMEOUT + 10)
        self.assertTrue(proxy.dropped.is_set())
        # The lost post was sent again under its number, and the relay did not apply it again.
        with proxy.lock:
            posts = list(proxy.posts)
        numbers = [n for n, _ in posts]
        lost = [n for n, b in posts if b"K2" in b]
        self.assertEqual(len(lost), 2, posts)
        self.assertEqual(lost[0], lost[1])
        # Without the repetition, the posts are numbered 1, 2, 3 ... in order.
        again = len(numbers) - 1 - numbers[::-1].index(lost[0])
        self.assertEqual(numbers[:again] + numbers[again + 1:],
                         [str(n) for n in range(1, len(numbers))], posts)
        # Once on the stream of the player who saw it happen, once in the relay's state.
        with anna.lock:
            lines = list(anna.lines)
        self.assertEqual([l for l in lines if l.startswith("TALLY.ITEMS")],
                         ["TALLY.ITEMS += K1", "TALLY.ITEMS += K2", "TALLY.ITEMS += K3"])
        bob = Player(relay, index, "bob")
        self.addCleanup(bob.close)
        wait(lambda: any(l.startswith("TALLY.ITEMS") for l in bob.lines), 10, "bob's state")
        with bob.lock:
            items = [l for l in bob.lines if l.startswith("TALLY.ITEMS")]
        self.assertEqual(len(items), 1, items)
        for element in ("K1", "K2", "K3"):
            self.assertEqual(items[0].count(element), 1, items)
        relay_out.wait("post number %s of game %d repeats one applied (last %s): answered, not "
                       "applied again" % (lost[0], index, lost[0]), 10)
        # The action stream, whose head the relay writes at once, was never taken for stalled.
        self.assertEqual(gs_out.starting("Error in ActionsInterface"), [])
        self.assertIsNone(gs_proc.poll())
        return gs_out, proxy

    def test_answer_lost_with_its_connection_is_applied_once(self):
        gs_out, _ = self.lost_answer(close=True)
        # Sent again at once on a new connection: no failure for the game server to report.
        self.assertEqual(gs_out.starting("Error in SendDataInterface"), [])

    def test_answer_that_never_comes_is_given_up_and_applied_once(self):
        gs_out, proxy = self.lost_answer(close=False)
        self.assertEqual(gs_out.starting("Error in SendDataInterface"),
                         ["Error in SendDataInterface: 10060 - no answer within %d s from "
                          "http://127.0.0.1:%d/data" % (ANSWER_TIMEOUT, proxy.port)])

    def stand_in(self, answered):
        """A relay stand-in on a free port that answers the requests whose line begins with
        one of `answered` (a game is created, a post taken) and never answers any other; the
        request lines it saw, and its port."""
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        self.addCleanup(listener.close)
        requests = []
        held = []
        answers = {b"GET /newgame ": b"HTTP/1.1 200 OK\r\nIndex: 7\r\nID: abcdefghij\r\n"
                                     b"Content-Length: 0\r\nConnection: Keep-Alive\r\n\r\n",
                   b"POST /data ": b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n"
                                   b"Connection: Keep-Alive\r\n\r\n"}

        def serve():
            while True:
                try:
                    conn, _ = listener.accept()
                except OSError:
                    return
                held.append(conn)
                threading.Thread(target=read, args=(conn,), daemon=True).start()

        def read(conn):
            buf = b""
            try:
                while True:
                    chunk = conn.recv(4096)
                    if not chunk:
                        return
                    buf += chunk
                    while request_end(buf) is not None:
                        end = request_end(buf)
                        line = buf[:end].split(b"\r\n", 1)[0]
                        requests.append(line)
                        buf = buf[end:]
                        for start in answered:
                            if line.startswith(start):
                                conn.sendall(answers[start])
            except OSError:
                pass
        threading.Thread(target=serve, daemon=True).start()
        self.addCleanup(lambda: [c.close() for c in held])
        return requests, listener.getsockname()[1]

    def test_relay_that_never_answers_is_given_up_and_asked_again(self):
        requests, port = self.stand_in(answered=())
        gs_proc, gs_out = self.tally_server(port)
        line = ("Error in SendDataInterface: 10060 - no answer within %d s from "
                "http://127.0.0.1:%d/newgame" % (ANSWER_TIMEOUT, port))
        gs_out.wait(line, 3 * ANSWER_TIMEOUT + 10)
        # And asked again after the usual wait, on a new connection.
        wait(lambda: requests.count(b"GET /newgame HTTP/1.1") >= 2, 20,
             "the creation asked again (%r)" % requests)
        self.assertIsNone(gs_proc.poll())

    def test_action_stream_that_brings_nothing_is_opened_again(self):
        # The game is created and its posts taken, but the action stream never brings a byte.
        requests, port = self.stand_in(answered=(b"GET /newgame ", b"POST /data "))
        gs_proc, gs_out = self.tally_server(port)
        gs_out.wait("tally is open", 15)
        line = ("Error in ActionsInterface: no byte of the answer within %d s from "
                "http://127.0.0.1:%d/actions; the stream is opened again" % (ANSWER_TIMEOUT, port))
        gs_out.wait(line, 3 * ANSWER_TIMEOUT + 10)
        wait(lambda: requests.count(b"GET /actions HTTP/1.1") >= 2, 20,
             "the stream opened again (%r)" % requests)
        self.assertEqual(gs_out.starting("Error in SendDataInterface"), [])
        self.assertIsNone(gs_proc.poll())

    def test_posts_through_a_real_proxy_that_closes_kept_connections(self):
        # tinyproxy ends each client connection after its answer (and idle ones after its
        # time-out) without a word; posts sent on such a connection go out again at once.
        binary = shutil.which("tinyproxy") or (
            "/usr/sbin/tinyproxy" if os.access("/usr/sbin/tinyproxy", os.X_OK) else None)
        if not binary:
            self.skipTest("tinyproxy is not installed (scripts/deps.sh --test)")
        _, _, relay = self.start_relay()
        folder = tempfile.mkdtemp(prefix="vintor-e2e-proxy-")
        self.addCleanup(shutil.rmtree, folder, True)
        proxy_port = vp.free_port()
        with open(os.path.join(folder, "tinyproxy.conf"), "w") as f:
            f.write("Port %d\nListen 127.0.0.1\nTimeout 2\nAllow 127.0.0.1\nMaxClients 20\n"
                    "LogLevel Critical\nPidFile \"%s\"\n"
                    % (proxy_port, os.path.join(folder, "pid")))
        proxy = subprocess.Popen([binary, "-d", "-c", os.path.join(folder, "tinyproxy.conf")],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def end_proxy():
            proxy.terminate()
            proxy.wait(10)
        self.addCleanup(end_proxy)

        wait(lambda: vp.listening(proxy_port), 10, "tinyproxy to listen")
        # Interval 0: what was queued while a post was out goes out as soon as its answer is in,
        # on the connection the proxy is closing.
        gs_proc, gs_out = self.tally_server(relay.port, proxy_port, interval=0)
        gs_out.wait("tally is open", 15)
        wait(lambda: relay.game("tally e2e") is not None, 10, "the game on the relay")
        index, _ = relay.game("tally e2e")
        anna = Player(relay, index, "anna")
        self.addCleanup(anna.close)
        anna.wait("TALLY.OPEN = yes")
        elements = ["P%d" % n for n in range(1, 13)]
        for element in elements:
            anna.act("add " + element)
        for element in elements:
            anna.wait("TALLY.ITEMS += " + element, 20)
        self.assertEqual(gs_out.starting("Error in SendDataInterface"), [])
        with anna.lock:
            items = [l for l in anna.lines if l.startswith("TALLY.ITEMS")]
        self.assertEqual(sorted(items), sorted("TALLY.ITEMS += " + e for e in elements))
        self.assertIsNone(gs_proc.poll())


if __name__ == "__main__":
    unittest.main()
