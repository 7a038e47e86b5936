#!/usr/bin/env python3
"""A small terminal player for games hosted on a Vintor relay server.

Joins a game, prints every change line of the game state as the relay streams it, and posts
each typed line as an action. When its stream breaks it opens a new one by itself, asking the
relay for the whole state first (the Resync header), so that its copy of the state is right again
whatever the broken stream did not bring; when the relay no longer knows the game or the user
(the relay was restarted) it joins the game of the same name again, under the same user name.

    vintor_player.py --relay localhost:10101 --list
    vintor_player.py --relay localhost:10101 --game 1 --name anna
    vintor_player.py --relay localhost:10101 --game-name "chat" --name anna

Typed lines:
    say hello          posted as the action |say hello;|
    |move 5;|move 6;|  a line that starts with "|" is posted unchanged
    /state             prints the game state as this player holds it
    /quit              leaves the game (GET /removeuser) and ends

Only the Python standard library is used.
"""

import argparse
import http.client
import sys
import threading

# Waits before a broken stream is opened again: the first, and the longest after repeated
# failures (doubling in between), in seconds.
FIRST_RECONNECT_DELAY = 0.5
LONGEST_RECONNECT_DELAY = 10.0
# Refusals of a stream after which the user is to join again: the relay no longer holds the game,
# or no longer holds this user in it.
REJOIN_REASONS = ("GAME NOT FOUND", "INVALID USER-DATA")


class RelayError(Exception):
    pass


class Relay:
    """The relay's request protocol: parameters in request headers, results in answer headers,
    success when the status line's reason text is OK."""

    def __init__(self, address, timeout=10):
        host, _, port = address.rpartition(":")
        if not host:
            host, port = address, "10101"
        self.host = host
        self.port = int(port)
        self.timeout = timeout

    def connect(self, timeout=None):
        return http.client.HTTPConnection(self.host, self.port,
                                          timeout=self.timeout if timeout is None else timeout)

    def request(self, method, page, headers=None, body=None):
        conn = self.connect()
        try:
            conn.request(method, page, body=body, headers=headers or {})
            resp = conn.getresponse()
            data = resp.read()
            if resp.reason.strip().upper() != "OK":
                raise RelayError(resp.reason)
            return resp, data
        finally:
            conn.close()

    def game_list(self):
        _, data = self.request("GET", "/gamelist", {"ResponseContentType": "text/plain"})
        games = []
        for line in data.decode("cp1252").splitlines():
            parts = line.split("|", 2)
            if len(parts) == 3:
                games.append((int(parts[0]), int(parts[1]), parts[2]))
        return games

    def new_user(self, game_index, name):
        resp, _ = self.request("GET", "/newuser", {"Index": str(game_index), "User_Name": name})
        return int(resp.getheader("User_Index", "0")), resp.getheader("User_ID", "")


class Area:
    """The game state as change lines rebuild it: objects holding named text values."""

    def __init__(self):
        self.objects = {}

    def apply(self, line):
        line = line.strip(" ")
        if "." not in line:
            sign, _, name = line.partition(" ")
            name = name.lstrip(" ").upper()
            if sign == "+" and name and name not in self.objects:
                self.objects[name] = {"NAME": name, "INVISIBLE": "*"}
            elif sign == "-":
                self.objects.pop(name, None)
            return
        obj, _, rest = line.partition(".")
        value_name, blank, rest = rest.partition(" ")
        if not blank:
            return
        op, blank, value = rest.lstrip(" ").partition(" ")
        if not blank:
            return
        values = self.objects.get(obj.strip(" ").upper())
        if values is None:
            return
        key = value_name.strip(" ").upper()
        old = values.get(key)
        if op == "=":
            values[key] = value
        elif op == "+=":
            values[key] = (old or "|") + value + "|"
        elif op == "-=":
            values[key] = (old or "").replace("|" + value + "|", "|")
        else:  # set end: op is the rest, value the key
            values[key] = set_end(old or "", value, op)

    def clear(self):
        self.objects = {}

    def show(self):
        out = []
        for name, values in self.objects.items():
            out.append("+ " + name)
            for key, value in values.items():
                out.append("  %s = %s" % (key, value))
        return "\n".join(out)


def set_end(lst, key, rest):
    if not lst:
        lst = "|"
    if not lst.startswith("|"):
        return ""
    items = lst[1:].split("|")[:-1]
    for i, item in enumerate(items):
        if item.upper().startswith(key.upper()):
            items[i] = key + rest
            return "|" + "".join(x + "|" for x in items)
    return lst + key + rest + "|"


class Session:
    """The user this player is in its game, and its copy of the game state."""

    def __init__(self, relay, game, game_name, name, user_index, user_id, interval):
        self.relay = relay
        self.game = game
        self.game_name = game_name
        self.name = name
        self.user_index = user_index
        self.user_id = user_id
        self.interval = interval
        self.area = Area()
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.removed = False  # the game took this user out (its index left the user list)

    def user_headers(self):
        with self.lock:
            return {"Index": str(self.game), "User_Index": str(self.user_index),
                    "User_ID": self.user_id}


def stream_once(session, resync):
    """One DATA stream, read until it ends. Returns None when it ended after its head, else the
    relay's refusal (its reason text) or the failure that kept it from opening."""
    headers = session.user_headers()
    headers["Interval"] = str(session.interval)
    if resync:
        headers["Resync"] = "1"
    conn = session.relay.connect(timeout=None)
    try:
        conn.request("GET", "/data", headers=headers)
        resp = conn.getresponse()
        if resp.reason.strip().upper() != "OK":
            return resp.reason.strip()
        if resync:
            if resp.getheader("Resync", "").strip() not in ("", "0"):
                # The stream begins with the whole state: the copy is built again from it.
                with session.lock:
                    session.area.clear()
            else:
                print("! the relay does not resend the state; this copy may be incomplete",
                      flush=True)
        own_removal = "GLOBALS.USER_LIST -= %d" % session.user_index
        while not session.stop.is_set():
            raw = resp.readline()
            if not raw:
                break
            line = raw.decode("cp1252").rstrip("\r\n")
            if not line.strip():
                continue
            with session.lock:
                session.area.apply(line)
                if line.strip() == own_removal:
                    session.removed = True
            print(line, flush=True)
        return None
    except (OSError, http.client.HTTPException) as e:
        return "connection failed: %s" % e
    finally:
        conn.close()


def rejoin(session):
    """Joins the game of the session's name again as a new user; False when there is none."""
    if not session.game_name:
        return False
    try:
        for index, _, name in session.relay.game_list():
            if name == session.game_name:
                user_index, user_id = session.relay.new_user(index, session.name)
                with session.lock:
                    session.game, session.user_index, session.user_id = index, user_index, user_id
                print("! rejoined game %d as user %d" % (index, user_index), flush=True)
                return True
    except (OSError, RelayError) as e:
        print("! joining again failed: %s" % e, flush=True)
    return False


def stream(session):
    """Keeps a DATA stream open for as long as the player plays: a stream that breaks is opened
    again, asking for the whole state first."""
    delay = FIRST_RECONNECT_DELAY
    resync = False
    while not session.stop.is_set():
        refusal = stream_once(session, resync)
        if session.stop.is_set():
            return
        resync = True
        if refusal is None:
            print("! the stream ended; opening it again", flush=True)
            delay = FIRST_RECONNECT_DELAY
            session.stop.wait(delay)
            continue
        if refusal.upper() in REJOIN_REASONS:
            if session.removed:
                print("! you are no longer in the game (%s)" % refusal, flush=True)
                return
            if rejoin(session):
                delay = FIRST_RECONNECT_DELAY
                continue
        print("! the stream could not be opened (%s); trying again in %.1f s" % (refusal, delay),
              flush=True)
        session.stop.wait(delay)
        delay = min(delay * 2, LONGEST_RECONNECT_DELAY)


def main():
    ap = argparse.ArgumentParser(description="Join a game on a Vintor relay and play it.")
    ap.add_argument("--relay", default="localhost:10101", help="host:port of the relay")
    ap.add_argument("--list", action="store_true", help="list the running games and end")
    ap.add_argument("--game", type=int, help="index of the game to join")
    ap.add_argument("--game-name", help="name of the game to join (the first one so named)")
    ap.add_argument("--name", default="player", help="your user name")
    ap.add_argument("--interval", type=int, default=0,
                    help="stream flush interval in milliseconds (0: every change at once)")
    args = ap.parse_args()
    relay = Relay(args.relay)
    game_name = args.game_name

    try:
        if args.list:
            for index, users, name in relay.game_list():
                print("%d\t%d user(s)\t%s" % (index, users, name))
            return 0
        game = args.game
        if game is None and args.game_name is not None:
            for index, _, name in relay.game_list():
                if name == args.game_name:
                    game = index
                    break
            if game is None:
                print("no game named %r" % args.game_name, file=sys.stderr)
                return 1
        if game is None:
            print("name a game with --game or --game-name (see --list)", file=sys.stderr)
            return 2
        if game_name is None:
            game_name = next((name for index, _, name in relay.game_list() if index == game), None)
        user_index, user_id = relay.new_user(game, args.name)
    except (OSError, RelayError) as e:
        print("relay: %s" % e, file=sys.stderr)
        return 1
    print("joined game %d as user %d" % (game, user_index), flush=True)

    session = Session(relay, game, game_name, args.name, user_index, user_id, args.interval)
    reader = threading.Thread(target=stream, daemon=True, args=(session,))
    reader.start()
    try:
        for line in sys.stdin:
            line = line.rstrip("\r\n")
            if not line.strip():
                continue
            if line.strip() == "/quit":
                break
            if line.strip() == "/state":
                with session.lock:
                    print(session.area.show(), flush=True)
                continue
            body = line if line.startswith("|") else "|" + line + ";|"
            try:
                relay.request("POST", "/action", session.user_headers(),
                              body.encode("cp1252", "replace"))
            except (OSError, RelayError) as e:
                print("! action not accepted: %s" % e, flush=True)
    except KeyboardInterrupt:
        pass
    session.stop.set()
    try:
        relay.request("GET", "/removeuser", session.user_headers())
    except (OSError, RelayError) as e:
        print("! leaving failed: %s" % e, file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
