#!/usr/bin/env python3
"""The relay program end to end: started as a process in a temporary program folder, spoken to
over raw sockets (the protocol's reason texts, long-lived answers and keep-alive need a client
that shows every byte). The helpers here are shared with relay_streams_test.py."""

import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

PROGRAM = "Vintor_RelayServer"
TIMEOUT = 10.0  # bound of every single wait
HEX64 = re.compile(r"^[0-9a-f]{64}$")
ID20 = re.compile(r"^[A-Za-z0-9]{20}$")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def program_path():
    folder = os.environ.get("VINTOR_BIN")
    if not folder:
        here = os.path.dirname(os.path.abspath(__file__))
        folder = os.path.join(here, "..", "..", "build", "bin")
    return os.path.join(folder, PROGRAM)


class Relay:
    """One running relay program; its standard output is collected line by line."""

    def __init__(self, settings=None):
        self.root = tempfile.TemporaryDirectory(prefix="relay_e2e_")
        home = os.path.join(self.root.name, "home")
        os.mkdir(home)
        self.port = free_port()
        files = {"data.serverport": str(self.port)}
        files.update(settings or {})
        for name, value in files.items():
            with open(os.path.join(home, name), "wb") as f:
                f.write(value.encode("latin-1") + b"\r\n")
        # The first start registers an automatic start: it must land in the test's folder.
        env = dict(os.environ, VINTOR_HOME=home,
                   XDG_CONFIG_HOME=os.path.join(self.root.name, "config"))
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        self.proc = subprocess.Popen([program_path(), "-CONSOLE", "-STARTSERVER"], env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.lines = []
        self.errors = []
        self.cond = threading.Condition()
        self.readers = [threading.Thread(target=self._read, args=(self.proc.stdout, self.lines)),
                        threading.Thread(target=self._read, args=(self.proc.stderr, self.errors))]
        for r in self.readers:
            r.daemon = True
            r.start()
        self._wait_listening()

    def _read(self, stream, into):
        for raw in iter(stream.readline, b""):
            with self.cond:
                into.append(raw.decode("latin-1").rstrip("\r\n"))
                self.cond.notify_all()

    def _wait_listening(self):
        limit = time.monotonic() + TIMEOUT
        while time.monotonic() < limit:
            if self.proc.poll() is not None:
                raise AssertionError("relay ended at start: %s" % "\n".join(self.errors))
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise AssertionError("relay does not listen on port %d" % self.port)

    def wait_log(self, text, timeout=TIMEOUT):
        """Waits for a standard output line equal to text; returns it."""
        limit = time.monotonic() + timeout
        with self.cond:
            while True:
                if text in self.lines:
                    return text
                left = limit - time.monotonic()
                if left <= 0:
                    raise AssertionError("no log line %r in:\n%s" % (text, "\n".join(self.lines)))
                self.cond.wait(left)

    def log(self):
        with self.cond:
            return list(self.lines)

    def stop(self):
        """Stops the program like the operator does (SIGTERM); returns its exit code."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(TIMEOUT)
        for r in self.readers:
            r.join(TIMEOUT)
        self.proc.stdout.close()
        self.proc.stderr.close()
        self.root.cleanup()
        return self.proc.returncode

    def connect(self):
        return Connection(self.port)


class Answer:
    def __init__(self, status_line, headers, body):
        self.status_line = status_line
        self.reason = status_line.split(" ", 2)[2] if status_line.count(" ") >= 2 else ""
        self.header_list = headers
        self.body = body

    def header(self, name):
        for key, value in self.header_list:
            if key.lower() == name.lower():
                return value
        return None


class Connection:
    """A client connection that writes requests and reads answers byte-exactly."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.buf = b""

    def close(self):
        self.sock.close()

    def send(self, method, page, headers=(), body=None, keep_alive=True):
        lines = ["%s %s HTTP/1.1" % (method, page), "Host: 127.0.0.1"]
        lines += ["%s: %s" % (k, v) for k, v in headers]
        if keep_alive:
            lines.append("Connection: keep-alive")
        if body is not None:
            lines.append("Content-Length: %d" % len(body))
        data = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
        if body is not None:
            data += body.encode("latin-1")
        self.sock.sendall(data)

    def _fill(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            raise socket.timeout("no data in time")
        self.sock.settimeout(left)
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("connection closed")
        self.buf += chunk

    def read_head(self, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while b"\r\n\r\n" not in self.buf:
            self._fill(deadline)
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        headers = [tuple(line.split(": ", 1)) for line in lines[1:]]
        return lines[0], headers

    def read_answer(self, timeout=TIMEOUT):
        status, headers = self.read_head(timeout)
        answer = Answer(status, headers, "")
        length = int(answer.header("Content-Length") or 0)
        deadline = time.monotonic() + timeout
        while len(self.buf) < length:
            self._fill(deadline)
        answer.body = self.buf[:length].decode("latin-1")
        self.buf = self.buf[length:]
        return answer

    def request(self, method, page, headers=(), body=None, keep_alive=True):
        self.send(method, page, headers, body, keep_alive)
        return self.read_answer()

    def read_lines(self, count, timeout=TIMEOUT):
        """Reads count body lines of a long-lived answer (each ended by CR LF)."""
        deadline = time.monotonic() + timeout
        out = []
        while len(out) < count:
            if b"\r\n" in self.buf:
                line, self.buf = self.buf.split(b"\r\n", 1)
                out.append(line.decode("latin-1"))
            else:
                self._fill(deadline)
        return out

    def read_until(self, last_line, timeout=TIMEOUT):
        """Reads body lines up to and including last_line."""
        deadline = time.monotonic() + timeout
        out = []
        while not out or out[-1] != last_line:
            out += self.read_lines(1, deadline - time.monotonic())
        return out

    def nothing_more(self, wait=0.3):
        """True when no byte arrives within wait seconds and the connection is still open."""
        self.sock.settimeout(wait)
        try:
            chunk = self.sock.recv(65536)
        except socket.timeout:
            return not self.buf
        if not chunk:
            return False
        self.buf += chunk
        return False

    def is_closed(self, timeout=TIMEOUT):
        """True when the peer closes the connection in time (all data before the close is kept)."""
        deadline = time.monotonic() + timeout
        try:
            while True:
                self._fill(deadline)
        except EOFError:
            return True
        except (socket.timeout, ConnectionResetError):
            return False


def one_request(port, method, page, headers=(), body=None):
    c = Connection(port)
    try:
        return c.request(method, page, headers, body)
    finally:
        c.close()


class RelayCase(unittest.TestCase):
    settings = None

    def setUp(self):
        self.relay = Relay(self.settings)
        self.open = []

    def tearDown(self):
        for c in self.open:
            c.close()
        code = self.relay.stop()
        if code != 0:
            sys.stderr.write("\n".join(self.relay.errors[-40:]) + "\n")
        self.assertEqual(code, 0, "relay did not end cleanly")

    def conn(self):
        c = self.relay.connect()
        self.open.append(c)
        return c

    def ask(self, method, page, headers=(), body=None):
        return one_request(self.relay.port, method, page, headers, body)

    def new_game(self, name="Chess"):
        a = self.ask("GET", "/newgame", [("Game_Name", name)])
        self.assertEqual(a.reason, "OK")
        return int(a.header("Index")), a.header("ID")

    def new_user(self, index, name="Bob"):
        a = self.ask("GET", "/newuser", [("Index", str(index)), ("User_Name", name)])
        self.assertEqual(a.reason, "OK", a.status_line)
        return int(a.header("User_Index")), a.header("User_ID")

    def open_actions(self, index, ident):
        c = self.conn()
        c.send("GET", "/actions", [("Index", str(index)), ("ID", ident)])
        status, headers = c.read_head()
        self.assertEqual(status, "HTTP/1.1 200 OK")
        return c

    def open_data(self, index, user_index, user_id, interval=0):
        c = self.conn()
        c.send("GET", "/data", [("Index", str(index)), ("User_Index", str(user_index)),
                                ("User_ID", user_id), ("Interval", str(interval))])
        status, headers = c.read_head()
        self.assertEqual(status, "HTTP/1.1 200 OK")
        return c

    def post_data(self, index, ident, body):
        a = self.ask("POST", "/data", [("Index", str(index)), ("ID", ident)], body)
        self.assertEqual(a.reason, "OK")

    def game_list(self, kind="plain"):
        return self.ask("GET", "/gamelist", [("ResponseContentType", kind)])


class TracedExchange(RelayCase):
    def test_game_user_stream_action_and_data(self):
        # The game server creates the game.
        a = self.ask("GET", "/newgame", [("Game_Name", "Chess")])
        self.assertEqual(a.status_line, "HTTP/1.1 200 OK")
        self.assertEqual([k for k, _ in a.header_list],
                         ["Server", "Index", "ID", "Content-Type", "Content-Length", "Connection"])
        self.assertEqual(a.header("Server"), "Vintor_RelayServer/0.1")
        self.assertEqual(a.header("Index"), "1")
        game_id = a.header("ID")
        self.assertRegex(game_id, ID20)
        self.assertEqual(a.header("Content-Type"), "text/plain")
        self.assertEqual(a.header("Content-Length"), "0")
        self.assertEqual(a.header("Connection"), "Keep-Alive")
        self.relay.wait_log('127.0.0.1 has created game "Chess" (Index=1)')

        # It opens its action stream.
        actions = self.conn()
        actions.send("GET", "/actions", [("Index", "1"), ("ID", game_id)])
        status, headers = actions.read_head()
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertEqual(headers, [("Server", "Vintor_RelayServer/0.1"),
                                   ("Content-Type", "text/plain"), ("Connection", "Close")])

        # A user joins; the game server hears of it with the digest of the user's identifier.
        a = self.ask("GET", "/newuser", [("Index", "1"), ("User_Name", "Bob")])
        self.assertEqual(a.reason, "OK")
        self.assertEqual(a.header("User_Index"), "1")
        user_id = a.header("User_ID")
        self.assertRegex(user_id, ID20)
        self.assertNotEqual(user_id, game_id)
        self.relay.wait_log('127.0.0.1 has created user "Bob" (Index=1) in game "Chess" (Index=1)')
        line = actions.read_lines(1)[0]
        m = re.fullmatch(r"\|1\|new;Bob;([0-9a-f]{64});\|", line)
        self.assertTrue(m, line)
        user_digest = m.group(1)

        # The user opens its stream and receives the whole game state at once.
        data = self.conn()
        data.send("GET", "/data", [("Index", "1"), ("User_Index", "1"), ("User_ID", user_id),
                                   ("Interval", "0")])
        status, headers = data.read_head()
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertEqual(headers, [("Server", "Vintor_RelayServer/0.1"),
                                   ("Content-Type", "text/plain"), ("Connection", "Close")])
        state = data.read_until("GLOBALS.USER_LIST += 1")
        game_digest = state[7].split(" = ", 1)[1]
        self.assertRegex(game_digest, HEX64)
        self.assertEqual(state, [
            "+ GLOBALS",
            "GLOBALS.NAME = GLOBALS",
            "GLOBALS.INVISIBLE = *",
            "GLOBALS.USER_INDEXCOUNTER = 1",
            "GLOBALS.USER_LIST = |",
            "GLOBALS.GAME_NAME = Chess",
            "GLOBALS.GAME_INDEX = 1",
            "GLOBALS.GAME_ID = " + game_digest,
            "+ USER1",
            "USER1.NAME = USER1",
            "USER1.INVISIBLE = *",
            "USER1.USER_NAME = Bob",
            "USER1.USER_ID = " + user_digest,
            "USER1.CAMERA_X = 0",
            "USER1.CAMERA_Y = 0",
            "GLOBALS.USER_LIST += 1",
        ])

        # The user acts; the game server receives the action behind the user's index.
        a = self.ask("POST", "/action", [("Index", "1"), ("User_Index", "1"),
                                         ("User_ID", user_id)], "|jump;left|")
        self.assertEqual(a.status_line, "HTTP/1.1 200 OK")
        self.assertEqual(a.header("Content-Length"), "0")
        self.assertEqual(actions.read_lines(1), ["|1|jump;left|"])

        # The game server posts a change; the user's stream receives it.
        a = self.ask("POST", "/data", [("Index", "1"), ("ID", game_id)],
                     "USER1.CAMERA_X = 5\r\n")
        self.assertEqual(a.status_line, "HTTP/1.1 200 OK")
        self.assertEqual(data.read_lines(1), ["USER1.CAMERA_X = 5"])

        # Nothing of this put an identifier or a digest into the log.
        for line in self.relay.log():
            for secret in (game_id, user_id, game_digest, user_digest):
                self.assertNotIn(secret, line)


class GameLists(RelayCase):
    def test_plain_and_html_lists(self):
        self.assertEqual(self.game_list("plain").body, "")
        self.new_game("A")
        index_b, _ = self.new_game("B")
        self.new_user(index_b, "u1")
        self.new_user(index_b, "u2")
        for kind in ("SIMPLELIST", "list", "plain", " Text/Plain "):
            a = self.game_list(kind)
            self.assertEqual(a.reason, "OK")
            self.assertEqual(a.header("Content-Type"), "text/plain")
            self.assertEqual(a.body, "1|0|A\r\n2|2|B\r\n")
            self.assertEqual(int(a.header("Content-Length")), len(a.body))
        self.relay.wait_log("127.0.0.1 has get gamelist")
        expected = ('<html><head><title>Gamelist</title></head><body><font face="Verdana" '
                    'size="2"><a href="vintor://127.0.0.1:%d/1">A</a> (0 User)<br>'
                    '<a href="vintor://127.0.0.1:%d/2">B</a> (2 User)<br></font></body></html>'
                    % (self.relay.port, self.relay.port))
        for kind in (None, "html", "TEXT/HTML"):
            headers = [] if kind is None else [("ResponseContentType", kind)]
            a = self.ask("GET", "/gamelist", headers)
            self.assertEqual(a.header("Content-Type"), "text/html")
            self.assertEqual(a.body, expected)

    def test_removal_moves_last_game_into_gap(self):
        games = [self.new_game(n) for n in ("G1", "G2", "G3")]
        a = self.ask("GET", "/removegame", [("Index", "1"), ("ID", games[0][1])])
        self.assertEqual(a.reason, "OK")
        self.relay.wait_log("127.0.0.1 has removed game (Index=1)")
        self.assertEqual(self.game_list().body, "3|0|G3\r\n2|0|G2\r\n")
        # Indexes are never reused.
        self.assertEqual(self.new_game("G4")[0], 4)

    def test_html_list_escapes_names(self):
        self.new_game("<b>Tom & 'Jerry'</b>")
        page = self.ask("GET", "/gamelist").body
        self.assertIn(">&lt;b&gt;Tom &amp; &#39;Jerry&#39;&lt;/b&gt;</a>", page)
        self.assertEqual(self.game_list().body, "1|0|<b>Tom & 'Jerry'</b>\r\n")


class ErrorAnswers(RelayCase):
    settings = {"data.maxgamescount": "2"}

    def assert_error(self, answer, text):
        self.assertEqual(answer.status_line, "HTTP/1.1 200 " + text)
        self.assertEqual(answer.header("Content-Type"), "text/html")
        self.assertEqual(answer.header("Connection"), "Keep-Alive")
        self.assertIn("<title>Vintor_RelayServer 0.1</title>", answer.body)
        self.assertIn('<a href="gamelist">Hier</a>', answer.body)
        self.assertEqual(int(answer.header("Content-Length")), len(answer.body))
        self.relay.wait_log("127.0.0.1 creates the following error: " + text)

    def test_every_error_answer(self):
        index, game_id = self.new_game("Chess")
        user_index, user_id = self.new_user(index)
        other_index, other_id = self.new_user(index, "Ann")
        user = [("Index", str(index)), ("User_Index", str(user_index)), ("User_ID", user_id)]
        cases = [
            (("GET", "/", []), "bad command"),
            (("GET", "/newgame/", []), "bad command"),
            (("GET", "/newgame?x=1", []), "bad command"),
            (("GET", "/nothing", []), "bad command"),
            (("POST", "/newgame", [], ""), "invalid header"),
            (("PUT", "/data", []), "invalid header"),
            (("GET", "/ping", []), "invalid header"),
            (("GET", "/newuser", [("Index", "7"), ("User_Name", "x")]), "game not found"),
            (("GET", "/removegame", [("Index", str(index)), ("ID", game_id.swapcase())]),
             "invalid game-data"),
            (("POST", "/data", [("Index", str(index)), ("ID", "x" * 20)], "A.B = 1\r\n"),
             "invalid game-data"),
            (("GET", "/actions", [("Index", str(index)), ("ID", "")]), "invalid game-data"),
            (("GET", "/data", [("Index", str(index)), ("User_Index", str(user_index)),
                               ("User_ID", other_id), ("Interval", "0")]), "invalid user-data"),
            (("GET", "/removeuser", [("Index", str(index)), ("User_Index", "9"),
                                     ("User_ID", user_id)]), "invalid user-data"),
            (("POST", "/action", user, "|new;Eve;" + "0" * 64 + ";|"), "invalid action-data"),
            (("POST", "/action", user, "|jump;|\r\n|NEW;Eve;x;|"), "invalid action-data"),
            (("GET", "/newuser", [("Index", str(index)), ("User_Name", "Eve|1")]),
             "invalid user-name"),
            (("GET", "/newuser", [("Index", str(index)), ("User_Name", "Eve;x")]),
             "invalid user-name"),
            (("GET", "/gamelist", [("ResponseContentType", "xml")]), "invalid content-type"),
        ]
        for request, text in cases:
            with self.subTest(request=request):
                self.assert_error(self.ask(*request), text)
        # The game limit: two games exist at most.
        self.new_game("Second")
        self.assert_error(self.ask("GET", "/newgame", [("Game_Name", "Third")]),
                          "no more games accepted")
        # Nothing of the failed requests changed the relay's state.
        self.assertEqual(self.game_list().body, "1|2|Chess\r\n2|0|Second\r\n")
        a = self.ask("GET", "/removegame", [("Index", "2"), ("ID", "x")])
        self.assert_error(a, "invalid game-data")
        # The refused user names took no user index.
        self.assertEqual(self.new_user(index, "Cid")[0], 3)

    def test_error_answer_keeps_the_connection(self):
        c = self.conn()
        self.assert_error(c.request("GET", "/"), "bad command")
        a = c.request("POST", "/ping", body="abc")
        self.assertEqual(a.reason, "OK")
        self.assertEqual(a.body, "abc")

    def test_number_headers_read_their_leading_number(self):
        index, _ = self.new_game()
        a = self.ask("GET", "/newuser", [("Index", "%dx" % index), ("User_Name", "Bob")])
        self.assertEqual(a.reason, "OK")
        self.relay.wait_log('127.0.0.1 has created user "Bob" (Index=1) in game "Chess" '
                            '(Index=%dx)' % index)


class GameLimitAndRestart(RelayCase):
    settings = {"data.maxgamescount": "2"}

    def test_limit_counts_running_games(self):
        first = self.new_game("A")
        self.new_game("B")
        a = self.ask("GET", "/newgame", [("Game_Name", "C")])
        self.assertEqual(a.reason, "no more games accepted")
        self.assertEqual(self.ask("GET", "/removegame", [("Index", "1"), ("ID", first[1])]).reason,
                         "OK")
        self.assertEqual(self.new_game("C")[0], 3)


class NoLimit(RelayCase):
    settings = {"data.maxgamescount": "0"}

    def test_zero_means_no_limit(self):
        for i in range(120):
            self.new_game("g%d" % i)
        self.assertEqual(len(self.game_list().body.split("\r\n")) - 1, 120)


class KeepAliveAndPing(RelayCase):
    def test_keep_alive_serves_several_requests(self):
        c = self.conn()
        a = c.request("GET", "/newgame", [("Game_Name", "Chess")])
        self.assertEqual(a.reason, "OK")
        a = c.request("GET", "/gamelist", [("ResponseContentType", "plain")])
        self.assertEqual(a.body, "1|0|Chess\r\n")
        a = c.request("POST", "/ping", body="abc")
        self.assertEqual(a.header("Content-Type"), "text/plain")
        self.assertEqual(a.header("Content-Length"), "3")
        self.assertEqual(a.body, "abc")
        self.relay.wait_log("127.0.0.1 has sent a ping")
        self.assertTrue(c.nothing_more())

    def test_without_keep_alive_the_connection_closes(self):
        c = self.conn()
        c.send("POST", "/ping", body="hello", keep_alive=False)
        a = c.read_answer()
        self.assertEqual(a.body, "hello")
        self.assertEqual(a.header("Connection"), "Keep-Alive")
        self.assertTrue(c.is_closed())

    def test_request_split_into_single_bytes(self):
        c = self.conn()
        data = (b"POST /ping HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: 4\r\n\r\n"
                b"ab\r\n")
        for i in range(len(data)):
            c.sock.sendall(data[i:i + 1])
            time.sleep(0.002)
        self.assertEqual(c.read_answer().body, "ab\r\n")

    def test_many_connections_come_and_go(self):
        for _ in range(50):
            self.assertEqual(self.ask("POST", "/ping", body="x").body, "x")
        # Handlers of closed connections are released; the relay keeps answering.
        time.sleep(1.2)
        self.assertEqual(self.ask("POST", "/ping", body="y").body, "y")


if __name__ == "__main__":
    unittest.main()
