"""The observer between the game server and the relay: a loopback TCP forwarder that passes
every byte on unchanged and, reading along, rebuilds the game server's own area.

It can also be the faults of the link (see LinkFaults): answers to posts dropped after the relay
applied them, answers held back for good, kept connections closed while idle, action streams
cut in the middle of a line or held back before their head. The rebuilt area follows what the
game server itself received: a post is applied once per post number, an action line once per
line number, and only lines that went on to the game server whole count.

The game server's area is its creation state (GLOBALS with the user counter and the empty user
list), the users it was told about on its action stream (each join adds a user object and the
index to the user list, none of which it posts), every change it posted and the relay accepted,
and the user-list update that follows a posted removal of a user's object. So the rebuilt area is
what the game server holds, as far as it has told the relay.
"""
import asyncio
import random
import re
import time

import model

FORWARD_CHUNK = 1 << 16
NUMBERED_LINE_END = re.compile(rb"\|#(\d+)[ ]*\r?\n")


def leading_int(text):
    """The whole number a text begins with (none gives 0), as the programs read numbers."""
    t = text.lstrip(" ")
    end = 0
    if t[:1] in ("+", "-"):
        end = 1
    while end < len(t) and (t[end].isdigit() or t[end] == "."):
        end += 1
    try:
        return round(float(t[:end]))
    except ValueError:
        return 0


class GameServerArea:
    """The game server's area of one game, rebuilt from what crossed the wire."""

    def __init__(self):
        self.area = model.Area()
        self.area.new_object("Globals")
        self.area.set_value("Globals", "User_IndexCounter", model.SET, "0")
        self.area.set_value("Globals", "User_List", model.SET, "|")
        self.posts = 0
        self.lines = 0
        self.rejected = 0      # posted lines that are no change at all
        self.empty_sets = 0    # posted sets to empty text, which the relay's reader drops
        self.joins = 0
        self.removed_users = 0
        self.last_post = time.monotonic()
        self.id = ""
        self.last_post_number = 0   # of the last post applied here
        self.repeated_posts = 0     # posts answered OK again under a number applied before
        self.handled = 0            # the last numbered action line that went on whole
        self.repeated_lines = 0     # numbered lines written again after a broken stream
        self.missing_lines = 0      # numbers that never came (the relay let them go)
        self.broken = set()         # line numbers the relay wrote into a stream that broke
        self.came_again = 0         # of those, lines that came whole on a later stream

    def new_user(self, index, name, digest):
        a = self.area
        a.set_value("Globals", "User_IndexCounter", model.SET, str(index))
        a.new_object("User%d" % index)
        user = "User%d" % index
        a.set_value(user, "User_Name", model.SET, name)
        a.set_value(user, "User_ID", model.SET, digest)
        a.set_value(user, "Camera_x", model.SET, "0")
        a.set_value(user, "Camera_y", model.SET, "0")
        a.set_value("Globals", "User_List", model.ADD, str(index))
        self.joins += 1

    def posted(self, body, number=None):
        if number is not None:
            if number <= self.last_post_number:
                self.repeated_posts += 1
                return
            self.last_post_number = number
        self.posts += 1
        self.last_post = time.monotonic()
        text = body.decode("latin-1").replace("\r\n", "\r")
        lines = text.split("\r")[:-1]  # text after the last line end is not read
        for line in lines:
            line = line.strip(" ")
            if not line:
                continue
            self.lines += 1
            change = model.read_line(line, lenient=True)
            if change is None:
                self.rejected += 1
                continue
            if change[0] == "=" and change[4] == "" and change[3] in (model.SET, model.ADD,
                                                                      model.REMOVE):
                if model.read_line(line) is None:
                    self.empty_sets += 1
            if change[0] == model.DELETE:
                self._forget_user(model.norm(change[1]))
            self.area.apply(change)

    def _forget_user(self, name):
        users = self.area.get("Globals", "User_List", "")
        if not users.startswith("|"):
            return
        for entry in users[1:].split("|")[:-1]:
            if "USER%d" % leading_int(entry) == name:
                self.area.set_value("Globals", "User_List", model.REMOVE, entry)
                self.removed_users += 1
                return

    def action_line(self, line):
        """One line of the action stream, read the way the game server reads it."""
        line = line.strip(" ")
        if not line:
            return
        # A numbered line ends with "#" and its number after its last "|".
        tail = line[line.rfind("|") + 1:].strip(" ")
        if tail.startswith("#") and tail[1:].isdigit():
            number = int(tail[1:])
            if number <= self.handled:
                self.repeated_lines += 1
                return
            if self.handled and number > self.handled + 1:
                self.missing_lines += number - self.handled - 1
            self.handled = number
            if number in self.broken:
                self.broken.discard(number)
                self.came_again += 1
        if line.startswith("|"):
            line = line[1:]
        bar = line.find("|")
        if bar < 0:
            return
        index = leading_int(line[:bar])
        for action in line[bar + 1:].split("|")[:-1]:
            semi = action.find(";")
            if semi < 0:
                continue
            if action[:semi].strip(" ").upper() != "NEW":
                continue
            fields = action[semi + 1:].split(";")
            name = fields[0] if len(fields) > 1 else action[semi + 1:]
            digest = fields[1] if len(fields) > 2 else ""
            self.new_user(index, name, digest)

    def summary(self):
        return {"state": self.area.canonical(), "posts": self.posts, "lines": self.lines,
                "rejected": self.rejected, "empty_sets": self.empty_sets, "joins": self.joins,
                "removed_users": self.removed_users,
                "quiet_s": time.monotonic() - self.last_post,
                "repeated_posts": self.repeated_posts, "repeated_lines": self.repeated_lines,
                "missing_lines": self.missing_lines, "handled": self.handled,
                "came_again": self.came_again,
                "broken_not_again": sum(1 for n in self.broken if n <= self.handled)}

    def lost_in_transit(self, data):
        """Numbered lines (whole or not) the game server never got: the relay owes them."""
        for m in NUMBERED_LINE_END.finditer(data):
            n = int(m.group(1))
            if n > self.handled:
                self.broken.add(n)


def header_int(headers, name):
    value = headers.get(name, "").strip()
    return int(value) if value.isdigit() else None


# The faults of the link, each given as the mean seconds between two of its kind (0: never).
# An armed fault waits for the next request or stream it fits.
FAULT_KINDS = ("drop_answer", "hold_answer", "idle_close", "cut_stream", "hold_stream")
IDLE_FAULT_S = 0.2  # a kept connection counts as idle after this long without a request


class LinkFaults:
    def __init__(self, every_s, seed):
        self.every_s = {k: float(every_s.get(k, 0) or 0) for k in FAULT_KINDS}
        self.rng = random.Random(seed)
        now = time.monotonic()
        self.due = {k: now + self._gap(k) for k, v in self.every_s.items() if v > 0}
        self.counts = {}

    def _gap(self, kind):
        return self.rng.uniform(0.5, 1.5) * self.every_s[kind]

    def take(self, kind):
        """True when a fault of this kind is due: it is then spent."""
        due = self.due.get(kind)
        if due is None or time.monotonic() < due:
            return False
        self.due[kind] = time.monotonic() + self._gap(kind)
        return True

    def count(self, what, n=1):
        self.counts[what] = self.counts.get(what, 0) + n


class Link:
    """One connection of the game server through the observer."""

    def __init__(self, number, gs_writer, relay_writer):
        self.number = number
        self.gs_writer = gs_writer
        self.relay_writer = relay_writer
        self.pending = []   # (method, page, headers, body, fate) without their answer yet
        self.idle_since = time.monotonic()
        self.holding = False  # an answer held back: nothing more goes to the game server
        self.streaming = False  # carries the action stream, which is never idle in this sense
        self.ended = asyncio.get_running_loop().create_future()
        self.stream_cut_at = None

    def end(self, graceful=True):
        """Ends both sides; the game server's side gets what was written before its end."""
        if not self.ended.done():
            self.ended.set_result(True)
        self.relay_writer.transport.abort()
        if graceful:
            self.gs_writer.close()
        else:
            self.gs_writer.transport.abort()


class Tap:
    def __init__(self, relay_port, on_event, log=None, faults=None):
        self.relay_port = relay_port
        self.log = log or (lambda text: None)
        self.on_event = on_event
        self.games = {}            # game index -> GameServerArea
        self.bad_answers = []      # (page, reason, game identifier) of answers other than OK
        self.connections = 0
        self.faults = faults or LinkFaults({}, 0)
        self.links = set()
        self.handled_told = []     # (told, forwarded whole) where an ACTIONS request disagreed
        self.handled_checked = 0
        self.last_faulted_post = None
        self.stream_held = False

    async def serve(self, host, port):
        assert host == "127.0.0.1"
        self.server = await asyncio.start_server(self._client, host, port)
        if self.faults.every_s["idle_close"] > 0:
            asyncio.ensure_future(self._idle_closer())

    async def _idle_closer(self):
        # A proxy that closes a kept connection nobody uses, without a word.
        while True:
            await asyncio.sleep(0.05)
            now = time.monotonic()
            for link in list(self.links):
                if (not link.pending and not link.holding and not link.streaming
                        and now - link.idle_since >= IDLE_FAULT_S
                        and self.faults.take("idle_close")):
                    self.faults.count("idle_closed")
                    self.log("connection %d: closed while idle" % link.number)
                    link.end()

    async def _client(self, gs_reader, gs_writer):
        self.connections += 1
        number = self.connections
        self.log("connection %d from the game server" % number)
        try:
            relay_reader, relay_writer = await asyncio.open_connection("127.0.0.1",
                                                                       self.relay_port)
        except OSError as e:
            self.log("connection %d: relay refused: %r" % (number, e))
            gs_writer.transport.abort()
            return
        link = Link(number, gs_writer, relay_writer)
        self.links.add(link)
        up = asyncio.ensure_future(self._upstream(gs_reader, link))
        down = asyncio.ensure_future(self._downstream(relay_reader, link))
        await asyncio.wait([up, down, link.ended], return_when=asyncio.FIRST_COMPLETED)
        self.links.discard(link)
        for task in (up, down):
            if task.done() and not task.cancelled() and task.exception() is not None:
                self.log("connection %d: %r" % (number, task.exception()))
            task.cancel()
        self.log("connection %d ended" % number)
        if not link.ended.done():
            link.end(graceful=False)

    async def _upstream(self, reader, link):
        buf = b""
        writer = link.relay_writer
        while True:
            data = await reader.read(FORWARD_CHUNK)
            if not data:
                return
            if (not buf and not link.pending and not link.streaming
                    and time.monotonic() - link.idle_since >= IDLE_FAULT_S
                    and self.faults.take("idle_close")):
                # Closed while idle, and the game server's next request met the closed
                # connection: nothing of it went on.
                self.faults.count("idle_request_refused")
                self.log("connection %d: request on a connection closed while idle" %
                         link.number)
                link.end(graceful=False)
                return
            writer.write(data)
            buf += data
            while True:
                end = buf.find(b"\r\n\r\n")
                if end < 0:
                    break
                head = buf[:end].decode("latin-1").split("\r\n")
                headers = {}
                for line in head[1:]:
                    k, sep, v = line.partition(":")
                    if sep:
                        headers[k.strip().lower()] = v.strip()
                length = int(headers.get("content-length", "0") or 0)
                if len(buf) < end + 4 + length:
                    break
                body = buf[end + 4:end + 4 + length]
                buf = buf[end + 4 + length:]
                method, _, rest = head[0].partition(" ")
                method = method.upper()
                page = rest.partition(" ")[0].upper().lstrip("/")
                fate = None
                if method == "POST" and page == "DATA":
                    # A repetition goes through: a link that fails every try is no link.
                    post = (headers.get("index", ""), headers.get("post_number", ""))
                    if post != self.last_faulted_post:
                        if self.faults.take("drop_answer"):
                            fate = "drop"
                        elif self.faults.take("hold_answer"):
                            fate = "hold"
                        if fate:
                            self.last_faulted_post = post
                elif page == "ACTIONS":
                    self._check_handled(headers)
                    if not self.stream_held and self.faults.take("hold_stream"):
                        fate = "hold"
                    self.stream_held = fate is not None
                link.pending.append((method, page, headers, body, fate))
                self.log("%s %s (%d bytes)%s" % (method, page, len(body),
                                                 ", its answer to be %sed" % fate if fate else ""))

    def _check_handled(self, headers):
        told = header_int(headers, "actions_handled")
        g = self.games.get(leading_int(headers.get("index", "")))
        if told is None or g is None or not g.id or headers.get("id", "") != g.id:
            return
        if header_int(headers, "announce_users"):
            # A game server that started again and took the game over counts from 0; what
            # went to the earlier one is let go.
            g.handled = 0
            g.broken.clear()
        self.handled_checked += 1
        if told != g.handled:
            self.handled_told.append((told, g.handled))

    async def _downstream(self, reader, link):
        buf = b""
        writer = link.gs_writer
        streaming = None  # the game whose action stream this connection carries
        while True:
            data = await reader.read(FORWARD_CHUNK)
            if not data:
                return
            if link.holding:
                continue
            if streaming is not None:
                if link.stream_cut_at is not None and time.monotonic() >= link.stream_cut_at:
                    cut = self._cut_point(buf, data)
                    if cut is not None:
                        writer.write(data[:cut])
                        buf = self._actions(streaming, buf + data[:cut])
                        g = self.games[streaming]
                        g.lost_in_transit(buf + data[cut:])
                        await self._swallow(reader, g, 0.5)
                        self.faults.count("streams_cut")
                        self.log("connection %d: action stream cut after %d of %d bytes" % (
                            link.number, cut, len(data)))
                        link.end()
                        return
                writer.write(data)
                buf = self._actions(streaming, buf + data)
                continue
            buf += data
            if not link.pending:
                writer.write(buf)
                buf = b""
                continue
            while link.pending:
                end = buf.find(b"\r\n\r\n")
                if end < 0:
                    break
                head = buf[:end].decode("latin-1").split("\r\n")
                reason = head[0].split(" ", 2)[2] if head[0].count(" ") >= 2 else ""
                headers = {}
                for line in head[1:]:
                    k, sep, v = line.partition(":")
                    if sep:
                        headers[k.strip().lower()] = v.strip()
                method, page, req_headers, body, fate = link.pending[0]
                if "content-length" not in headers:  # the action stream
                    link.pending.pop(0)
                    if fate == "hold":
                        # Not even its head: the game server must give up on it and open
                        # another.
                        link.holding = True
                        self.faults.count("streams_held")
                        self.log("connection %d: action stream held back" % link.number)
                        return await self._swallow(
                            reader, self.games.get(leading_int(req_headers.get("index", ""))))
                    writer.write(buf)
                    rest = buf[end + 4:]
                    buf = b""
                    self.log("%s %s answered %s, a stream" % (method, page, reason))
                    if reason == "OK" and page == "ACTIONS":
                        streaming = leading_int(req_headers.get("index", ""))
                        link.streaming = True
                        self.games.setdefault(streaming, GameServerArea())
                        if self.faults.every_s["cut_stream"] > 0:
                            link.stream_cut_at = time.monotonic() + self.faults.rng.uniform(
                                0.3, 2.0) * self.faults.every_s["cut_stream"]
                        buf = self._actions(streaming, rest)
                    break
                length = int(headers["content-length"])
                if len(buf) < end + 4 + length:
                    break
                answer = buf[:end + 4 + length]
                buf = buf[end + 4 + length:]
                link.pending.pop(0)
                self._answered(method, page, req_headers, body, reason, headers)
                if fate == "drop":
                    self.faults.count("answers_dropped")
                    self.log("connection %d: answer %s dropped" % (link.number, reason))
                    link.end()
                    return
                if fate == "hold":
                    link.holding = True
                    self.faults.count("answers_held")
                    self.log("connection %d: answer %s held back" % (link.number, reason))
                    return await self._swallow(reader)
                writer.write(answer)
                if not link.pending:
                    link.idle_since = time.monotonic()

    async def _swallow(self, reader, game=None, for_s=None):
        """Reads on (for for_s seconds, or until the relay ends) so the relay is not held up;
        the game server hears nothing more. The action lines among it are owed by the relay."""
        buf = b""
        deadline = None if for_s is None else time.monotonic() + for_s
        while True:
            try:
                left = None if deadline is None else max(0.0, deadline - time.monotonic())
                data = await asyncio.wait_for(reader.read(FORWARD_CHUNK), left)
            except asyncio.TimeoutError:
                return
            if not data:
                return
            if game is not None:
                buf += data
                cut = buf.rfind(b"\n")
                if cut >= 0:
                    game.lost_in_transit(buf[:cut + 1])
                    buf = buf[cut + 1:]

    def _cut_point(self, buf, data):
        """A point inside data that lies in the middle of an action line, or None."""
        points = [i for i in range(1, len(data))
                  if data[i - 1:i] not in (b"\r", b"\n") and data[i:i + 1] not in (b"\r", b"\n")]
        if not points:
            return None
        return self.faults.rng.choice(points)

    def _actions(self, game, buf):
        text = buf.replace(b"\r\n", b"\r").replace(b"\n", b"\r")
        cut = text.rfind(b"\r")
        if cut < 0:
            return text
        g = self.games[game]
        for line in text[:cut].decode("latin-1").split("\r"):
            g.action_line(line)
        return text[cut + 1:]

    def _answered(self, method, page, req_headers, body, reason, headers):
        self.log("%s %s answered %s" % (method, page, reason))
        if reason != "OK":
            self.bad_answers.append((page, reason, req_headers.get("id", "")))
            return
        if page == "NEWGAME":
            index = leading_int(headers.get("index", ""))
            g = self.games[index] = GameServerArea()
            g.id = headers.get("id", "")
            self.on_event({"event": "newgame", "index": index, "id": g.id})
        elif page == "DATA" and method == "POST":
            index = leading_int(req_headers.get("index", ""))
            self.games.setdefault(index, GameServerArea()).posted(
                body, header_int(req_headers, "post_number"))
        elif page == "REMOVEGAME":
            self.on_event({"event": "removegame",
                           "index": leading_int(req_headers.get("index", ""))})
