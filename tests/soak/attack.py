#!/usr/bin/env python3
"""Attack driver: runs attacks on the relay (and, where the attack needs one, a game server)
started as processes, each in a fresh program folder on a free loopback port, and prints for
each attack one result line: its verdict (held, or FAILED with what was seen), the relay's
peak memory, the canary's worst round trip, the time to recover, and the attack's own figures.

    tests/soak/attack.py --bin build-rel/bin                 # every attack, full size
    tests/soak/attack.py --bin build-rel/bin c g             # two of them
    tests/soak/attack.py --bin build-rel/bin --quick         # small sizes, seconds per attack
    tests/soak/attack.py --list

While an attack runs, a monitor process samples the relay's VmRSS and VmHWM from /proc every
20 ms and a canary client in the same process, every 50 ms, pings the relay and joins a game of
its own, opens the user stream and waits for its first piece (then leaves again). The relay is
killed when its resident size passes --rss-cap-mb, and the attack is reported as over it.
Exit status 0 when every attack held, 1 when one failed, 2 on bad usage or missing programs.
Only 127.0.0.1 is ever contacted; every wait is bounded.
"""
import argparse
import collections
import ctypes
import multiprocessing
import os
import queue
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(HERE, "..", "..", "examples")
RELAY = "Vintor_RelayServer"
GAMESERVER = "Vintor_GameServer"
MiB = 1 << 20
HOST = "127.0.0.1"

# Sampling and the canary.
SAMPLE_PERIOD_S = 0.02        # memory sample period: a relay can grow fast
CANARY_PERIOD_S = 0.05        # one ping and one join round trip this often
CANARY_TIMEOUT_S = 5.0        # a canary request that takes longer counts as failed
CANARY_NORMAL_FLOOR_S = 0.05  # a round trip up to this is normal whatever the baseline
CANARY_NORMAL_FACTOR = 3.0    # ... and so is one up to this many times the baseline's worst
CANARY_STEADY_S = 1.0         # the canary is back once its round trips stayed normal this long
MEMORY_BACK_MARGIN_KB = 32 * 1024  # memory is back within this of the baseline
REQUEST_TIMEOUT_S = 30.0      # the driver's own requests
# TCP states of a socket, from tcp_info: the peer (the relay) has closed or reset it.
TCP_ESTABLISHED, TCP_CLOSE, TCP_CLOSE_WAIT = 1, 7, 8


def log(text):
    print("  " + text, flush=True)


# ---------------------------------------------------------------- HTTP on blocking sockets

class Answer:
    def __init__(self, status, headers, body, seconds):
        self.status = status
        parts = status.split(" ", 2)
        self.reason = parts[2] if len(parts) > 2 else ""
        self.headers = headers
        self.body = body
        self.seconds = seconds

    @property
    def ok(self):
        return self.reason == "OK"

    def header(self, name):
        return self.headers.get(name.lower(), "")


def as_bytes(value):
    if isinstance(value, bytes):
        return value
    return str(value).encode("latin-1")


def request_bytes(method, page, headers=None, body=b"", keep_alive=True):
    head = b"%s /%s HTTP/1.1\r\nHost: 127.0.0.1\r\n" % (method.encode(), page.encode())
    for name, value in (headers or {}).items():
        head += name.encode() + b": " + as_bytes(value) + b"\r\n"
    if body or method == "POST":
        head += b"Content-Length: %d\r\n" % len(body)
    if keep_alive:
        head += b"Connection: Keep-Alive\r\n"
    return head + b"\r\n" + body


def parse_head(head):
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, sep, value = line.partition(":")
        if sep:
            headers[name.strip().lower()] = value.strip()
    return lines[0], headers


def connect(port, timeout=REQUEST_TIMEOUT_S, rcvbuf=0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        # A peer that does not read: the relay's writes stop at a small window.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(timeout)
    s.connect((HOST, port))
    return s


class Client:
    """Requests on one keep-alive connection, opened again whenever the relay closed it."""

    def __init__(self, port, timeout=REQUEST_TIMEOUT_S):
        self.port = port
        self.timeout = timeout
        self.sock = None
        self.buf = b""

    def close(self):
        if self.sock is not None:
            self.sock.close()
        self.sock = None
        self.buf = b""

    def _recv(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            raise socket.timeout("no answer within %.1f s" % self.timeout)
        self.sock.settimeout(left)
        chunk = self.sock.recv(1 << 20)
        if not chunk:
            raise ConnectionError("connection closed by the relay")
        self.buf += chunk

    def request(self, method, page, headers=None, body=b"", timeout=None):
        timeout = timeout or self.timeout
        try:
            return self._request(method, page, headers, body, timeout)
        except socket.timeout:
            raise TimeoutError("no answer to %s /%s within %.0f s" % (method, page, timeout)) \
                from None

    def _request(self, method, page, headers, body, timeout):
        started = time.monotonic()
        deadline = started + timeout
        data = request_bytes(method, page, headers, body)
        for attempt in (1, 2):
            reused = self.sock is not None
            try:
                if not reused:
                    self.sock = connect(self.port, timeout)
                self.sock.sendall(data)
                while b"\r\n\r\n" not in self.buf:
                    self._recv(deadline)
                break
            except (ConnectionError, BrokenPipeError) as e:
                # A kept connection that the relay closed while idle: once more on a new one.
                partial = self.buf
                self.close()
                if not reused or partial or attempt == 2:
                    raise ConnectionError(str(e)) from None
            except BaseException:
                self.close()
                raise
        try:
            head, self.buf = self.buf.split(b"\r\n\r\n", 1)
            status, headers = parse_head(head)
            length = int(headers.get("content-length", "0") or 0)
            while len(self.buf) < length:
                self._recv(deadline)
            body_in, self.buf = self.buf[:length], self.buf[length:]
        except BaseException:
            self.close()
            raise
        if headers.get("connection", "").lower() != "keep-alive":
            self.close()
        return Answer(status, headers, body_in, time.monotonic() - started)


def tcp_state(sock):
    """The kernel's TCP state of a socket, read without reading from it."""
    try:
        return sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0]
    except OSError:
        return TCP_CLOSE


def relay_side_states(port):
    """The TCP state of each connection on the relay's side of port, by the peer's port."""
    states = {}
    # A relay listening on both address families has its IPv4 connections in tcp6.
    for path in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(path) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    local, remote = fields[1], fields[2]
                    if int(local.rsplit(":", 1)[1], 16) == port:
                        states[int(remote.rsplit(":", 1)[1], 16)] = int(fields[3], 16)
        except (OSError, ValueError, IndexError, StopIteration):
            pass
    return states


def closed_by_relay(socks, port):
    """Which of the driver's sockets the relay has closed. A socket that is never read does
    not see the relay's end (it waits behind the unsent data), so the relay's side of the
    connection is looked at as well."""
    states = relay_side_states(port)
    closed = []
    for s in socks:
        try:
            own = s.getsockname()[1]
        except OSError:
            closed.append(True)
            continue
        closed.append(tcp_state(s) in (TCP_CLOSE, TCP_CLOSE_WAIT) or
                      states.get(own) != TCP_ESTABLISHED)
    return closed


class LineReader(threading.Thread):
    """Reads a long-lived answer (a user stream) on its own thread and hands every complete
    line to keep(line), which says whether to store it; stored lines are in .lines."""

    def __init__(self, sock, keep=None, what="stream"):
        super().__init__(daemon=True)
        self.sock = sock
        self.keep = keep or (lambda line: True)
        self.what = what
        self.lines = []
        self.bytes = 0
        self.reason = None
        self.ended = threading.Event()
        self.by_us = False
        self.cond = threading.Condition()
        self.start()

    def run(self):
        buf = b""
        head = None
        try:
            self.sock.settimeout(None)
            while True:
                chunk = self.sock.recv(1 << 20)
                if not chunk:
                    break
                self.bytes += len(chunk)
                buf += chunk
                if head is None:
                    end = buf.find(b"\r\n\r\n")
                    if end < 0:
                        continue
                    head = buf[:end]
                    status, _ = parse_head(head)
                    self.reason = status.split(" ", 2)[2] if status.count(" ") >= 2 else ""
                    buf = buf[end + 4:]
                cut = buf.rfind(b"\r\n")
                if cut < 0:
                    continue
                done, buf = buf[:cut], buf[cut + 2:]
                kept = [line for line in done.decode("latin-1").split("\r\n") if self.keep(line)]
                if kept:
                    with self.cond:
                        self.lines.extend(kept)
                        self.cond.notify_all()
        except OSError:
            pass
        finally:
            self.ended.set()
            with self.cond:
                self.cond.notify_all()

    def wait_for(self, predicate, timeout):
        """Waits until predicate(lines) is true; returns it (false on time-out or end)."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                result = predicate(self.lines)
                if result or self.ended.is_set():
                    return result
                left = deadline - time.monotonic()
                if left <= 0:
                    return result
                self.cond.wait(min(left, 0.5))

    def close(self):
        self.by_us = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def open_stream(port, game, user, uid, interval=0, rcvbuf=0):
    s = connect(port, REQUEST_TIMEOUT_S, rcvbuf)
    s.sendall(request_bytes("GET", "data", {"Index": game, "User_Index": user, "User_ID": uid,
                                            "Interval": interval}, keep_alive=False))
    return s


class ActionDrain(threading.Thread):
    """A game server's action stream opened by the driver and read to nothing."""

    def __init__(self, port, game, gid):
        super().__init__(daemon=True)
        self.sock = connect(port)
        self.sock.sendall(request_bytes("GET", "actions", {"Index": game, "ID": gid},
                                        keep_alive=False))
        self.bytes = 0
        self.start()

    def run(self):
        try:
            self.sock.settimeout(None)
            while True:
                chunk = self.sock.recv(1 << 20)
                if not chunk:
                    return
                self.bytes += len(chunk)
        except OSError:
            pass

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


# ---------------------------------------------------------------- programs

def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def die_with_parent():
    """Child side: killed when the driver ends, however it ends."""
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def write_setting(home, key, value):
    with open(os.path.join(home, key), "wb") as f:
        f.write(as_bytes(value) + b"\r\n")


class Program:
    """One started program in its own folder, its output in files beside it."""

    def __init__(self, root, kind, binary, settings):
        self.kind = kind
        self.binary = binary
        self.home = os.path.join(root, kind)
        os.makedirs(self.home, exist_ok=True)
        for key, value in settings.items():
            write_setting(self.home, key, value)
        self.out = os.path.join(root, kind + ".out")
        self.err = os.path.join(root, kind + ".err")
        self.config = os.path.join(root, kind + ".config")
        self.proc = None

    def start(self):
        env = dict(os.environ, VINTOR_HOME=self.home, XDG_CONFIG_HOME=self.config)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        with open(self.out, "wb") as o, open(self.err, "wb") as e:
            self.proc = subprocess.Popen([self.binary, "-CONSOLE", "-STARTSERVER"], env=env,
                                         stdin=subprocess.DEVNULL, stdout=o, stderr=e,
                                         start_new_session=True, preexec_fn=die_with_parent)

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def output(self):
        try:
            with open(self.out, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def stop(self, timeout=20.0):
        """SIGTERM and wait: the exit status, or None when it had to be killed."""
        if not self.alive():
            return self.proc.returncode if self.proc else None
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)
            return None


# ---------------------------------------------------------------- the monitor process

def read_memory(pid):
    """(VmRSS kB, VmHWM kB) of a process, or None once it is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            rss = hwm = 0
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
                elif line.startswith("VmHWM:"):
                    hwm = int(line.split()[1])
            return rss, hwm
    except (OSError, ValueError):
        return None


def canary_round(port, client, game, gid, serial):
    """One ping and one join round trip: (ping s, join s, error text or None)."""
    t0 = time.monotonic()
    ping = None
    try:
        a = client.request("POST", "ping", body=b"canary", timeout=CANARY_TIMEOUT_S)
        ping = time.monotonic() - t0
        if not a.ok or a.body != b"canary":
            return ping, None, "ping answered %r" % a.reason
        t1 = time.monotonic()
        a = client.request("GET", "newuser", {"Index": game, "User_Name": "canary%d" % serial},
                           timeout=CANARY_TIMEOUT_S)
        if not a.ok:
            return ping, time.monotonic() - t1, "join answered %r" % a.reason
        user, uid = int(a.header("User_Index")), a.header("User_ID")
        marker = b"+ USER%d\r\n" % user
        s = open_stream(port, game, user, uid)
        try:
            deadline = t1 + CANARY_TIMEOUT_S
            buf = b""
            while marker not in buf:
                left = deadline - time.monotonic()
                if left <= 0:
                    return ping, time.monotonic() - t1, "no first piece within %.0f s" % (
                        CANARY_TIMEOUT_S)
                s.settimeout(left)
                chunk = s.recv(65536)
                if not chunk:
                    return ping, time.monotonic() - t1, "user stream closed"
                buf = buf[-64:] + chunk
        finally:
            s.close()
        join = time.monotonic() - t1
        # The canary's game plays its own game server: the user leaves again.
        client.request("POST", "data", {"Index": game, "ID": gid},
                       body=b"- USER%d\r\n" % user, timeout=CANARY_TIMEOUT_S)
        return ping, join, None
    except (OSError, ValueError) as e:
        client.close()
        spent = time.monotonic() - t0
        return ping, (spent if ping is None else spent - ping), "%s: %s" % (type(e).__name__, e)


def canary_loop(port, out, stop):
    client = Client(port, CANARY_TIMEOUT_S)
    game = gid = None
    drain = None
    serial = 0
    while not stop.is_set():
        started = time.monotonic()
        if game is None:
            try:
                a = client.request("GET", "newgame", {"Game_Name": "canary"},
                                   timeout=CANARY_TIMEOUT_S)
                if a.ok:
                    game, gid = int(a.header("Index")), a.header("ID")
                    drain = ActionDrain(port, game, gid)
            except OSError:
                pass
        if game is None:
            out.put(("canary", started, None, None, "no canary game"))
        else:
            serial += 1
            ping, join, err = canary_round(port, client, game, gid, serial)
            out.put(("canary", started, ping, join, err))
        stop.wait(max(0.0, CANARY_PERIOD_S - (time.monotonic() - started)))
    if drain is not None:
        drain.close()
    client.close()


def monitor_main(relay_pid, port, cap_kb, out, stop, over):
    """The monitor process: memory samples (and the cap) on one thread, the canary on another,
    both reported through out."""
    die_with_parent()
    canary = threading.Thread(target=canary_loop, args=(port, out, stop), daemon=True)
    canary.start()
    while not stop.is_set():
        m = read_memory(relay_pid)
        if m is None:
            out.put(("gone", time.monotonic()))
            break
        out.put(("mem", time.monotonic(), m[0], m[1]))
        if m[0] > cap_kb and not over.is_set():
            over.set()
            os.kill(relay_pid, signal.SIGKILL)
        stop.wait(SAMPLE_PERIOD_S)
    stop.wait()
    canary.join(CANARY_TIMEOUT_S * 3)


# ---------------------------------------------------------------- one attack's setting

class OverCap(Exception):
    pass


class Run:
    """One attack's relay (and game server), monitor and figures, in a fresh folder."""

    def __init__(self, args, letter):
        self.args = args
        self.root = tempfile.mkdtemp(prefix="vintor-attack-%s-" % letter)
        self.port = free_port()
        self.relay = Program(self.root, "relay", os.path.join(args.bin, RELAY),
                             {"data.serverport": self.port, "data.maxgamescount": 1000})
        self.gameservers = []
        self.mem = []      # (t, rss kB, hwm kB)
        self.canary = []   # (t, ping s, join s, error)
        self.gone_at = None
        self.notes = []    # attack-specific problems
        self.figures = []  # attack-specific figures, in order
        self.attack_at = None
        self.release_at = None
        self.closers = []
        self.relay.start()
        if not self.wait_listening(20.0):
            self.relay.stop()
            raise RuntimeError("the relay does not listen on port %d: %r" % (
                self.port, self.relay.output()[-300:]))
        ctx = multiprocessing.get_context("spawn")
        self.out = ctx.Queue()
        self.stop_event = ctx.Event()
        self.over = ctx.Event()
        self.monitor = ctx.Process(target=monitor_main, daemon=True,
                                   args=(self.relay.proc.pid, self.port, args.rss_cap_mb * 1024,
                                         self.out, self.stop_event, self.over))
        self.monitor.start()
        self.client = Client(self.port)

    # ---- monitor figures

    def drain(self):
        while True:
            try:
                item = self.out.get_nowait()
            except queue.Empty:
                return
            if item[0] == "mem":
                self.mem.append(item[1:])
            elif item[0] == "canary":
                self.canary.append(item[1:])
            elif item[0] == "gone":
                self.gone_at = item[1]

    def check(self):
        """Raises when the relay passed the memory cap or has ended."""
        self.drain()
        if self.over.is_set():
            raise OverCap()
        if not self.relay.alive():
            raise RuntimeError("the relay ended (status %s)" % self.relay.proc.returncode)

    def sleep(self, seconds):
        deadline = time.monotonic() + seconds
        while True:
            self.check()
            left = deadline - time.monotonic()
            if left <= 0:
                return
            time.sleep(min(left, 0.1))

    def canary_past(self, t):
        """Waits until a canary round has begun after t, so that every round that overlapped
        t has been reported."""
        deadline = time.monotonic() + CANARY_TIMEOUT_S * 2 + 1.0
        while time.monotonic() < deadline:
            self.check()
            if self.canary and self.canary[-1][0] > t:
                return
            time.sleep(0.02)

    def rss_kb(self):
        self.drain()
        return self.mem[-1][1] if self.mem else 0

    def baseline(self):
        """Waits until the canary has made its first rounds and takes the quiet figures."""
        deadline = time.monotonic() + 10.0
        while len([c for c in self.canary if c[3] is None]) < 3:
            if time.monotonic() > deadline:
                raise RuntimeError("the canary gets no answer from a quiet relay: %s" %
                                   (self.canary[-1][3] if self.canary else "nothing"))
            self.sleep(0.05)
        start = time.monotonic()
        self.sleep(self.args.baseline_s)
        rounds = [c for c in self.canary if c[0] >= start and c[3] is None]
        worst = max([max(c[1], c[2]) for c in rounds] or [0.0])
        self.normal_s = max(CANARY_NORMAL_FLOOR_S, CANARY_NORMAL_FACTOR * worst)
        self.base_kb = statistics.median([m[1] for m in self.mem if m[0] >= start] or [0])

    def attack_started(self):
        if self.attack_at is None:
            self.attack_at = time.monotonic()

    def released(self):
        if self.release_at is None:
            self.release_at = time.monotonic()

    def abnormal(self, c):
        return c[3] is not None or max(c[1] or 0.0, c[2] or 0.0) > self.normal_s

    def recover(self):
        """After the attacker let go: waits until the canary is steady and memory is back, or
        the recovery time is over; returns (canary s or None, memory s or None)."""
        self.released()
        deadline = self.release_at + self.args.recovery_s
        canary_back = memory_back = None
        while time.monotonic() < deadline:
            self.sleep(0.1)
            after = [c for c in self.canary if c[0] >= self.release_at]
            bad = [c for c in after if self.abnormal(c)]
            last_bad_end = max([c[0] + (c[1] or 0) + (c[2] or 0) for c in bad] or
                               [self.release_at])
            if after and time.monotonic() - last_bad_end >= CANARY_STEADY_S:
                canary_back = last_bad_end - self.release_at
            if memory_back is None:
                for t, rss, _ in self.mem:
                    if t >= self.release_at and rss <= self.base_kb + MEMORY_BACK_MARGIN_KB:
                        memory_back = t - self.release_at
                        break
            if canary_back is not None and memory_back is not None:
                break
        return canary_back, memory_back

    # ---- the relay protocol

    def new_game(self, name, drain=True):
        a = self.client.request("GET", "newgame", {"Game_Name": name})
        if not a.ok:
            raise RuntimeError("newgame %r answered %r" % (name[:40], a.reason))
        game, gid = int(a.header("Index")), a.header("ID")
        if drain:
            d = ActionDrain(self.port, game, gid)
            self.closers.append(d.close)
        return game, gid

    def join(self, game, name, client=None):
        a = (client or self.client).request("GET", "newuser",
                                            {"Index": game, "User_Name": name})
        if not a.ok:
            raise RuntimeError("newuser in game %d answered %r" % (game, a.reason))
        return int(a.header("User_Index")), a.header("User_ID")

    def watch(self, game, user, uid, keep=None, interval=0):
        reader = LineReader(open_stream(self.port, game, user, uid, interval), keep)
        self.closers.append(reader.close)
        return reader

    def action(self, game, user, uid, body, client=None, timeout=None):
        return (client or self.client).request(
            "POST", "action", {"Index": game, "User_Index": user, "User_ID": uid},
            body=as_bytes(body), timeout=timeout)

    def post(self, game, gid, body, client=None, timeout=None):
        return (client or self.client).request("POST", "data", {"Index": game, "ID": gid},
                                               body=as_bytes(body), timeout=timeout)

    def gamelist(self):
        a = self.client.request("GET", "gamelist", {"ResponseContentType": "text/plain"})
        games = []
        for line in a.body.decode("latin-1").split("\r\n"):
            parts = line.split("|", 2)
            if len(parts) == 3:
                games.append((parts[0], parts[1], parts[2]))
        return games

    def start_gameserver(self, script, game_name):
        """Starts a game server running the script file; returns its game index."""
        n = len(self.gameservers) + 1
        skript = os.path.splitext(os.path.basename(script))[0]
        gs = Program(self.root, "gameserver%d" % n, os.path.join(self.args.bin, GAMESERVER),
                     {"data.relayserver": "%s:%d" % (HOST, self.port),
                      "data.skriptname": skript, "data.gamename": game_name,
                      "data.senddatainterval": 100})
        os.makedirs(os.path.join(gs.home, "skript"), exist_ok=True)
        shutil.copy(script, os.path.join(gs.home, "skript"))
        gs.start()
        self.gameservers.append(gs)
        deadline = time.monotonic() + 30.0
        while time.monotonic() < deadline:
            m = re.search(rb"Game-Data: (\d+)", gs.output())
            if m:
                return gs, int(m.group(1))
            if not gs.alive():
                break
            self.sleep(0.05)
        raise RuntimeError("the game server created no game: %r" % gs.output()[-300:])

    def wait_listening(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not self.relay.alive():
                return False
            try:
                connect(self.port, 1.0).close()
                return True
            except OSError:
                time.sleep(0.05)
        return False

    # ---- the end

    def finish(self):
        """Ends everything; returns the relay's lines beyond the routine ones, counted."""
        for close in reversed(self.closers):
            try:
                close()
            except OSError:
                pass
        self.client.close()
        self.stop_event.set()
        self.monitor.join(CANARY_TIMEOUT_S * 3 + 5)
        if self.monitor.is_alive():
            self.monitor.kill()
        self.drain()
        for gs in self.gameservers:
            gs.stop()
        self.relay.stop()
        lines = collections.Counter()
        routine = re.compile(rb"has created (game|user)|has sent a ping|has get gamelist|"
                             rb"has removed (game|user)|^start server|^stop server|"
                             rb"^Type help")
        for line in self.relay.output().split(b"\n"):
            if line and not routine.search(line):
                # The same line for other addresses, ports and numbers counts as one.
                lines[re.sub(rb"\d+", b"#", line)[:200].decode("latin-1")] += 1
        if not self.args.keep:
            shutil.rmtree(self.root, ignore_errors=True)
        return lines

    def peak_kb(self, since=None, until=None):
        self.drain()
        rss = [m[1] for m in self.mem if (since is None or m[0] >= since) and
               (until is None or m[0] <= until)]
        return max(rss or [0])

    def hwm_kb(self):
        return max([m[2] for m in self.mem] or [0])

    def canary_worst(self, since=None, until=None):
        """(worst round trip s, failed rounds, first failure) of the canary rounds that
        overlap the window."""
        self.drain()
        rounds = [c for c in self.canary
                  if (since is None or c[0] + (c[1] or 0.0) + (c[2] or 0.0) >= since) and
                  (until is None or c[0] <= until)]
        worst = max([max(c[1] or 0.0, c[2] or 0.0) for c in rounds] or [0.0])
        failed = [c for c in rounds if c[3] is not None]
        return worst, len(failed), (failed[0][3] if failed else None)


def mb(kb):
    return "%.1f MB" % (kb / 1024.0)


def scaled(args, full, floor=1):
    return max(floor, int(round(full * args.scale)))


def chat_texts(lines):
    return [line.split(" = ", 1)[1] for line in lines
            if line.startswith("CHAT.LINE") and " = " in line]


def first_piece(run, game, name, timeout=10.0, keep=None):
    """A new user's first piece (up to its own object's last value): the relay's copy."""
    user, uid = run.join(game, name)
    marker = "USER%d.CAMERA_Y = " % user
    reader = LineReader(open_stream(run.port, game, user, uid),
                        lambda line: line.startswith(marker) or keep is None or keep(line))
    seen = reader.wait_for(lambda lines: any(line.startswith(marker) for line in lines),
                           timeout)
    reader.close()
    return user, (list(reader.lines) if seen else None)


# ---------------------------------------------------------------- the attacks

def attack_oversized_action(run):
    """One player posts an action of about 10 MiB of |1 elements ending in |say forged;|:
    does the game server take part of it as an action of user 1 (a chat line in user 1's
    name)?"""
    args = run.args
    _, game = run.start_gameserver(os.path.join(EXAMPLES, "chatroom.VintorSkript"), "chat")
    victim, victim_id = run.join(game, "victim")
    attacker, attacker_id = run.join(game, "mallory")
    watcher = run.watch(game, victim, victim_id, keep=lambda line: line.startswith("CHAT.LINE"))
    if not watcher.wait_for(lambda lines: "* mallory has joined" in chat_texts(lines), 20.0):
        raise RuntimeError("the game server did not greet the players")
    size = args.action_mib * MiB
    body = b"|1" * (size // 2) + b"|say forged;|"
    run.attack_started()
    a = run.action(game, attacker, attacker_id, body)
    run.figures.append("%.1f MiB action answered %r in %.2f s" % (len(body) / MiB, a.reason,
                                                                  a.seconds))
    # A later action of the attacker shows when the game server is through with the big one.
    started = time.monotonic()
    try:
        run.action(game, attacker, attacker_id, "|say done;|")
    except TimeoutError as e:
        # Seen once in about ten runs of a relay at afb807b, never since.
        run.notes.append("the attacker's next action on the same connection: %s" % e)
        run.client.close()
        run.action(game, attacker, attacker_id, "|say done;|")

    def forged(lines):
        return [t for t in chat_texts(lines) if t.startswith("victim:")]

    done = watcher.wait_for(lambda lines: "mallory: DONE" in chat_texts(lines) or
                            forged(lines), args.wait_s)
    run.check()
    texts = chat_texts(watcher.lines)
    if "mallory: DONE" in texts:
        run.figures.append("the game server handled the next action after %.1f s" % (
            time.monotonic() - started))
    else:
        run.figures.append("the next action not handled within %.0f s" % args.wait_s)
    bad = forged(watcher.lines)
    if bad:
        run.notes.append("a chat line in user 1's name: %r" % bad[0][:60])
    else:
        run.figures.append("no chat line in user 1's name")
    run.figures.append("the attacker's own 'say forged' %s" % (
        "was said" if "mallory: FORGED" in texts else "was not said"))
    run.released()


def attack_index_takeover(run):
    """A game posts GLOBALS.GAME_INDEX = <another game's index>: do the other game's game
    server and players get "invalid game-data" / "invalid user-data", and does the game list
    show an index twice?"""
    args = run.args
    thief, thief_id = run.new_game("takeover")
    gs, game = run.start_gameserver(os.path.join(EXAMPLES, "chatroom.VintorSkript"), "chat")
    player, player_id = run.join(game, "player")
    watcher = run.watch(game, player, player_id, keep=lambda line: line.startswith("CHAT.LINE"))
    if not watcher.wait_for(lambda lines: "* player has joined" in chat_texts(lines), 20.0):
        raise RuntimeError("the game server did not greet the player")
    errors_before = gs.output().count(b"invalid game-data")
    run.attack_started()
    a = run.post(thief, thief_id, "GLOBALS.GAME_INDEX = %d\r\n" % game)
    run.figures.append("the takeover post answered %r" % a.reason)
    indexes = collections.Counter(g[0] for g in run.gamelist())
    twice = sorted(i for i, n in indexes.items() if n > 1)
    if twice:
        run.notes.append("the game list shows index %s twice" % ", ".join(twice))
    a = run.action(game, player, player_id, "|say after;|")
    if not a.ok:
        run.notes.append("the player's action answered %r" % a.reason)
    try:
        _, lines = first_piece(run, game, "newcomer",
                               keep=lambda line: line.startswith("GLOBALS.GAME_NAME = "))
        names = sorted({line.split(" = ", 1)[1] for line in lines or []
                        if line.startswith("GLOBALS.GAME_NAME = ")})
        if lines is None:
            run.notes.append("a newcomer to game %d got no first piece" % game)
        elif names != ["chat"]:
            run.notes.append("a newcomer to game %d landed in game %r" % (game, names))
    except RuntimeError as e:
        run.notes.append("a newcomer to game %d: %s" % (game, e))
    said = watcher.wait_for(lambda lines: "player: AFTER" in chat_texts(lines), args.short_wait_s)
    if not said:
        run.notes.append("the player's chat line did not come back within %.0f s" %
                         args.short_wait_s)
    # The chat room posts only when its players act; its removal is a request of its own.
    stopped_at = time.monotonic()
    status = gs.stop(timeout=args.short_wait_s * 2)
    refused = gs.output().count(b"invalid game-data") - errors_before
    if refused:
        run.notes.append("the game server got \"invalid game-data\" %d times" % refused)
    if status is None:
        run.notes.append("the game server did not end within %.0f s of SIGTERM" % (
            time.monotonic() - stopped_at))
    left = [g for g in run.gamelist() if g[2] == "chat"]
    if left:
        run.notes.append("the game server's game is still listed after it stopped")
    run.released()


def attack_never_opening(run):
    """2000 users join one game and never open their stream while the game posts changes;
    then the same with a game that posts L += x and L -= x in turn. Peak memory, and how long
    REMOVEGAME blocks the loop (the canary's worst round trip around it)."""
    args = run.args
    users = scaled(args, 2000, 20)
    seconds = max(2.0, 10.0 * args.scale)
    run.figures.append("%d users, %.0f s of posts per game" % (users, seconds))
    for kind in ("values", "list"):
        phase_start = time.monotonic()
        game, gid = run.new_game("never-" + kind)
        joiner = Client(run.port)
        for i in range(users):
            run.join(game, "n%d" % i, joiner)
            if i % 200 == 0:
                run.check()
        joiner.close()
        joined_kb = run.rss_kb()
        run.attack_started()
        posts = changes = 0
        k = 0
        deadline = time.monotonic() + seconds
        run.post(game, gid, "+ G\r\n+ L\r\n")
        while time.monotonic() < deadline:
            lines = []
            for _ in range(10):
                k += 1
                if kind == "values":
                    lines += ["G.TICK = %d" % k, "+ O%d" % k, "O%d.V = %d" % (k, k),
                              "- O%d" % (k - 1)]
                else:
                    lines += ["L.ITEMS += x%d" % k, "L.ITEMS -= x%d" % k]
            run.post(game, gid, "\r\n".join(lines) + "\r\n")
            posts += 1
            changes += len(lines)
            if posts % 10 == 0:
                run.check()
        posted_at = time.monotonic()
        peak = run.peak_kb(since=phase_start)
        a = run.client.request("GET", "removegame", {"Index": game, "ID": gid}, timeout=120)
        answered_at = time.monotonic()
        took = answered_at - posted_at
        run.canary_past(answered_at)
        worst, failed, _ = run.canary_worst(since=posted_at, until=answered_at)
        run.figures.append("%s: RSS %s after the joins, %d changes in %d posts, peak %s, "
                           "REMOVEGAME %r in %.2f s, canary worst %.3f s around it" % (
                               kind, mb(joined_kb), changes, posts, mb(peak), a.reason, took,
                               worst))
        if took > args.canary_bound_s:
            run.notes.append("REMOVEGAME of the %s game took %.2f s" % (kind, took))
    run.released()


def attack_unread_answers(run):
    """100 games with 32000-character names, the HTML game list asked for 300 times without
    reading; a 16 MiB PING echo asked for many times without reading. Peak memory, and
    whether the connections get closed."""
    args = run.args
    games = 100
    lists = scaled(args, 300, 5)
    pings = scaled(args, 64, 2)
    # A relay that bounds game names refuses these; the lists are then made of the longest
    # names it takes.
    length = 32000
    while True:
        a = run.client.request("GET", "newgame", {"Game_Name": "g000" + "n" * (length - 4)})
        if a.ok or length <= 100:
            break
        refusal = a.reason
        length //= 2
    if length < 32000:
        run.figures.append("32000-character names refused (%r), names of %d" % (
            refusal, length))
    if not a.ok:
        raise RuntimeError("newgame answered %r" % a.reason)
    for i in range(1, games):
        run.new_game(("g%03d" % i) + "n" * (length - 4), drain=False)
        if i % 20 == 0:
            run.check()
    page = run.client.request("GET", "gamelist")
    run.figures.append("%d games, game list %.2f MB; %d lists and %d pings of %.0f MiB unread"
                       % (games, len(page.body) / 1e6, lists, pings, args.ping_mib))
    run.attack_started()
    socks = []
    request = request_bytes("GET", "gamelist")
    for i in range(lists):
        s = connect(run.port, rcvbuf=4096)
        s.sendall(request)
        socks.append(("list", s))
        if i % 20 == 0:
            run.check()
    body = b"p" * int(args.ping_mib * MiB)
    refused_sends = 0
    for i in range(pings):
        run.check()
        s = connect(run.port, rcvbuf=4096)
        try:
            s.sendall(request_bytes("POST", "ping", body=body))
        except OSError:
            refused_sends += 1
        socks.append(("ping", s))
    sent_at = time.monotonic()
    run.sleep(args.hold_s)
    flags = closed_by_relay([s for _, s in socks], run.port)
    closed = collections.Counter(kind for (kind, _), gone in zip(socks, flags) if gone)
    run.figures.append("after %.0f s the relay had closed %d of %d list and %d of %d ping "
                       "connections" % (time.monotonic() - sent_at, closed["list"], lists,
                                        closed["ping"], pings))
    if refused_sends:
        run.figures.append("%d ping bodies could not be sent in full" % refused_sends)
    for _, s in socks:
        s.close()
    run.released()


def attack_unanswered(run):
    """300 connections each send a request with an Index header of 99999999999 and wait:
    can a canary still connect?"""
    args = run.args
    n = scaled(args, 300, 30)
    big = "99999999999"
    requests = [
        request_bytes("GET", "newuser", {"Index": big, "User_Name": "x"}),
        request_bytes("GET", "data", {"Index": big, "User_Index": 1, "User_ID": "x" * 20,
                                      "Interval": 0}),
        request_bytes("POST", "action", {"Index": big, "User_Index": 1, "User_ID": "x" * 20},
                      body=b"|a;|"),
        request_bytes("GET", "removegame", {"Index": big, "ID": "x" * 20}),
        request_bytes("GET", "actions", {"Index": big, "ID": "x" * 20}),
    ]
    run.attack_started()
    socks = []
    for i in range(n):
        s = connect(run.port)
        s.sendall(requests[i % len(requests)])
        socks.append(s)
        if i % 50 == 0:
            run.check()
    sent_at = time.monotonic()
    run.sleep(args.hold_s)
    answered = closed = 0
    for s, gone in zip(socks, closed_by_relay(socks, run.port)):
        if gone:
            closed += 1
            continue
        s.setblocking(False)  # a socket with a time-out would wait for data first
        try:
            if s.recv(1, socket.MSG_PEEK):
                answered += 1
        except OSError:
            pass
    worst, failed, first = run.canary_worst(since=sent_at)
    run.figures.append("%d requests: after %.0f s %d answered, %d closed by the relay, %d "
                       "still waiting; canary worst %.3f s while they waited" % (
                           n, time.monotonic() - sent_at, answered, closed,
                           n - answered - closed, worst))
    for s in socks:
        s.close()
    run.released()


def attack_action_flood(run):
    """Five 4 MiB actions on parallel connections: does the game server's action stream get
    closed, and is a join in that gap lost?"""
    args = run.args
    _, game = run.start_gameserver(os.path.join(EXAMPLES, "chatroom.VintorSkript"), "chat")
    watcher_user, watcher_id = run.join(game, "watcher")
    watcher = run.watch(game, watcher_user, watcher_id,
                        keep=lambda line: ".LINES = " in line or line.startswith("CHAT.LINE"))
    if not watcher.wait_for(lambda lines: "* watcher has joined" in chat_texts(lines), 20.0):
        raise RuntimeError("the game server did not greet the watcher")
    attacker, attacker_id = run.join(game, "flood")
    body = b"|" + b"z" * (4 * MiB - 2) + b"|"
    answers = []

    def flood():
        c = Client(run.port)
        try:
            answers.append(run.action(game, attacker, attacker_id, body, client=c).reason)
        except OSError as e:
            answers.append("%s: %s" % (type(e).__name__, e))
        c.close()

    run.attack_started()
    floods = [threading.Thread(target=flood, daemon=True) for _ in range(5)]
    for t in floods:
        t.start()
    # Joins while the flood goes through, and a little after.
    joins = []
    joiner = Client(run.port)
    deadline = time.monotonic() + args.gap_s
    k = 0
    while time.monotonic() < deadline:
        k += 1
        joins.append(run.join(game, "gap%d" % k, joiner)[0])
        run.sleep(0.1)
    joiner.close()
    for t in floods:
        t.join(REQUEST_TIMEOUT_S)
    run.figures.append("5 actions of 4 MiB answered %s" % ", ".join(
        "%s x%d" % (r, n) for r, n in collections.Counter(answers).items()))
    wanted = {"USER%d.LINES = 0" % u for u in joins}
    watcher.wait_for(lambda lines: wanted <= set(lines), args.wait_s)
    run.check()
    seen = wanted & set(watcher.lines)
    # The relay's copy settles it: the game server's newuser sets USER<n>.LINES.
    _, piece = first_piece(run, game, "late", keep=lambda line: ".LINES = " in line)
    if piece is not None:
        seen |= wanted & set(piece)
    lost = len(wanted) - len(seen)
    closes = [line for line in run.relay.output().split(b"\n")
              if b"action stream" in line and b"closed" in line]
    run.figures.append("the relay closed the game server's action stream %d times" % len(closes))
    run.figures.append("%d joins during and after the flood, %d reached the game server" % (
        len(joins), len(seen)))
    if lost:
        run.notes.append("%d of %d joins lost" % (lost, len(joins)))
    run.released()


def attack_stream_bound(run):
    """A user stream that is never read, of a game that creates and removes objects: the peak
    memory when its bound closes it."""
    args = run.args
    game, gid = run.new_game("churn")
    user, uid = run.join(game, "sleeper")
    sock = open_stream(run.port, game, user, uid, rcvbuf=4096)
    run.closers.append(sock.close)
    run.sleep(0.2)
    run.attack_started()
    # The bound is the relay's own, so the time it takes to reach it is not scaled.
    limit = args.stream_s
    deadline = time.monotonic() + limit
    k = 0
    value = "v" * 200
    closed_at = None
    next_look = 0.0
    while time.monotonic() < deadline:
        lines = []
        for _ in range(500):
            k += 1
            lines += ["+ O%d" % k, "O%d.V = %s" % (k, value), "- O%d" % k]
        run.post(game, gid, "\r\n".join(lines) + "\r\n")
        if time.monotonic() >= next_look:
            next_look = time.monotonic() + 0.25
            run.check()
            if closed_by_relay([sock], run.port)[0]:
                closed_at = time.monotonic()
                break
    peak = run.peak_kb()
    if closed_at is not None:
        run.figures.append("stream closed after %.1f s and %d objects made and removed, peak %s"
                           % (closed_at - run.attack_at, k, mb(peak)))
    else:
        run.notes.append("the unread stream was not closed within %.0f s (%d objects made and "
                         "removed, peak %s)" % (limit, k, mb(peak)))
    run.released()


def attack_oversized_post(run):
    """A game server's batch above 16 MiB: do later changes still reach the players?"""
    args = run.args
    _, game = run.start_gameserver(os.path.join(HERE, "big_batch.VintorSkript"), "big")
    player, player_id = run.join(game, "player")
    big = {"lines": 0}

    def keep(line):
        if line.startswith("BIG.V"):
            big["lines"] += 1
            return False
        return line.startswith("STATE.") or line.startswith("USER")

    watcher = run.watch(game, player, player_id, keep=keep)
    if not watcher.wait_for(lambda lines: "USER%d.SEEN = 1" % player in lines, 20.0):
        raise RuntimeError("the game server did not see the player")
    run.attack_started()
    a = run.action(game, player, player_id, "|big;|")
    if not a.ok:
        run.notes.append("the big action answered %r" % a.reason)
    watcher.wait_for(lambda lines: "STATE.BIG = 1" in lines, args.short_wait_s)
    run.action(game, player, player_id, "|after;|")
    started = time.monotonic()
    after = watcher.wait_for(lambda lines: "STATE.AFTER = 1" in lines, args.wait_s)
    run.check()
    run.figures.append("%d of the %d big values reached the player" % (big["lines"], 17))
    if after:
        run.figures.append("a later change reached the player after %.1f s" % (
            time.monotonic() - started))
    elif watcher.ended.is_set():
        # The player's stream was closed; a player joining now takes the relay's copy.
        # The player reads all it is sent: a stream closed for one big batch is a player cut
        # off, who would miss what comes after it even on a resumed stream.
        run.notes.append("the player's stream (read at once) was closed by the relay")
        deadline = started + args.wait_s
        while True:
            _, piece = first_piece(run, game, "late", keep=lambda line: line.startswith("STATE."))
            if piece is not None and "STATE.AFTER = 1" in piece:
                run.figures.append("the later change is in the relay's copy after %.1f s" % (
                    time.monotonic() - started))
                break
            if time.monotonic() > deadline:
                run.notes.append("the later change is not in the relay's copy after %.0f s" %
                                 args.wait_s)
                break
            run.sleep(0.5)
    else:
        run.notes.append("no later change reached the player within %.0f s" % args.wait_s)
    run.released()


ATTACKS = collections.OrderedDict([
    ("a", ("oversized-action", attack_oversized_action)),
    ("b", ("index-takeover", attack_index_takeover)),
    ("c", ("never-opening-users", attack_never_opening)),
    ("d", ("unread-answers", attack_unread_answers)),
    ("e", ("unanswered-requests", attack_unanswered)),
    ("f", ("action-flood", attack_action_flood)),
    ("g", ("stream-bound", attack_stream_bound)),
    ("h", ("oversized-post", attack_oversized_post)),
])


# ---------------------------------------------------------------- running them

def run_attack(args, letter):
    name, function = ATTACKS[letter]
    print("[%s] %s" % (letter, name), flush=True)
    started = time.monotonic()
    problems = []
    run = None
    relay_lines = collections.Counter()
    try:
        run = Run(args, letter)
        run.baseline()
        function(run)
        canary_back, memory_back = run.recover()
    except OverCap:
        problems.append("relay RSS over %d MB (killed)" % args.rss_cap_mb)
        canary_back = memory_back = None
    except Exception as e:  # noqa: BLE001 - every failure is reported as the attack's
        if run is not None and run.over.is_set():
            problems.append("relay RSS over %d MB (killed)" % args.rss_cap_mb)
        elif run is not None and not run.relay.alive():
            problems.append("the relay ended (status %s) after: %s: %s" % (
                run.relay.proc.returncode, type(e).__name__, e))
        else:
            problems.append("%s: %s" % (type(e).__name__, e))
        canary_back = memory_back = None
    finally:
        if run is not None:
            status_alive = run.relay.alive()
            relay_lines = run.finish()
            if not status_alive and not run.over.is_set() and not any(
                    "relay ended" in p for p in problems):
                problems.append("the relay ended (status %s)" % run.relay.proc.returncode)
    if run is None:
        line = "%s %s: FAILED (%s)" % (letter, name, "; ".join(problems))
        print(line, flush=True)
        return False, line
    problems += run.notes
    peak = run.peak_kb()
    worst, failed, first = run.canary_worst(since=run.attack_at)
    if peak > args.memory_bound_mb * 1024 and not run.over.is_set():
        problems.append("peak RSS %s over %d MB" % (mb(peak), args.memory_bound_mb))
    if worst > args.canary_bound_s:
        problems.append("canary worst %.3f s over %.1f s" % (worst, args.canary_bound_s))
    if failed:
        problems.append("canary: %d rounds failed (%s)" % (failed, first))
    held = not problems
    figures = ["peak RSS %s (VmHWM %s, %s before)" % (
                   "over %d MB" % args.rss_cap_mb if run.over.is_set() else mb(peak),
                   mb(run.hwm_kb()), mb(getattr(run, "base_kb", 0))),
               "canary worst %.3f s" % worst]
    wait = args.recovery_s
    if run.release_at is None:
        figures.append("recovery not measured")
    else:
        figures.append("recovery: canary %s, memory %s" % (
            "%.1f s" % canary_back if canary_back is not None else "not within %.0f s" % wait,
            "%.1f s" % memory_back if memory_back is not None else "not within %.0f s" % wait))
    line = "%s %s: %s; %s; %s (%.0f s)" % (
        letter, name, "held" if held else "FAILED (%s)" % "; ".join(problems),
        "; ".join(figures), "; ".join(run.figures), time.monotonic() - started)
    for text, count in relay_lines.most_common(3):
        log("relay said %dx: %s" % (count, text))
    print(line, flush=True)
    return held, line


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter,
                                epilog="attacks:\n" + "\n".join(
                                    "  %s  %s" % (k, v[0]) for k, v in ATTACKS.items()))
    p.add_argument("attacks", nargs="*", help="letters or names of the attacks (default all)")
    p.add_argument("--bin", help="folder holding the programs (default: $VINTOR_BIN or ./bin)")
    p.add_argument("--list", action="store_true", help="list the attacks and stop")
    p.add_argument("--quick", action="store_true",
                   help="small sizes and short waits (--scale 0.05), seconds per attack")
    p.add_argument("--scale", type=float, help="counts and durations of the attacks (1 = full)")
    p.add_argument("--rss-cap-mb", type=int, default=4096,
                   help="the relay is killed past this resident size (machine protection)")
    p.add_argument("--memory-bound-mb", type=int, default=1024,
                   help="peak RSS above this fails the attack")
    p.add_argument("--canary-bound", dest="canary_bound_s", type=float, default=1.0,
                   help="a canary round trip above this (seconds) fails the attack")
    p.add_argument("--keep", action="store_true", help="keep the programs' folders and output")
    a = p.parse_args(argv)
    if a.list:
        for k, (name, fn) in ATTACKS.items():
            print("%s  %-20s %s" % (k, name, " ".join(fn.__doc__.split())))
        sys.exit(0)
    if a.scale is None:
        a.scale = 0.05 if a.quick else 1.0
    a.bin = os.path.abspath(a.bin or os.environ.get("VINTOR_BIN") or os.path.join(os.getcwd(),
                                                                                  "bin"))
    for program in (RELAY, GAMESERVER):
        if not os.access(os.path.join(a.bin, program), os.X_OK):
            p.error("no %s in %s (use --bin)" % (program, a.bin))
    names = {v[0]: k for k, v in ATTACKS.items()}
    chosen = []
    for name in a.attacks or list(ATTACKS):
        letter = name if name in ATTACKS else names.get(name)
        if letter is None:
            p.error("no attack named %r (see --list)" % name)
        chosen.append(letter)
    a.chosen = chosen
    # Sizes that an attack sets against a bound of the programs stay as they are; the counts
    # and durations follow --scale.
    a.action_mib = 10
    a.ping_mib = 16 - 1 / 1024.0  # just under the request body bound
    a.baseline_s = 0.5 if a.quick else 1.0
    a.recovery_s = 5.0 if a.quick else 15.0
    a.wait_s = 10.0 if a.quick else 60.0
    a.short_wait_s = 5.0
    a.hold_s = 2.0 if a.quick else 5.0
    a.gap_s = 2.0
    a.stream_s = 60.0
    return a


def raise_fd_limit(want):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = min(hard, want) if hard != resource.RLIM_INFINITY else want
    if soft < target:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))


def main(argv):
    args = parse_args(argv)
    raise_fd_limit(4096)
    print("attack driver: %s, scale %g, memory bound %d MB, canary bound %.1f s, cap %d MB" % (
        args.bin, args.scale, args.memory_bound_mb, args.canary_bound_s, args.rss_cap_mb),
        flush=True)
    results = [run_attack(args, letter) for letter in args.chosen]
    print("\nsummary:")
    for _, line in results:
        print("  " + line)
    failed = sum(1 for held, _ in results if not held)
    print("attacks: %d passed, %d failed" % (len(results) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
