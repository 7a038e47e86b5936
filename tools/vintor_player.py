#!/usr/bin/env python3
"""A small terminal player for games hosted on a Vintor relay server.

Joins a game, prints every change line of the game state as the relay streams it, and posts
each typed line as an action.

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


def stream(relay, game_index, user_index, user_id, interval, area, lock, stop):
    conn = relay.connect(timeout=None)
    try:
        conn.request("GET", "/data", headers={"Index": str(game_index),
                                              "User_Index": str(user_index),
                                              "User_ID": user_id, "Interval": str(interval)})
        resp = conn.getresponse()
        if resp.reason.strip().upper() != "OK":
            print("! the relay refused the stream: " + resp.reason, flush=True)
            return
        while not stop.is_set():
            raw = resp.readline()
            if not raw:
                break
            line = raw.decode("cp1252").rstrip("\r\n")
            if not line.strip():
                continue
            with lock:
                area.apply(line)
            print(line, flush=True)
    except OSError as e:
        if not stop.is_set():
            print("! stream ended: %s" % e, flush=True)
    finally:
        conn.close()
        if not stop.is_set():
            print("! the relay closed the stream (game or user removed)", flush=True)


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
        user_index, user_id = relay.new_user(game, args.name)
    except (OSError, RelayError) as e:
        print("relay: %s" % e, file=sys.stderr)
        return 1
    print("joined game %d as user %d" % (game, user_index), flush=True)

    area, lock, stop = Area(), threading.Lock(), threading.Event()
    reader = threading.Thread(target=stream, daemon=True,
                              args=(relay, game, user_index, user_id, args.interval, area, lock,
                                    stop))
    reader.start()
    user_headers = {"Index": str(game), "User_Index": str(user_index), "User_ID": user_id}
    try:
        for line in sys.stdin:
            line = line.rstrip("\r\n")
            if not line.strip():
                continue
            if line.strip() == "/quit":
                break
            if line.strip() == "/state":
                with lock:
                    print(area.show(), flush=True)
                continue
            body = line if line.startswith("|") else "|" + line + ";|"
            try:
                relay.request("POST", "/action", user_headers, body.encode("cp1252", "replace"))
            except (OSError, RelayError) as e:
                print("! action not accepted: %s" % e, flush=True)
    except KeyboardInterrupt:
        pass
    stop.set()
    try:
        relay.request("GET", "/removeuser", user_headers)
    except (OSError, RelayError) as e:
        print("! leaving failed: %s" % e, file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
