"""A player's client of a Vintor relay server, Python standard library only.

The game list, joining, the user stream read into a local copy of the game's area by the same
rules as the relay's model, actions, leaving, and a stream that opens again by itself asking for
the whole state (the Resync header).

Text is one byte per character on the wire (Windows-1252). Here every text is a str holding one
character per byte (decoded as latin-1), so that nothing is lost or changed on its way through;
`shown` turns such a text into what a terminal should print.

    relay = Relay("localhost:10101")
    player = Player(relay, on_line=print)
    player.join(1, "anna")
    player.act("say hello")
    player.leave()
"""

import collections
import http.client
import socket
import threading

# ---- the model: change lines and the area they build ----------------------------------------

SET, ADD, REMOVE, SET_END = 1, 2, 3, 4
CREATE, DELETE, VALUE = "+", "-", "="

# The relay's Windows-1252 upper-case table on byte values: a to z, the accented letters from
# 0xE0 on (not the division sign 0xF7), and the four letters of 0x80 to 0x9F with a capital.
_UPPER = {c: c - 32 for c in range(0x61, 0x7B)}
_UPPER.update({c: c - 32 for c in range(0xE0, 0xFF) if c != 0xF7})
_UPPER.update({0x9A: 0x8A, 0x9C: 0x8C, 0x9E: 0x8E, 0xFF: 0x9F})
_UPPER_TABLE = str.maketrans(_UPPER)


def upper(text):
    """Upper case by the relay's table (the sharp s stays as it is)."""
    return text.translate(_UPPER_TABLE)


def norm(name):
    """The form in which object and value names are stored and compared."""
    return upper(name.strip(" "))


# One change: kind is CREATE, DELETE or VALUE; name, type, value and rest belong to a value
# change (rest is what follows the key of a set end).
Change = collections.namedtuple("Change", "kind object name type value rest")


def read_change(line, lenient=False):
    """One change line as a Change, or None when it is not one. Names are taken as written.
    With lenient, a value set to empty text (written with nothing after its operator, which
    the relay's reader drops) reads as such."""
    s = line.strip(" ")
    dot = s.find(".")
    if dot < 0:
        p = s.find(" ")
        if p < 0:
            return None
        sign = s[:p]
        if sign != CREATE and sign != DELETE:
            return None
        return Change(sign, s[p + 1:].lstrip(" "), "", SET, "", "")
    obj = s[:dot]
    t = s[dot + 1:]
    p = t.find(" ")
    if p < 0:
        return None
    name = t[:p]
    u = t[p + 1:].lstrip(" ")
    q = u.find(" ")
    if q < 0:
        if lenient and u in ("=", "+=", "-="):
            return Change(VALUE, obj, name, {"=": SET, "+=": ADD, "-=": REMOVE}[u], "", "")
        return None
    op = u[:q]
    value = u[q + 1:]
    if op == "=":
        return Change(VALUE, obj, name, SET, value, "")
    if op == "+=":
        return Change(VALUE, obj, name, ADD, value, "")
    if op == "-=":
        return Change(VALUE, obj, name, REMOVE, value, "")
    return Change(VALUE, obj, name, SET_END, value, op)


def change_line(change):
    """The line of a change."""
    if change.kind in (CREATE, DELETE):
        return change.kind + " " + change.object
    head = change.object + "." + change.name + " "
    if change.type == SET:
        return head + "= " + change.value
    if change.type == ADD:
        return head + "+= " + change.value
    if change.type == REMOVE:
        return head + "-= " + change.value
    if change.type == SET_END:
        return head + change.rest + " " + change.value
    return ""


def split_lines(text):
    """What has arrived of a change list as (complete lines, unfinished rest): a line ends with
    CR LF or a lone CR (a lone LF stays part of its line), blanks around a line are dropped and
    empty lines skipped. A CR at the very end stays in the rest: its LF may still come."""
    lines = []
    start = 0
    i = 0
    end = len(text) - 1
    while i < end:
        if text[i] == "\r":
            line = text[start:i].strip(" ")
            if line:
                lines.append(line)
            if text[i + 1] == "\n":
                i += 1
            start = i + 1
        i += 1
    return lines, text[start:]


def read_changes(text):
    """The changes of a whole change list; text after its last line end is no line."""
    out = []
    for line in split_lines(text + "\n")[0]:
        change = read_change(line)
        if change is not None:
            out.append(change)
    return out


def list_add(lst, item):
    return (lst or "|") + item + "|"


def list_remove(lst, item):
    """Every "|item|", left to right and not overlapping, becomes "|"; letter case counts."""
    return lst.replace("|" + item + "|", "|")


def list_contains(lst, item):
    """Whether item is an element; a plain value is taken as a list of itself."""
    if not lst.endswith("|"):
        lst += "|"
    if not lst.startswith("|"):
        lst = "|" + lst
    return ("|" + item + "|") in lst


def list_get_end(lst, key):
    """The rest of the first element that begins with key (letter case ignored), else ""."""
    if not lst.startswith("|"):
        return ""
    probe = upper(key)
    for element in lst[1:].split("|")[:-1]:
        if upper(element).startswith(probe):
            return element[len(key):]
    return ""


def list_set_end(lst, key, rest, ignore_case):
    if lst == "":
        lst = "|"
    if not lst.startswith("|"):
        return ""
    parts = lst[1:].split("|")
    probe = upper(key) if ignore_case else key
    for i in range(len(parts) - 1):  # the text after the last separator is no element
        element = upper(parts[i]) if ignore_case else parts[i]
        if element.startswith(probe):
            parts[i] = key + rest
            return "|" + "|".join(parts)
    return lst + key + rest + "|"


def set_value(values, name, set_type, value, rest):
    """A value change on one object's values (a dict in first-set order); name is normalised."""
    old = values.get(name)
    if old is not None:
        if set_type == SET:
            values[name] = value
        elif set_type == ADD:
            values[name] = list_add(old, value)
        elif set_type == REMOVE:
            values[name] = list_remove(old, value)
        elif set_type == SET_END:
            values[name] = list_set_end(old, value, rest, True)
    elif set_type == SET:
        values[name] = value
    elif set_type == REMOVE:
        values[name] = ""
    elif set_type == SET_END:
        values[name] = list_set_end("", value, rest, False)
    else:
        values[name] = list_add("", value)


class Area:
    """The game state as change lines build it: objects in order, each a dict of values in the
    order they were first set. Removing an object moves the last one into its place, as the
    relay's area does."""

    def __init__(self):
        self.order = []    # object names in the area's order
        self.objects = {}  # name -> values

    def clear(self):
        self.order = []
        self.objects = {}

    def get(self, obj, name, default=None):
        values = self.objects.get(norm(obj))
        if values is None:
            return default
        return values.get(norm(name), default)

    def apply(self, change):
        """Applies a change; False when it changed nothing (a missing object, a name taken)."""
        if change.kind == VALUE:
            values = self.objects.get(norm(change.object))
            if values is None:
                return False
            set_value(values, norm(change.name), change.type, change.value, change.rest)
            return True
        n = norm(change.object)
        if change.kind == CREATE:
            if n in self.objects:
                return False
            self.objects[n] = {"NAME": n, "INVISIBLE": "*"}
            self.order.append(n)
            return True
        if self.objects.pop(n, None) is None:
            return False
        at = self.order.index(n)
        last = self.order.pop()
        if at < len(self.order):
            self.order[at] = last
        return True

    def apply_line(self, line):
        """Applies one line; the change, or None when the line is not one."""
        change = read_change(line)
        if change is not None:
            self.apply(change)
        return change

    def lines(self):
        """The area's text form: a creation line per object, then a line per value."""
        out = []
        for name in self.order:
            out.append("+ " + name)
            for key, value in self.objects[name].items():
                out.append("%s.%s = %s" % (name, key, value))
        return out


# ---- the relay ------------------------------------------------------------------------------

def encoded(text):
    """A text of this module as the bytes of the wire."""
    return text.encode("latin-1", "replace")


def decoded(data):
    """Bytes of the wire as a text of this module."""
    return data.decode("latin-1")


def shown(text):
    """A text of this module as a terminal shows it (Windows-1252)."""
    return encoded(text).decode("cp1252", "replace")


def typed(text):
    """What a user typed as a text of this module (Windows-1252; "?" for what it lacks)."""
    return decoded(text.encode("cp1252", "replace"))


class RelayError(Exception):
    """A refusal of the relay: reason is its reason text ("game not found", ...)."""

    def __init__(self, reason):
        super().__init__(reason)
        self.reason = reason


# Refusals after which a user stream is not to be opened again: the relay no longer holds the
# game, or no longer holds this user in it.
GONE_REASONS = ("GAME NOT FOUND", "INVALID USER-DATA")


def is_gone(reason):
    return reason.strip().upper() in GONE_REASONS


class Relay:
    """The relay's request protocol: parameters in request headers, results in answer headers,
    success when the status line's reason text is OK."""

    def __init__(self, address, timeout=10):
        host, _, port = address.rpartition(":")
        if not host:
            host, port = address, "10101"
        self.host = host.strip("[]")
        self.port = int(port)
        self.timeout = timeout

    def connect(self, timeout=None):
        return http.client.HTTPConnection(self.host, self.port,
                                          timeout=self.timeout if timeout is None else timeout)

    def ask(self, method, page, headers=None, body=None):
        """One request on a connection of its own: (reason text, answer, body), whatever the
        reason."""
        conn = self.connect()
        try:
            conn.request(method, page, body=body, headers=headers or {})
            resp = conn.getresponse()
            data = resp.read()
            return resp.reason, resp, data
        finally:
            conn.close()

    def request(self, method, page, headers=None, body=None):
        """One request; (answer, body) when its reason text is OK, else RelayError."""
        reason, resp, data = self.ask(method, page, headers, body)
        if reason.strip().upper() != "OK":
            raise RelayError(reason.strip())
        return resp, data

    def game_list(self):
        """The running games: [(index, users, name)]."""
        _, data = self.request("GET", "/gamelist", {"ResponseContentType": "text/plain"})
        games = []
        for line in decoded(data).split("\r\n"):
            parts = line.split("|", 2)
            if len(parts) == 3:
                games.append((int(parts[0]), int(parts[1]), parts[2]))
        return games

    def new_user(self, game_index, name):
        """Joins a game: (user index, user identifier)."""
        resp, _ = self.request("GET", "/newuser", {"Index": str(game_index),
                                                   "User_Name": encoded(name).decode("latin-1")})
        return int(resp.getheader("User_Index", "0")), resp.getheader("User_ID", "")


def action_body(text):
    """A text beginning with "|" is a list of actions already; any other is one action."""
    return text if text.startswith("|") else "|" + text + ";|"


# Waits before a broken stream is opened again: the first, and the longest after repeated
# failures (doubling in between), in seconds.
FIRST_RECONNECT_DELAY = 0.5
LONGEST_RECONNECT_DELAY = 10.0


class Player:
    """One user in one game with its copy of the game's area, kept by the user stream in a
    thread of its own. The hooks are called on that thread, area changes under `lock`:

        on_line(line)             every line of the stream
        on_change(change, line)   every change read (applied to `area` before the call)
        on_event(kind, text)      "open", "resync", "break" (text: why, and the wait; a
                                  failure to connect begins with "connection failed"),
                                  "removed", "end" (text: the relay's last refusal or why it
                                  was stopped; `removed` tells whether the game took the user
                                  out), "rejoined"

    `rejoin(player, reason)` (optional) is asked when the relay no longer holds the game or the
    user: True when it joined again (game, index and user_id set), None to be asked again
    after the next wait, False to end. Without it the player ends."""

    def __init__(self, relay, interval=0, on_line=None, on_change=None, on_event=None,
                 rejoin=None):
        self.relay = relay
        self.interval = interval
        self.on_line = on_line
        self.on_change = on_change
        self.on_event = on_event
        self.rejoin = rejoin
        self.area = Area()
        self.lock = threading.RLock()
        self.stopping = threading.Event()
        self.game = 0
        self.index = 0
        self.user_id = ""
        self.name = ""
        self.removed = False   # this user's index left GLOBALS.USER_LIST
        self.ended = threading.Event()
        self.end_reason = ""
        self.thread = None
        self._conn = None

    def _tell(self, kind, text=""):
        if self.on_event:
            self.on_event(kind, text)

    def headers(self):
        with self.lock:
            return {"Index": str(self.game), "User_Index": str(self.index),
                    "User_ID": self.user_id}

    def join(self, game_index, name, start=True):
        """Joins the game and opens the stream (unless start is False); the user index."""
        index, user_id = self.relay.new_user(game_index, name)
        with self.lock:
            self.game, self.index, self.user_id, self.name = game_index, index, user_id, name
        if start:
            self.start()
        return index

    def start(self, resync=False):
        """Opens the stream in its thread; resync asks for the whole state first (for a user
        that had a stream before)."""
        self.thread = threading.Thread(target=self._keep_stream, args=(resync,), daemon=True)
        self.thread.start()

    def act(self, text):
        """Posts an action ("move 5", or a whole "|...|" list); RelayError when refused."""
        self.relay.request("POST", "/action", self.headers(), encoded(action_body(text)))

    def leave(self):
        """Leaves the game. A user the game has taken out already (after a "leave" action,
        say) has left: the relay's "invalid user-data" or "game not found" are then no
        failure. True when the relay was asked, False when there was nothing to leave."""
        removed = self.removed
        self.stop("left")
        if removed:
            return False
        try:
            self.relay.request("GET", "/removeuser", self.headers())
        except RelayError as e:
            if is_gone(e.reason):
                return False
            raise
        return True

    def stop(self, reason="stopped"):
        """Ends the stream for good."""
        self.stopping.set()
        conn = self._conn
        if conn is not None:
            try:
                if conn.sock is not None:
                    conn.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self._end(reason)

    def _end(self, reason):
        if not self.ended.is_set():
            self.end_reason = reason
            self.ended.set()
            self._tell("end", reason)

    def stream_once(self, resync):
        """One user stream, read until it ends: None when it ended after its head, else the
        relay's refusal (a RelayError) or the failure that kept it from opening (OSError)."""
        conn, answer = self.open_stream(resync)
        if conn is None:
            return answer
        return self.read_stream(conn, answer)

    def open_stream(self, resync=False):
        """Asks for a user stream and waits for its head: (connection, answer), or (None, the
        refusal or failure)."""
        headers = self.headers()
        headers["Interval"] = str(self.interval)
        if resync:
            headers["Resync"] = "1"
        conn = self.relay.connect(timeout=None)
        self._conn = conn
        try:
            conn.request("GET", "/data", headers=headers)
            resp = conn.getresponse()
        except (OSError, http.client.HTTPException) as e:
            self._conn = None
            conn.close()
            return None, e if isinstance(e, OSError) else OSError(str(e))
        if resp.reason.strip().upper() != "OK":
            self._conn = None
            conn.close()
            return None, RelayError(resp.reason.strip())
        if resync and resp.getheader("Resync", "").strip() not in ("", "0"):
            # The stream begins with the whole state: the copy is built again from it.
            with self.lock:
                self.area.clear()
            self._tell("resync")
        self._tell("open", "resync" if resync else "")
        return conn, resp

    def read_stream(self, conn, resp):
        """Reads an open user stream until it ends (None) or fails (OSError)."""
        own_removal = "GLOBALS.USER_LIST -= %d" % self.index
        rest = ""
        try:
            while not self.stopping.is_set():
                chunk = resp.read1(65536)
                if not chunk:
                    break
                lines, rest = split_lines(rest + decoded(chunk))
                for line in lines:
                    self._line(line, own_removal)
            return None
        except (OSError, http.client.HTTPException) as e:
            return e if isinstance(e, OSError) else OSError(str(e))
        finally:
            self._conn = None
            conn.close()

    def _line(self, line, own_removal):
        if self.on_line:
            self.on_line(line)
        change = read_change(line)
        if change is None:
            return
        with self.lock:
            self.area.apply(change)
            if line == own_removal:
                self.removed = True
        if self.on_change:
            self.on_change(change, line)
        if line == own_removal:
            self._tell("removed")

    def _keep_stream(self, resync):
        delay = FIRST_RECONNECT_DELAY
        while not self.stopping.is_set():
            failure = self.stream_once(resync)
            if self.stopping.is_set():
                return
            resync = True
            if failure is None:
                self._tell("break", "the stream ended")
                delay = FIRST_RECONNECT_DELAY
                self.stopping.wait(delay)
                continue
            if isinstance(failure, RelayError) and is_gone(failure.reason):
                if self.removed:
                    self._end(failure.reason)
                    return
                decision = self.rejoin(self, failure.reason) if self.rejoin else False
                if decision:
                    self._tell("rejoined", "%d %d" % (self.game, self.index))
                    delay = FIRST_RECONNECT_DELAY
                    continue
                if decision is False:
                    self._end(failure.reason)
                    return
            reason = (failure.reason if isinstance(failure, RelayError)
                      else "connection failed: %s" % failure)
            self._tell("break", "%s; trying again in %.1f s" % (reason, delay))
            self.stopping.wait(delay)
            delay = min(delay * 2, LONGEST_RECONNECT_DELAY)
