#!/usr/bin/env python3
"""Objects only some players see, end to end: a relay and a game server running the card game
and the chat room, with players whose user streams are read as raw bytes from their sockets.
An object whose VISIBLETO names other users must leave no trace in a player's bytes: neither
its name nor its values."""

import os
import re
import socket
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vintor_process as vp  # noqa: E402
from gameserver_games_test import GameServerCase  # noqa: E402

# Seconds to wait for one event; generous for a loaded machine, never slept through.
WAIT = 20


class RawPlayer:
    """A user whose stream is read straight from its socket: every byte the relay wrote is
    kept, the stream head included."""

    def __init__(self, relay, game_index, name):
        self.name = name
        self.index, user_id = relay.client.new_user(game_index, name)
        self.headers = {"Index": str(game_index), "User_Index": str(self.index),
                        "User_ID": user_id}
        self.relay = relay
        self.raw = bytearray()
        self.ended = False
        self.changed = threading.Condition()
        self.sock = socket.create_connection(("127.0.0.1", relay.port), timeout=WAIT)
        request = "GET /data HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        request += "".join("%s: %s\r\n" % kv for kv in self.headers.items())
        self.sock.sendall((request + "Interval: 0\r\n\r\n").encode("latin-1"))
        self.sock.settimeout(None)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    break
                with self.changed:
                    self.raw += chunk
                    self.changed.notify_all()
        except OSError:
            pass
        with self.changed:
            self.ended = True
            self.changed.notify_all()

    def bytes(self):
        with self.changed:
            return bytes(self.raw)

    def lines(self):
        """The complete lines of the stream's body."""
        data = self.bytes()
        head_end = data.find(b"\r\n\r\n")
        if head_end < 0:
            return []
        body = data[head_end + 4:]
        return [l.decode("latin-1") for l in body.split(b"\r\n")[:-1]]

    def area(self):
        """The player's copy of the game's area, built from the stream's lines."""
        area = vp.vintor_client.Area()
        for line in self.lines():
            area.apply_line(line)
        return area

    def wait(self, predicate, what):
        with self.changed:
            self.changed.wait_for(lambda: predicate() or self.ended, WAIT)
            if not predicate():
                raise AssertionError("%s: no %s on the stream of user %d (ended: %s); its lines: %r"
                                     % (self.name, what, self.index, self.ended,
                                        self.lines()[-20:]))

    def wait_line(self, line):
        self.wait(lambda: line in self.lines(), repr(line))

    def wait_value(self, obj, name, value):
        self.wait(lambda: self.area().get(obj, name) == value, "%s.%s = %s" % (obj, name, value))

    def act(self, *actions):
        body = "|" + "".join(a + ";|" for a in actions)
        reason, _, _ = self.relay.request("POST", "/action", self.headers, body.encode("latin-1"))
        assert reason == "OK", reason

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def cards_of(area, seat):
    hand = area.get("HAND%d" % seat, "CARDS")
    assert hand is not None, "no hand %d in %r" % (seat, area.lines())
    return [c for c in hand.split("|") if c]


def holds_token(data, text):
    """Whether text stands in data as a word of its own (a card code, say, not part of a name)."""
    return re.search(rb"(?<![A-Za-z0-9])" + re.escape(text.encode("latin-1")) + rb"(?![A-Za-z0-9])",
                     data) is not None


class HiddenCase(GameServerCase):
    def raw_player(self, relay, index, name):
        p = RawPlayer(relay, index, name)
        self.addCleanup(p.close)
        return p

    def assert_never_received(self, player, names=(), tokens=()):
        data = player.bytes()
        for name in names:
            self.assertNotIn(name.encode("latin-1"), data,
                             "%s received %s: %r" % (player.name, name, player.lines()))
        for token in tokens:
            self.assertFalse(holds_token(data, token),
                             "%s received %s: %r" % (player.name, token, player.lines()))


class CardGame(HiddenCase):
    def test_each_player_receives_its_own_hand_and_nothing_of_the_others(self):
        relay, index, _, gs_out = self.running_game("cards", "cards e2e")
        gs_out.wait("the card table is ready")
        anna = self.raw_player(relay, index, "anna")
        anna.wait_value("HAND1", "VISIBLETO", str(anna.index))
        bert = self.raw_player(relay, index, "bert")
        for p in (anna, bert):
            p.wait(lambda p=p: (p.area().get("TABLE", "MESSAGE") or "").startswith("new round"),
                   "new round")
        self.assertEqual(len(cards_of(anna.area(), 1)), 5)
        self.assertEqual(len(cards_of(bert.area(), 2)), 5)

        # A few turns: the player to move plays a card that goes on the top card, or draws.
        seats = {anna.index: (anna, 1), bert.index: (bert, 2)}
        for _ in range(6):
            table = anna.area()
            mover, seat = seats[int(table.get("TABLE", "TURN"))]
            top = table.get("TABLE", "TOP")
            playable = [c for c in cards_of(mover.area(), seat) if c[0] == top[0] or c[1] == top[1]]
            if playable:
                mover.act("play " + playable[0])
                mover.wait_value("HAND%d" % seat, "MESSAGE", "you played " + playable[0])
            else:
                mover.act("draw")
                mover.wait(lambda: (mover.area().get("HAND%d" % seat, "MESSAGE") or "")
                           .startswith("you drew "), "drawn card")
            other = bert if mover is anna else anna
            for p in (anna, bert):
                p.wait_value("TABLE", "TURN", str(other.index))

        # Cleo joins late and is dealt in at once; the others learn only how many she holds.
        cleo = self.raw_player(relay, index, "cleo")
        for p in (anna, bert, cleo):
            p.wait_value("TABLE", "HELD3", "5")
            p.wait_value("TABLE", "MESSAGE", "cleo joins the round")

        players = ((anna, 1), (bert, 2), (cleo, 3))
        for p, seat in players:
            # A player's copy holds the table, the users and its own hand: no other hand, no
            # stock.
            self.assertEqual(sorted(p.area().order),
                             sorted(["GLOBALS", "TABLE", "USER%d" % anna.index,
                                     "USER%d" % bert.index, "USER%d" % cleo.index,
                                     "HAND%d" % seat]), p.name)
            self.assertEqual(p.area().get("HAND%d" % seat, "VISIBLETO"), str(p.index))
            # No card still held by another player ever reached it (played cards are on the
            # table for all), nor the name of another's hand or of the stock.
            others = [o for o in players if o[0] is not p]
            self.assert_never_received(
                p, names=["HAND%d" % s for s in (1, 2, 3, 4) if s != seat],
                tokens=[c for o, s in others for c in cards_of(o.area(), s)])
            self.assertFalse([l for l in p.lines() if re.match(r"[+-] STOCK$|STOCK\.", l)],
                             p.lines())
        self.assertEqual(gs_out.starting("Skript-Error"), [])


class ChatRoom(HiddenCase):
    def test_a_private_answer_reaches_its_user_alone(self):
        relay, index, _, gs_out = self.running_game("chatroom", "private e2e")
        gs_out.wait("chat room is open")
        anna = self.raw_player(relay, index, "anna")
        anna.wait_line("PRIVATE%d.MESSAGE = hello anna, say something with SAY <text>"
                       % anna.index)
        bert = self.raw_player(relay, index, "bert")
        bert.wait_line("PRIVATE%d.MESSAGE = hello bert, say something with SAY <text>"
                       % bert.index)
        # Each private answer comes before a line of the conversation that everyone receives:
        # once that line is there, the answer would have been too.
        bert.act("dance", "say after the dance")
        for p in (anna, bert):
            p.wait_line("CHAT.LINE3 = bert: AFTER THE DANCE")
        anna.act("sing", "say after the song")
        for p in (anna, bert):
            p.wait_line("CHAT.LINE4 = anna: AFTER THE SONG")
        bert.wait_line("PRIVATE%d.MESSAGE = unknown action DANCE" % bert.index)
        anna.wait_line("PRIVATE%d.MESSAGE = unknown action SING" % anna.index)
        # A private object is hidden in the turn that makes it: the others never hear of it.
        self.assert_never_received(anna, names=["PRIVATE%d" % bert.index, "hello bert",
                                                "unknown action DANCE"])
        self.assert_never_received(bert, names=["PRIVATE%d" % anna.index, "hello anna",
                                                "unknown action SING"])
        self.assertEqual(gs_out.starting("Skript-Error"), [])


if __name__ == "__main__":
    unittest.main()
