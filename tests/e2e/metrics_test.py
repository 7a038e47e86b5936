#!/usr/bin/env python3
"""Metrics and status pages end to end: a relay and a game server started as processes with
their metrics address set, scraped with urllib, the text checked with promtool; without the
setting neither program listens anywhere new."""

import os
import re
import shutil
import socket
import subprocess
import sys
import time
import unittest
import urllib.request
import http.client

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vintor_process as vp  # noqa: E402
from gameserver_games_test import GameServerCase, wait  # noqa: E402

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")
HOSTILE_NAME = "<b>evil</b> & \"quoted\" 'game'"


def relay_request(port, method, page, headers=None, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request(method, page, body=body, headers=headers or {})
        resp = conn.getresponse()
        resp.read()
        return resp.reason, resp
    finally:
        conn.close()


def fetch(port, page):
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, page), timeout=10) as resp:
        return resp.status, resp.headers.get("Content-Type", ""), resp.read().decode("latin-1")


def samples(text):
    """{(name, frozenset of label pairs): value} of a text in the exposition format."""
    out = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = re.match(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$', line)
        assert m, "not a sample line: %r" % line
        labels = frozenset(re.findall(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"', m.group(2) or ""))
        out[(m.group(1), labels)] = float(m.group(3))
    return out


def value(s, name, **labels):
    return s.get((name, frozenset(labels.items())), 0.0)


def listening_ports(pid):
    """The TCP ports the process itself listens on: its socket descriptors matched with the
    listening entries of its network namespace."""
    inodes = set()
    fd_dir = "/proc/%d/fd" % pid
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        m = re.match(r"socket:\[(\d+)\]", target)
        if m:
            inodes.add(m.group(1))
    ports = []
    for table in ("tcp", "tcp6"):
        try:
            with open("/proc/%d/net/%s" % (pid, table)) as f:
                rows = f.read().splitlines()[1:]
        except FileNotFoundError:
            continue
        for row in rows:
            cols = row.split()
            if cols[3] == "0A" and cols[9] in inodes:  # 0A: LISTEN
                ports.append(int(cols[1].rsplit(":", 1)[1], 16))
    return sorted(ports)


def promtool_check(text):
    promtool = shutil.which("promtool")
    result = subprocess.run([promtool, "check", "metrics"], input=text.encode("utf-8"),
                            capture_output=True, timeout=60)
    return result.returncode, (result.stdout + result.stderr).decode("utf-8", "replace")


class MetricsCase(GameServerCase):
    def start_relay(self, metrics=True):
        port = vp.free_port()
        home = self.home()
        vp.write_setting(home, "data.serverport", port)
        if metrics:
            vp.write_setting(home, "data.metricsaddress", "127.0.0.1:0")
        proc, out = self.launch(vp.RELAY, home)

        wait(lambda: vp.listening(port), 15, "the relay to listen on %d" % port)
        return proc, out, port

    def start_gameserver(self, relay_port, game_name, metrics=True, script=None):
        home = self.home()
        os.mkdir(os.path.join(home, "skript"))
        if script is None:
            shutil.copy(os.path.join(EXAMPLES, "chatroom.VintorSkript"),
                        os.path.join(home, "skript"))
        else:
            with open(os.path.join(home, "skript", "failing.VintorSkript"), "wb") as f:
                f.write(script.replace("\n", "\r\n").encode("latin-1"))
        vp.write_setting(home, "data.relayserver", "127.0.0.1:%d" % relay_port)
        vp.write_setting(home, "data.skriptname", "chatroom" if script is None else "failing")
        vp.write_setting(home, "data.gamename", game_name)
        if metrics:
            vp.write_setting(home, "data.metricsaddress", "127.0.0.1:0")
        proc, out = self.launch(vp.GAMESERVER, home)
        out.wait_match(r"^game created$")
        return proc, out


METRICS_LINE = r"^metrics on http://127\.0\.0\.1:(\d+)/metrics, status on /status$"


@unittest.skipUnless(shutil.which("promtool"), "promtool is missing: scripts/deps.sh --test "
                     "installs Debian's prometheus package, which has it")
class Scrape(MetricsCase):
    def test_both_programs_count_and_show_what_happens(self):
        relay_proc, relay_out, port = self.start_relay()
        relay_metrics = int(relay_out.wait_match(METRICS_LINE).group(1))
        gs_proc, gs_out = self.start_gameserver(port, HOSTILE_NAME)
        gs_metrics = int(gs_out.wait_match(METRICS_LINE).group(1))
        gs_out.wait_match(r"^chat room is open$")
        # Each program listens on its metrics address, the relay also on its own port.
        self.assertEqual(listening_ports(relay_proc.pid), sorted([port, relay_metrics]))
        self.assertEqual(listening_ports(gs_proc.pid), [gs_metrics])

        def scrape(metrics_port):
            status, ctype, text = fetch(metrics_port, "/metrics")
            self.assertEqual(status, 200)
            self.assertTrue(ctype.startswith("text/plain; version=0.0.4"), ctype)
            code, said = promtool_check(text)
            self.assertEqual(code, 0, "promtool: " + said + "\n" + text)
            return samples(text)

        wait(lambda: value(scrape(relay_metrics), "vintor_relay_open_streams", stream="action") == 1,
             10, "the game server's action stream")
        before = scrape(relay_metrics)
        self.assertEqual(value(before, "vintor_relay_games"), 1)
        self.assertGreaterEqual(value(before, "vintor_relay_games_created_total"), 1)
        self.assertEqual(value(before, "vintor_relay_up"), 1)
        self.assertGreater(value(before, "process_resident_memory_bytes"), 0)
        self.assertGreater(value(before, "process_open_fds"), 0)
        self.assertGreater(value(before, "vintor_event_loop_lag_seconds_count"), 0)

        # A user joins, opens its stream and says something; a request for a game that is not
        # there is answered with an error.
        reason, resp = relay_request(port, "GET", "/newuser", {"Index": "1", "User_Name": "anna"})
        self.assertEqual(reason, "OK")
        user_index, user_id = resp.getheader("User_Index"), resp.getheader("User_ID")
        stream = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.addCleanup(stream.close)
        stream.sendall(("GET /data HTTP/1.1\r\nHost: x\r\nIndex: 1\r\nUser_Index: %s\r\n"
                        "User_ID: %s\r\nInterval: 0\r\n\r\n" % (user_index, user_id)).encode())
        reason, _ = relay_request(port, "POST", "/action",
                                  {"Index": "1", "User_Index": user_index, "User_ID": user_id},
                                  b"|say hello metrics;|")
        self.assertEqual(reason, "OK")
        reason, _ = relay_request(port, "GET", "/newuser", {"Index": "999", "User_Name": "bob"})
        self.assertEqual(reason, "game not found")
        gs_out.wait_match(r"anna joined the chat")

        wait(lambda: value(scrape(relay_metrics), "vintor_relay_open_streams", stream="user") == 1,
             10, "the user's stream counted as open")
        # The script's answer to the action has reached the user's stream.
        received = bytearray()

        def chat_line_arrived():
            received.extend(stream.recv(65536))
            return b"anna: HELLO METRICS" in received
        wait(chat_line_arrived, 10, "the chat line on the user's stream")
        after = scrape(relay_metrics)
        self.assertEqual(value(after, "vintor_relay_users_joined_total")
                         - value(before, "vintor_relay_users_joined_total"), 1)
        self.assertEqual(value(after, "vintor_relay_requests_total", page="newuser")
                         - value(before, "vintor_relay_requests_total", page="newuser"), 2)
        self.assertEqual(value(after, "vintor_relay_error_answers_total", error="game not found")
                         - value(before, "vintor_relay_error_answers_total", error="game not found"), 1)
        self.assertGreater(value(after, "vintor_relay_requests_total", page="data"),
                           value(before, "vintor_relay_requests_total", page="data"))
        self.assertEqual(value(after, "vintor_relay_users"), 1)
        self.assertGreater(value(after, "vintor_relay_stream_lines_total", stream="user"), 0)
        self.assertGreater(value(after, "vintor_relay_stream_bytes_total", stream="user"),
                           value(after, "vintor_relay_stream_lines_total", stream="user"))
        self.assertGreater(value(after, "vintor_relay_stream_lines_total", stream="action"),
                           value(before, "vintor_relay_stream_lines_total", stream="action"))

        gs = scrape(gs_metrics)
        # main, newuser and action at least.
        self.assertGreaterEqual(value(gs, "vintor_gameserver_script_invocations_total"), 3)
        self.assertGreater(value(gs, "vintor_gameserver_script_steps_total"), 0)
        self.assertGreater(value(gs, "vintor_gameserver_posts_total"), 0)
        # The join announcement and the action.
        self.assertGreaterEqual(value(gs, "vintor_gameserver_action_lines_total"), 2)
        self.assertGreaterEqual(value(gs, "vintor_gameserver_area_objects"), 3)
        self.assertEqual(value(gs, "vintor_gameserver_running"), 1)
        self.assertLess(abs(time.time() - value(gs, "vintor_gameserver_last_relay_answer_timestamp_seconds")), 600)

        # The status pages: the game under its escaped name, its user and both streams; the
        # game server's area as text.
        status, ctype, page = fetch(relay_metrics, "/status")
        self.assertEqual(status, 200)
        self.assertTrue(ctype.startswith("text/html"), ctype)
        self.assertNotIn("<b>evil</b>", page)
        self.assertIn("&lt;b&gt;evil&lt;/b&gt; &amp; &quot;quoted&quot; &#39;game&#39;", page)
        self.assertIn("<td>anna</td>", page)
        self.assertIn("open; waits for changes", page)
        self.assertIn("Action stream: open from 127.0.0.1", page)
        status, _, page = fetch(gs_metrics, "/status")
        self.assertEqual(status, 200)
        self.assertIn("running", page)
        self.assertIn("CHAT.LINE2 = anna: HELLO METRICS", page)
        self.assertIn("USER1.USER_NAME = anna", page)
        self.assertNotIn(user_id, page)
        with self.assertRaises(urllib.error.HTTPError) as missing:
            fetch(relay_metrics, "/data")
        self.assertEqual(missing.exception.code, 404)


# Every action ends its invocation with a division by zero.
FAILING_SCRIPT = """A game whose every action fails.

#mainfile
main()
{
  newobject("Board");
  print("board is open");
};
newuser(user_index, user_name)
{
};
removeuser(user_index)
{
};
action(user_index, data)
{
  setvalue("Board.X", mod(1, 0));
};
"""


@unittest.skipUnless(shutil.which("promtool"), "promtool is missing: scripts/deps.sh --test "
                     "installs Debian's prometheus package, which has it")
class Failures(MetricsCase):
    def test_a_run_time_failure_is_counted_by_its_kind(self):
        _, _, port = self.start_relay(metrics=False)
        _, gs_out = self.start_gameserver(port, "failing game", script=FAILING_SCRIPT)
        gs_metrics = int(gs_out.wait_match(METRICS_LINE).group(1))
        gs_out.wait_match(r"^board is open$")
        reason, resp = relay_request(port, "GET", "/newuser", {"Index": "1", "User_Name": "eve"})
        self.assertEqual(reason, "OK")
        headers = {"Index": "1", "User_Index": resp.getheader("User_Index"),
                   "User_ID": resp.getheader("User_ID")}
        for _ in range(2):
            reason, _ = relay_request(port, "POST", "/action", headers, b"|move;|")
            self.assertEqual(reason, "OK")

        def failures():
            _, _, text = fetch(gs_metrics, "/metrics")
            code, said = promtool_check(text)
            self.assertEqual(code, 0, "promtool: " + said + "\n" + text)
            return value(samples(text), "vintor_gameserver_script_failures_total",
                         kind="division_by_zero")
        wait(lambda: failures() == 2, 15, "two failures counted")
        gs_out.wait_match(r"division by zero on mod")


class Off(MetricsCase):
    def test_nothing_new_listens_without_the_setting(self):
        relay_proc, relay_out, port = self.start_relay(metrics=False)
        gs_proc, gs_out = self.start_gameserver(port, "plain game", metrics=False)
        gs_out.wait_match(r"^chat room is open$")
        self.assertEqual(listening_ports(relay_proc.pid), [port])
        self.assertEqual(listening_ports(gs_proc.pid), [])
        self.assertIsNone(relay_out.find(r"^metrics on"))
        self.assertIsNone(gs_out.find(r"^metrics on"))


if __name__ == "__main__":
    unittest.main()
