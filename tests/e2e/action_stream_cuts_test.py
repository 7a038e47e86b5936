#!/usr/bin/env python3
"""Actions reach the game's script exactly once while its action stream breaks: a relay and a
game server as processes, a TCP proxy of this file between them that cuts the action stream in
the middle of a line, swallows what the relay wrote before it cuts, or cuts just after a line.
Every action the relay answered OK is counted by the script; each must be counted once."""

import os
import re
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vintor_process as vp  # noqa: E402
from gameserver_games_test import GameServerCase, wait  # noqa: E402
from loopback_proxy import LoopbackProxy, shut  # noqa: E402

# Counts each action in the game's own area and says the count it reached.
COUNTER = b"""Counts every action it is given.

#mainfile

main()
{
  newobject("Tally");
  print("counter is open");
};

newuser(user_index, user_name)
{
  print("joined ", user_name);
};

removeuser(user_index)
{
};

action(user_index, data)
{
  setvalue(textadd("Tally.", data), add(getvalue(textadd("Tally.", data)), 1));
  print("counted ", data, " ", getvalue(textadd("Tally.", data)));
};
"""


class CuttingProxy(LoopbackProxy):
    """Passes every connection of the game server on to the relay. On an action stream (GET
    /actions) it can be told to end the stream at the next body bytes the relay writes: after
    half of a line ("mid-line"), before any of them ("swallow"), or just after them ("after")."""

    def __init__(self, relay_port):
        self.lock = threading.Condition()
        self.cut = None          # the armed cut, None when none
        self.cuts_done = 0
        self.streams = []        # the Actions_Handled header of each action stream request
        self.stream_heads = 0    # action stream heads passed on
        super().__init__(relay_port)

    def arm(self, kind):
        with self.lock:
            self.cut = kind

    def new_state(self):
        return {"actions": False}

    def up(self, client, upstream, state):
        first = True
        try:
            while True:
                data = client.recv(65536)
                if not data:
                    break
                if first and data.startswith(b"GET /actions"):
                    m = re.search(rb"\r\nActions_Handled: *([^\r]*)\r\n", data)
                    with self.lock:
                        state["actions"] = True
                        self.streams.append(m.group(1).decode() if m else None)
                        self.lock.notify_all()
                first = False
                upstream.sendall(data)
        except OSError:
            pass
        shut(client, upstream)

    def down(self, upstream, client, state):
        head = b""
        in_body = False
        try:
            while True:
                data = upstream.recv(65536)
                if not data:
                    break
                if state["actions"] and not in_body:
                    head += data
                    if b"\r\n\r\n" not in head:
                        continue
                    in_body = True
                    data = head
                    with self.lock:
                        self.stream_heads += 1
                        self.lock.notify_all()
                    end = head.index(b"\r\n\r\n") + 4
                    client.sendall(head[:end])
                    data = head[end:]
                    if not data:
                        continue
                with self.lock:
                    cut = self.cut if state["actions"] else None
                    if cut:
                        self.cut = None
                if cut == "mid-line":
                    line_end = data.find(b"\r\n")
                    client.sendall(data[:max(1, (line_end if line_end > 0 else len(data)) // 2)])
                elif cut == "after":
                    client.sendall(data)
                elif cut is None:
                    client.sendall(data)
                    continue
                with self.lock:
                    self.cuts_done += 1
                    self.lock.notify_all()
                break
        except OSError:
            pass
        shut(client, upstream)
        client.close()
        upstream.close()

    def wait_streams(self, count, timeout=30):
        with self.lock:
            if not self.lock.wait_for(lambda: self.stream_heads >= count, timeout):
                raise AssertionError("action stream %d did not open (%r)" % (count, self.streams))
            return list(self.streams)

    def wait_cut(self, count, timeout=10):
        with self.lock:
            if not self.lock.wait_for(lambda: self.cuts_done >= count, timeout):
                raise AssertionError("cut %d did not happen" % count)


class ActionStreamCuts(GameServerCase):
    def start_counter(self, relay_port):
        home = self.home()
        os.mkdir(os.path.join(home, "skript"))
        with open(os.path.join(home, "skript", "counter.VintorSkript"), "wb") as f:
            f.write(COUNTER.replace(b"\n", b"\r\n"))
        vp.write_setting(home, "data.relayserver", "127.0.0.1:%d" % relay_port)
        vp.write_setting(home, "data.skriptname", "counter")
        vp.write_setting(home, "data.gamename", "counter e2e")
        vp.write_setting(home, "data.senddatainterval", 100)
        return self.launch(vp.GAMESERVER, home)

    def counted(self, out, action):
        """The counts the script said for the action, in order."""
        return [l.split()[-1] for l in out.starting("counted %s " % action.upper())]

    def test_every_action_answered_ok_is_counted_once(self):
        _, _, relay = self.start_relay()
        proxy = CuttingProxy(relay.port)
        self.addCleanup(proxy.close)
        _, gs_out = self.start_counter(proxy.port)
        gs_out.wait("counter is open", 20)
        wait(lambda: relay.game("counter e2e") is not None, 10, "the game on the relay")
        index, _ = relay.game("counter e2e")
        self.assertEqual(proxy.wait_streams(1), ["0"])
        anna = self.player(relay, index, "anna")
        gs_out.wait("joined anna")
        posted = []

        def act(name):
            anna.act(name)  # asserts the OK answer
            posted.append(name)

        for i in range(1, 4):
            act("a%d" % i)
        wait(lambda: all(self.counted(gs_out, a) for a in posted), 10, "the first actions")

        streams = 1
        # Each cut: the action posted into the armed stream, and more while it reopens.
        for kind in ("mid-line", "swallow", "after", "mid-line"):
            proxy.arm(kind)
            act("%s%d" % (kind.replace("-", ""), streams))
            proxy.wait_cut(streams)
            for j in range(3):
                act("gap%d_%d" % (streams, j))
            streams += 1
            handled = proxy.wait_streams(streams)
            # The new stream says how far the script got.
            self.assertRegex(handled[-1], r"^[1-9][0-9]*$")
            wait(lambda: all(self.counted(gs_out, a) for a in posted), 15,
                 "every action after cut %d (%s)" % (streams - 1, kind))
        act("last")
        wait(lambda: self.counted(gs_out, "last"), 10, "the last action")
        for name in posted:
            self.assertEqual(self.counted(gs_out, name), ["1"], name)
        numbers = [int(h) for h in proxy.streams]
        self.assertEqual(numbers, sorted(numbers))
        self.assertEqual(gs_out.starting("Skript-Error"), [])
        self.assertEqual(gs_out.starting("Error in ActionsInterface"), [])


if __name__ == "__main__":
    unittest.main()
