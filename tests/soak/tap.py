"""The observer between the game server and the relay: a loopback TCP forwarder that passes
every byte on unchanged and, reading along, rebuilds the game server's own area.

The game server's area is its creation state (GLOBALS with the user counter and the empty user
list), the users it was told about on its action stream (each join adds a user object and the
index to the user list, none of which it posts), every change it posted and the relay accepted,
and the user-list update that follows a posted removal of a user's object. So the rebuilt area is
what the game server holds, as far as it has told the relay.
"""
import asyncio
import time

import model

FORWARD_CHUNK = 1 << 16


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

    def posted(self, body):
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
                "quiet_s": time.monotonic() - self.last_post}


class Tap:
    def __init__(self, relay_port, on_event, log=None):
        self.relay_port = relay_port
        self.log = log or (lambda text: None)
        self.on_event = on_event
        self.games = {}            # game index -> GameServerArea
        self.bad_answers = []      # (page, reason) of answers other than OK
        self.connections = 0

    async def serve(self, host, port):
        assert host == "127.0.0.1"
        self.server = await asyncio.start_server(self._client, host, port)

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
        pending = []  # requests sent on this connection whose answers have not come yet
        up = asyncio.ensure_future(self._upstream(gs_reader, relay_writer, pending))
        down = asyncio.ensure_future(self._downstream(relay_reader, gs_writer, pending))
        await asyncio.wait([up, down], return_when=asyncio.FIRST_COMPLETED)
        for task in (up, down):
            if task.done() and task.exception() is not None:
                self.log("connection %d: %r" % (number, task.exception()))
            task.cancel()
        self.log("connection %d ended" % number)
        for w in (gs_writer, relay_writer):
            w.transport.abort()

    async def _upstream(self, reader, writer, pending):
        buf = b""
        while True:
            data = await reader.read(FORWARD_CHUNK)
            if not data:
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
                page = rest.partition(" ")[0].upper().lstrip("/")
                pending.append((method.upper(), page, headers, body))
                self.log("%s %s (%d bytes)" % (method.upper(), page, len(body)))

    async def _downstream(self, reader, writer, pending):
        buf = b""
        streaming = None  # the game whose action stream this connection carries
        while True:
            data = await reader.read(FORWARD_CHUNK)
            if not data:
                return
            writer.write(data)
            buf += data
            if streaming is not None:
                buf = self._actions(streaming, buf)
                continue
            if not pending:
                buf = b""
            while pending:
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
                method, page, req_headers, body = pending[0]
                if "content-length" not in headers:  # the action stream
                    pending.pop(0)
                    buf = buf[end + 4:]
                    self.log("%s %s answered %s, a stream" % (method, page, reason))
                    if reason == "OK" and page == "ACTIONS":
                        streaming = leading_int(req_headers.get("index", ""))
                        self.games.setdefault(streaming, GameServerArea())
                        buf = self._actions(streaming, buf)
                    break
                length = int(headers["content-length"])
                if len(buf) < end + 4 + length:
                    break
                buf = buf[end + 4 + length:]
                pending.pop(0)
                self._answered(method, page, req_headers, body, reason, headers)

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
            self.bad_answers.append((page, reason))
            return
        if page == "NEWGAME":
            index = leading_int(headers.get("index", ""))
            self.games[index] = GameServerArea()
            self.on_event({"event": "newgame", "index": index, "id": headers.get("id", "")})
        elif page == "DATA" and method == "POST":
            index = leading_int(req_headers.get("index", ""))
            self.games.setdefault(index, GameServerArea()).posted(body)
        elif page == "REMOVEGAME":
            self.on_event({"event": "removegame",
                           "index": leading_int(req_headers.get("index", ""))})
