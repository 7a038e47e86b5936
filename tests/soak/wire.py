"""The relay protocol from a player's side, on asyncio: requests with their parameters in
headers, answers whose reason text says OK on success, and the long-lived user stream.

Only loopback addresses are ever contacted.
"""
import asyncio
import socket
import time

LOOPBACK = ("127.0.0.1", "::1")


class Answer:
    __slots__ = ("reason", "headers", "body", "seconds")

    def __init__(self, reason, headers, body, seconds):
        self.reason = reason
        self.headers = headers
        self.body = body
        self.seconds = seconds

    @property
    def ok(self):
        return self.reason == "OK"

    def header(self, name):
        return self.headers.get(name.lower(), "")


def request_bytes(method, page, headers=None, body=b"", keep_alive=True):
    lines = ["%s %s HTTP/1.1" % (method, page), "Host: 127.0.0.1"]
    for k, v in (headers or {}).items():
        lines.append("%s: %s" % (k, v))
    if body or method == "POST":
        lines.append("Content-Length: %d" % len(body))
    if keep_alive:
        lines.append("Connection: Keep-Alive")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def parse_head(head):
    """(reason, headers) of an answer head without its final empty line."""
    text = head.decode("latin-1")
    status, _, rest = text.partition("\r\n")
    parts = status.split(" ", 2)
    if len(parts) < 2 or not parts[0].startswith("HTTP/"):
        raise ValueError("not an HTTP answer: %r" % status[:80])
    reason = parts[2] if len(parts) > 2 else ""
    headers = {}
    for line in rest.split("\r\n"):
        name, sep, value = line.partition(":")
        if sep:
            headers[name.strip().lower()] = value.strip()
    return reason, headers


async def read_answer(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    reason, headers = parse_head(head[:-4])
    length = headers.get("content-length")
    body = b""
    if length is not None:
        n = int(length)
        if n:
            body = await reader.readexactly(n)
    else:
        body = await reader.read()  # an answer without length ends with the connection
    return reason, headers, body


class Connection:
    """One keep-alive connection to the relay, opened on first use and again whenever the
    relay has closed it."""

    def __init__(self, port, host="127.0.0.1"):
        assert host in LOOPBACK
        self.host = host
        self.port = port
        self.reader = None
        self.writer = None
        self.kept = False
        self.retries = 0  # requests sent again after a kept connection had been closed

    async def _open(self, timeout):
        self.reader, self.writer = await asyncio.wait_for(
            asyncio.open_connection(self.host, self.port, limit=1 << 20), timeout)

    def close(self):
        if self.writer is not None:
            self.writer.transport.abort()
        self.reader = self.writer = None
        self.kept = False

    async def request(self, method, page, headers=None, body=b"", timeout=10.0):
        """Sends a request and reads its answer; the time covers both. On any failure the
        connection is dropped and the error raised. A kept connection that the relay closed
        while it was idle (its wait for a next request has a deadline) ends before the first
        byte of the answer; the request is then sent once more on a new connection."""
        started = time.monotonic()
        data = request_bytes(method, page, headers, body)
        for attempt in (1, 2):
            reused = self.writer is not None and self.kept
            try:
                if not reused:
                    self.close()
                    await self._open(timeout)
                self.writer.write(data)
                reason, hdrs, data_in = await asyncio.wait_for(
                    read_answer(self.reader), timeout - (time.monotonic() - started))
                break
            except (asyncio.IncompleteReadError, ConnectionResetError) as e:
                self.close()
                partial = getattr(e, "partial", b"")
                if not reused or partial or attempt == 2:
                    raise
                self.retries += 1
            except BaseException:
                self.close()
                raise
        data = data_in
        self.kept = hdrs.get("connection", "").lower() == "keep-alive"
        if not self.kept:
            self.close()
        return Answer(reason, hdrs, data, time.monotonic() - started)


def small_receive_socket(host, bufsize):
    """A non-blocking socket whose receive buffer is small, for a peer that does not read."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, bufsize)
    s.setblocking(False)
    return s


def stream_request(game, user, user_id, interval, resync=False):
    headers = {"Index": game, "User_Index": user, "User_ID": user_id, "Interval": interval}
    if resync:
        headers["Resync"] = 1  # the whole state first, then every change after it
    return request_bytes("GET", "/data", headers, keep_alive=False)


class StreamProtocol(asyncio.Protocol):
    """Reads a user stream: the answer head, then change lines handed to on_lines as they come.

    on_lines(list of str) is called for every delivery that completes lines; closed (a future)
    is resolved when the connection ends, with True when the relay ended it.
    """

    def __init__(self, request, on_lines, read=True):
        self.request = request
        self.on_lines = on_lines
        self.read = read
        self.buf = b""
        self.head = None
        self.reason = None
        self.headers = {}
        self.transport = None
        self.closed = asyncio.get_running_loop().create_future()
        self.head_seen = asyncio.get_running_loop().create_future()
        self.by_us = False
        self.bytes = 0

    def connection_made(self, transport):
        self.transport = transport
        transport.write(self.request)
        if not self.read:
            transport.pause_reading()

    def data_received(self, data):
        self.bytes += len(data)
        buf = self.buf + data if self.buf else data
        if self.head is None:
            end = buf.find(b"\r\n\r\n")
            if end < 0:
                self.buf = buf
                return
            self.head = buf[:end]
            try:
                self.reason, self.headers = parse_head(self.head)
            except ValueError:
                self.reason = "?"
            if not self.head_seen.done():
                self.head_seen.set_result(self.reason)
            buf = buf[end + 4:]
        cut = buf.rfind(b"\r\n")
        if cut < 0:
            self.buf = buf
            return
        self.buf = buf[cut + 2:]
        self.on_lines(buf[:cut].decode("latin-1").split("\r\n"))

    def connection_lost(self, exc):
        if not self.head_seen.done():
            self.head_seen.set_result(None)
        if not self.closed.done():
            self.closed.set_result(not self.by_us)

    def close(self):
        self.by_us = True
        if self.transport is not None:
            self.transport.abort()


async def open_stream(host, port, request, on_lines, read=True, rcvbuf=0):
    loop = asyncio.get_running_loop()
    assert host in LOOPBACK
    if rcvbuf:
        sock = small_receive_socket(host, rcvbuf)
        await loop.sock_connect(sock, (host, port))
        _, proto = await loop.create_connection(
            lambda: StreamProtocol(request, on_lines, read), sock=sock)
    else:
        _, proto = await loop.create_connection(
            lambda: StreamProtocol(request, on_lines, read), host, port)
    return proto
