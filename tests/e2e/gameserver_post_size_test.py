#!/usr/bin/env python3
"""The game server's posts against the real relay: changes that come to more than one request
body may be go out in several posts and all reach the players; a single change longer than a
post may be is a logged script error and goes nowhere, and the rest of the game goes on."""

import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vintor_process as vp  # noqa: E402
from gameserver_games_test import GameServerCase, wait  # noqa: E402

VALUES = 9
VALUE_BYTES = 2 * 1024 * 1024  # nine of them: 18 MiB, more than one post may be
SCRIPT = (
    "#mainfile\r\n"
    "main()\r\n"
    "{\r\n"
    "  newobject(\"Board\");\r\n"
    "  set(\xa7t, \"x\");\r\n"
    "  dowhile(less(len(t), %d)) { set(t, textadd(t, t)); };\r\n"
    "  set(\xa7i, 1);\r\n"
    "  dowhile(lessequal(i, %d)) { setvalue(textadd(\"Board.V\", i), t); set(i, add(i, 1)); };\r\n"
    "  set(\xa7huge, t);\r\n"
    "  dowhile(less(len(huge), 20000000)) { set(huge, textadd(huge, huge)); };\r\n"
    "  setvalue(\"Board.Huge\", huge);\r\n"
    "  setvalue(\"Board.Done\", \"yes\");\r\n"
    "  print(\"main done\");\r\n"
    "};\r\n"
    "newuser(user_index, user_name) { };\r\n"
    "removeuser(user_index) { };\r\n"
    "action(user_index, data) { };\r\n"
) % (VALUE_BYTES, VALUES)
TOO_LARGE = ("Skript-Error: change of BOARD.HUGE not posted: its line is 33554447 bytes, "
             "more than a post to the relay may hold (16777216 bytes)")


def state_lines(port, index, timeout=10.0):
    """Joins the game and reads its user stream until BOARD.DONE arrives; the lines read, or
    None when the stream ended or went quiet first."""
    conn = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        conn.sendall(("GET /newuser HTTP/1.1\r\nHost: 127.0.0.1\r\nIndex: %d\r\n"
                      "User_Name: reader\r\n\r\n" % index).encode("latin-1"))
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = conn.recv(4096)
            if not chunk:
                return None
            head += chunk
        fields = dict(line.split(": ", 1) for line in
                      head.split(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")[1:])
        user_index, user_id = fields["User_Index"], fields["User_ID"]
    finally:
        conn.close()
    stream = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        stream.sendall(("GET /data HTTP/1.1\r\nHost: 127.0.0.1\r\nIndex: %d\r\n"
                        "User_Index: %s\r\nUser_ID: %s\r\nInterval: 0\r\n\r\n"
                        % (index, user_index, user_id)).encode("latin-1"))
        received = bytearray()
        lines = []
        at = -1  # where the lines begin, once the head is read
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                chunk = stream.recv(1 << 20)
            except socket.timeout:
                return None
            if not chunk:
                return None
            received += chunk
            if at < 0:
                end = received.find(b"\r\n\r\n")
                if end < 0:
                    continue
                at = end + 4
            done = False
            while True:
                end = received.find(b"\r\n", at)
                if end < 0:
                    break
                lines.append(bytes(received[at:end]))
                done = done or lines[-1] == b"BOARD.DONE = yes"
                at = end + 2
            if done:
                return lines
            del received[:at]
            at = 0
        return None
    finally:
        stream.close()


class PostSize(GameServerCase):
    def test_large_batches_reach_the_players_and_a_too_long_change_is_told(self):
        relay_proc, relay_out, relay = self.start_relay()
        home = self.home()
        os.mkdir(os.path.join(home, "skript"))
        with open(os.path.join(home, "skript", "large.VintorSkript"), "wb") as f:
            f.write(SCRIPT.encode("latin-1"))
        vp.write_setting(home, "data.relayserver", "127.0.0.1:%d" % relay.port)
        vp.write_setting(home, "data.skriptname", "large")
        vp.write_setting(home, "data.gamename", "large e2e")
        gs_proc, gs_out = self.launch(vp.GAMESERVER, home)
        gs_out.wait("main done", 30)
        self.assertTrue(gs_out.has(TOO_LARGE), gs_out.lines)
        wait(lambda: relay.game("large e2e") is not None, 10, "the game on the relay")
        index, _ = relay.game("large e2e")

        # A reader that joins while posts are still coming may have its stream closed by the
        # relay's bound on what a stream holds back; one that joins later reads the whole state.
        found = []

        def read_state():
            lines = state_lines(relay.port, index)
            if lines is not None:
                found.append(lines)
            return bool(found)
        wait(read_state, 40, "BOARD.DONE on a user's stream")
        values = {}
        for line in found[0]:
            name, _, value = line.partition(b" = ")
            values[name.decode("latin-1")] = value
        for i in range(1, VALUES + 1):
            self.assertEqual(len(values.get("BOARD.V%d" % i, b"")), VALUE_BYTES, i)
        self.assertNotIn("BOARD.HUGE", values)
        self.assertFalse([line for line in gs_out.lines if "SendDataInterface" in line],
                         gs_out.lines)
        rc, _, _ = vp.stop(gs_proc)
        self.assertEqual(rc, 0)


if __name__ == "__main__":
    unittest.main()
