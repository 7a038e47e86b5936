#!/usr/bin/env python3
"""A small terminal player for games hosted on a Vintor relay server.

Joins a game, prints every change line of the game state as the relay streams it, and posts
each typed line as an action. When its stream breaks it opens a new one by itself, asking the
relay for the whole state first (the Resync header), so that its copy of the state is right again
whatever the broken stream did not bring; when the relay no longer knows the game (the relay was
restarted) it joins the game of the same name again, under the same user name. It ends by itself
once the relay has closed its stream for good: the game took the user out (a `leave` action,
say) or the game is over.

    vintor_player.py --relay localhost:10101 --list
    vintor_player.py --relay localhost:10101 --game 1 --name anna
    vintor_player.py --relay localhost:10101 --game-name "chat" --name anna

Typed lines:
    say hello          posted as the action |say hello;|
    |move 5;|move 6;|  a line that starts with "|" is posted unchanged
    /state             prints the game state as this player holds it
    /quit              leaves the game (GET /removeuser) and ends

By name it joins a game of that name whose game server is running: the newest first, and one
whose game server answers the join (it sets a value of the new user's object, as both example
games do) before an older one that does not; the newest when none answers. Only the Python
standard library is used (and clients/python/vintor_client.py of this repository).
"""

import argparse
import os
import queue
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "clients",
                                "python"))
import vintor_client as vc  # noqa: E402

# How long a game's game server has to answer a join before the next game of the same name is
# tried, in seconds; a running one answers within its send interval.
ANSWER_WAIT = 3.0
# How long the player waits by default for the game of its name to come back once the relay
# no longer holds it, in seconds: a restarted relay has no games until their game servers, which
# retry every 5 s, create them again; a game that was ended does not come back.
COMEBACK_WAIT = 30.0
# The values the relay itself gives a user's object; any other is the game server's.
RELAY_USER_VALUES = ("NAME", "INVISIBLE", "USER_NAME", "USER_ID", "CAMERA_X", "CAMERA_Y")


def say(text):
    print(vc.shown(text), flush=True)


def answers_join(player, wait):
    """Whether the game server of the player's game sets a value of the player's user object
    within wait seconds (the player's stream is open)."""
    own = "USER%d" % player.index
    deadline = time.monotonic() + wait
    while time.monotonic() < deadline and not player.ended.is_set():
        with player.lock:
            values = player.area.objects.get(own, {})
            if any(key not in RELAY_USER_VALUES for key in values):
                return True
        time.sleep(0.05)
    return False


def join_running_game(relay, game_name, user_name, wait=ANSWER_WAIT):
    """Joins a game named game_name whose game server answers, the newest first; the newest when
    none does. (game index, user index, user identifier), or None when there is no such game.
    The users that tried the other games leave them again."""
    games = sorted((index for index, _, name in relay.game_list() if name == game_name),
                   reverse=True)
    tried = []
    chosen = None
    for index in games:
        probe = vc.Player(relay)
        try:
            probe.join(index, user_name)
        except vc.RelayError:
            continue
        tried.append(probe)
        if answers_join(probe, wait):
            chosen = probe
            break
    if chosen is None and tried:
        chosen = tried[0]
    for probe in tried:
        if probe is not chosen:
            try:
                probe.leave()
            except (OSError, vc.RelayError):
                pass
    if chosen is None:
        return None
    chosen.stop()
    return chosen.game, chosen.index, chosen.user_id


class Rejoiner:
    """Joins the game of the player's name again when the relay no longer holds it (the relay
    was restarted, or the game server made its game anew), waiting up to `patience` seconds for
    it to come back; a game that does not come back has ended."""

    def __init__(self, game_name, patience):
        self.game_name = game_name
        self.patience = patience
        self.since = None

    def __call__(self, player, reason):
        if not self.game_name:
            return False
        try:
            found = join_running_game(player.relay, self.game_name, player.name)
        except (OSError, vc.RelayError) as e:
            say("! joining again failed: %s" % e)
            found = None
        if found is not None:
            with player.lock:
                player.game, player.index, player.user_id = found
            self.since = None
            say("! rejoined game %d as user %d" % (found[0], found[1]))
            return True
        if self.since is None:
            self.since = time.monotonic()
            say("! no game named %s; waiting up to %.0f s for it to come back"
                % (vc.shown(self.game_name), self.patience))
        return None if time.monotonic() - self.since < self.patience else False


def read_typed_lines(lines):
    """Standard input, line by line, into a queue (None at its end)."""
    for line in sys.stdin:
        lines.put(line)
    lines.put(None)


def main():
    ap = argparse.ArgumentParser(description="Join a game on a Vintor relay and play it.")
    ap.add_argument("--relay", default="localhost:10101", help="host:port of the relay")
    ap.add_argument("--list", action="store_true", help="list the running games and end")
    ap.add_argument("--game", type=int, help="index of the game to join")
    ap.add_argument("--game-name", help="name of the game to join (one whose game server runs)")
    ap.add_argument("--name", default="player", help="your user name")
    ap.add_argument("--interval", type=int, default=0,
                    help="stream flush interval in milliseconds (0: every change at once)")
    ap.add_argument("--comeback-wait", type=float, default=COMEBACK_WAIT,
                    help="seconds to wait for a game the relay no longer holds to come back "
                         "(default %(default).0f)")
    args = ap.parse_args()
    relay = vc.Relay(args.relay)
    game_name = vc.typed(args.game_name) if args.game_name is not None else None
    user_name = vc.typed(args.name)

    rejoiner = Rejoiner(game_name, args.comeback_wait)

    def on_event(kind, text):
        if kind == "break":
            if text == "the stream ended":
                say("! the stream ended; opening it again")
            else:
                say("! the stream could not be opened (%s)" % text)

    player = vc.Player(relay, interval=args.interval, on_line=say, on_event=on_event,
                       rejoin=rejoiner)
    try:
        if args.list:
            for index, users, name in relay.game_list():
                say("%d\t%d user(s)\t%s" % (index, users, name))
            return 0
        if args.game is not None:
            if game_name is None:
                game_name = next((name for index, _, name in relay.game_list()
                                  if index == args.game), None)
                rejoiner.game_name = game_name
            player.join(args.game, user_name, start=False)
            resync = False
        elif game_name is not None:
            found = join_running_game(relay, game_name, user_name)
            if found is None:
                print("no game named %r" % args.game_name, file=sys.stderr)
                return 1
            player.game, player.index, player.user_id = found
            player.name = user_name
            # The user's first stream was the one that saw the game server answer.
            resync = True
        else:
            print("name a game with --game or --game-name (see --list)", file=sys.stderr)
            return 2
    except (OSError, vc.RelayError) as e:
        print("relay: %s" % e, file=sys.stderr)
        return 1
    say("joined game %d as user %d" % (player.game, player.index))
    player.start(resync=resync)

    typed = queue.Queue()
    threading.Thread(target=read_typed_lines, args=(typed,), daemon=True).start()
    quit_asked = False
    try:
        while True:
            if player.ended.is_set():
                break
            try:
                line = typed.get(timeout=0.1)
            except queue.Empty:
                continue
            if line is None:
                quit_asked = True
                break
            line = line.rstrip("\r\n")
            if not line.strip():
                continue
            if line.strip() == "/quit":
                quit_asked = True
                break
            if line.strip() == "/state":
                with player.lock:
                    say(show_state(player.area))
                continue
            try:
                player.act(vc.typed(line))
            except (OSError, vc.RelayError) as e:
                say("! action not accepted: %s" % e)
    except KeyboardInterrupt:
        quit_asked = True
    if not quit_asked or player.ended.is_set():
        # The relay closed the stream for good; there is nothing to leave.
        reason = player.end_reason
        if player.removed:
            say("! you are no longer in the game (%s)" % reason)
        else:
            say("! the game has ended (%s)" % reason)
        player.stop()
        return 0
    try:
        player.leave()
    except (OSError, vc.RelayError) as e:
        print("! leaving failed: %s" % e, file=sys.stderr)
        return 1
    return 0


def show_state(area):
    out = []
    for name in area.order:
        out.append("+ " + name)
        for key, value in area.objects[name].items():
            out.append("  %s = %s" % (key, value))
    return "\n".join(out)


if __name__ == "__main__":
    sys.exit(main())
