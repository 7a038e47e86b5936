#!/usr/bin/env python3
"""Soak and fault driver: a relay and a game server running the chat room under a crowd of
players for minutes, with faults, and the checks that they come out of it sound.

    tests/soak/soak.py --users 2000 --minutes 3 --build build
    tests/soak/soak.py --quick --build build        # about 200 players for about 50 s

It starts its own relay and game server in temporary program folders on free loopback ports,
with an observer between the game server and the relay (tap.py) that rebuilds the game
server's area from what the game server posts. Players run in worker processes (users.py).
During the run: players join, stream, chat and leave; some cut their requests off in the head
or the body, send requests and never read the answers, trickle request heads, drop their
streams; some never read their stream at all; junk senders throw malformed and unauthorised
requests; the game server is killed and restarted (it takes its game over); then the relay
is killed and started again without its journal, the game server creates its game anew and the
players join it; then the relay is killed again and comes back from its journal with the game,
and every player resumes its stream.
The observer also makes the faults of the game server's link: answers to posts dropped after
the relay applied them or held back for good, kept connections closed while idle, action
streams cut in the middle of a line or held back. A canary player posts a chat line every
second and times its answers.

At the end every check below must hold, else the exit status is 1:
- the relay still answers (ping, game list) and its user count matches the game state;
- every player still connected holds the same state as a player who joins at the end and
  receives the relay's copy as its first piece; that copy equals the game server's area
  rebuilt from its posts (less the relay's own GAME_NAME, GAME_INDEX and GAME_ID); each
  player's USER<n>.LINES equals the chat lines the relay accepted from it (each applied once);
  the observer's area applies each post and each action line number once;
- no player's stream was ended unasked in the running game, no departure got stuck;
- the relay's resident memory and descriptor count levelled off over the last third of the
  run, and its descriptors fell back to the idle count once everyone had gone;
- the canary's answer times stayed within the bound;
- neither program crashed, reported a sanitizer finding or a script error, and both ended
  cleanly on SIGTERM.
Only 127.0.0.1 is ever contacted; every wait is bounded.
"""
import argparse
import asyncio
import ctypes
import json
import math
import multiprocessing
import os
import random
import re
import resource
import shutil
import signal
import socket
import statistics
import string
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import model  # noqa: E402
import tap as tapmod  # noqa: E402
import junk as junkmod  # noqa: E402
import users  # noqa: E402
import wire  # noqa: E402

EXAMPLES = os.path.join(HERE, "..", "..", "examples")
RELAY = "Vintor_RelayServer"
GAMESERVER = "Vintor_GameServer"
GAME_NAME = "soak"
RELAY_OWN = {("GLOBALS", "GAME_NAME"), ("GLOBALS", "GAME_INDEX"), ("GLOBALS", "GAME_ID")}
SANITIZER = re.compile(rb"ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:|"
                       rb"SUMMARY: (Address|Undefined|Leak)")


def log(text):
    print("[soak %7.1f] %s" % (time.monotonic() - T0, text), flush=True)


T0 = time.monotonic()


# ---------------------------------------------------------------- settings

def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", help="build folder holding bin/ (default: $VINTOR_BIN/..)")
    p.add_argument("--quick", action="store_true", help="about 200 players for about 50 s")
    p.add_argument("--users", type=int, help="players at a time (default 2000, quick 200)")
    p.add_argument("--minutes", type=float, help="length of the busy phase (default 3)")
    p.add_argument("--workers", type=int, help="player processes")
    p.add_argument("--action-rate", type=float, default=20.0, help="chat actions per second, all")
    p.add_argument("--session", type=float, help="mean seconds a player stays before leaving")
    p.add_argument("--faults", type=float, default=0.04,
                   help="share of actions that are one kind of misbehaviour")
    p.add_argument("--non-readers", type=int, help="players that never read their stream")
    p.add_argument("--ghosts", type=int, help="players that join and never open their stream")
    p.add_argument("--junk-rate", type=float, help="junk connections per second")
    p.add_argument("--no-restart", action="store_true", help="do not kill the game server")
    p.add_argument("--restart-at", type=float, help="seconds into the busy phase to kill it")
    p.add_argument("--no-relay-restart", action="store_true", help="do not kill the relay")
    p.add_argument("--relay-restart-at", type=float,
                   help="seconds into the busy phase to kill the relay with SIGKILL")
    p.add_argument("--no-journal-restart", action="store_true",
                   help="do not kill the relay a second time (it comes back from its journal)")
    p.add_argument("--journal-restart-at", type=float,
                   help="seconds into the busy phase to kill the relay again with SIGKILL; it "
                        "comes back with its games from its journal")
    p.add_argument("--link-faults", type=float,
                   help="mean seconds between two faults of each kind on the game server's "
                        "link (default 4, quick 3; 0: none)")
    p.add_argument("--answer-timeout", type=int, default=2,
                   help="the game server's data.answertimeout, seconds")
    p.add_argument("--canary-bound", type=float, default=2.0, help="max canary answer, seconds")
    p.add_argument("--rss-margin-mb", type=float, default=8.0)
    p.add_argument("--rss-margin-pct", type=float, default=5.0)
    p.add_argument("--fd-margin", type=int, default=20)
    p.add_argument("--fd-margin-pct", type=float, default=2.0)
    p.add_argument("--steady-pct", type=float, default=10.0,
                   help="growth of the relay's connections over the last third still steady")
    p.add_argument("--interval", type=int, default=100, help="game server send-data interval")
    p.add_argument("--join-concurrency", type=int, default=2,
                   help="joins under way at a time per player process")
    p.add_argument("--seed", type=int, default=None)
    p.add_argument("--keep", action="store_true", help="keep the temporary folder")
    p.add_argument("--report", help="write the results as JSON to this file")
    a = p.parse_args(argv)
    a.users = a.users or (200 if a.quick else 2000)
    # A big crowd takes a while to arrive: the relay's work per join grows with the players
    # already in (about 60 ms of a release build's time per join at 2000 players).
    # The quick form's crowd comes back twice after the relay's restarts (without and with its
    # journal) and must be settled over the last third.
    a.minutes = a.minutes or (0.85 if a.quick else max(3.0, a.users / 330.0))
    a.session = a.session or max(60.0, a.users * 0.5)
    if a.non_readers is None:
        a.non_readers = max(2, a.users // 100)
    if a.ghosts is None:
        a.ghosts = max(1, a.users // 200)
    if a.junk_rate is None:
        a.junk_rate = 5.0 if a.quick else 10.0
    if a.workers is None:
        a.workers = max(1, min(math.ceil(a.users / 250), (os.cpu_count() or 2) - 2, 8))
    if a.seed is None:
        a.seed = random.randrange(1 << 30)
    if a.build:
        a.bin = os.path.join(os.path.abspath(a.build), "bin")
    else:
        a.bin = os.environ.get("VINTOR_BIN", os.path.join(os.getcwd(), "bin"))
    a.busy_s = a.minutes * 60.0
    # Joins cost the relay work in proportion to the players already in: the crowd arrives
    # over a while, and comes back over a while after its game was removed.
    a.ramp_s = min(100.0, max(3.0, a.busy_s * 0.15, a.users / 20.0))
    # The game server is killed while the crowd is still arriving, and the players of its
    # game come back over a while; all of that is over well before the last third of the run,
    # over which memory and descriptors must have levelled off.
    if a.restart_at is None:
        a.restart_at = a.ramp_s * 0.25
    # The relay is killed as soon as the game server's restart is over, still in the arrival:
    # every player then joins the game the game server creates again, and that crowd too must
    # be back well before the last third.
    if a.relay_restart_at is None:
        a.relay_restart_at = a.restart_at + 3.0
    # Killed again as soon as that restart is over, while its crowd comes back: the relay
    # comes back from its journal and the game goes on with the same players.
    if a.journal_restart_at is None:
        a.journal_restart_at = a.relay_restart_at + 1.0
    if a.link_faults is None:
        a.link_faults = 3.0 if a.quick else 4.0
    a.rejoin_spread_s = a.ramp_s * 0.5
    return a


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def raise_fd_limit(want):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = hard if hard != resource.RLIM_INFINITY else max(soft, want)
    if soft < target:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def write_setting(home, key, value):
    with open(os.path.join(home, key), "wb") as f:
        f.write(str(value).encode("latin-1") + b"\r\n")


# ---------------------------------------------------------------- programs

class Program:
    """One started program: its folder, output files and process."""

    def __init__(self, root, name, kind, binary):
        self.name = name
        self.binary = binary
        self.home = os.path.join(root, kind)
        os.makedirs(self.home, exist_ok=True)
        self.config = os.path.join(root, kind + ".config")
        self.proc = None
        self.runs = []  # (stdout path, stderr path) of every start

    def start(self):
        n = len(self.runs) + 1
        out = os.path.join(self.home, "..", "%s.%d.out" % (self.name, n))
        err = os.path.join(self.home, "..", "%s.%d.err" % (self.name, n))
        self.runs.append((out, err))
        env = dict(os.environ)
        env["VINTOR_HOME"] = self.home
        env["XDG_CONFIG_HOME"] = self.config
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        # A short quarantine: freed memory comes back in seconds, so a sanitizer build's
        # resident size says whether memory is kept, not how much the quarantine holds.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS", ""),
                                                     "quarantine_size_mb=16"]))
        with open(out, "wb") as o, open(err, "wb") as e:
            self.proc = subprocess.Popen([self.binary, "-CONSOLE", "-STARTSERVER"], env=env,
                                         stdin=subprocess.DEVNULL, stdout=o, stderr=e,
                                         start_new_session=True, preexec_fn=die_with_parent)
        return self.proc

    def output(self, which=0, run=-1):
        try:
            with open(self.runs[run][which], "rb") as f:
                return f.read()
        except (IndexError, FileNotFoundError):
            return b""

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self, timeout=20.0):
        """SIGTERM and wait; the exit status, or None when it had to be killed."""
        if not self.alive():
            return self.proc.returncode if self.proc else None
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)
            return None

    def kill(self):
        if self.alive():
            self.proc.kill()
            self.proc.wait(10)


def die_with_parent():
    """Child side: killed when the driver ends, however it ends."""
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


TCP_ESTABLISHED, TCP_CLOSE_WAIT = "01", "08"
# Longest a connection may stay open on the relay's side after its peer closed it: half the
# 60 s request deadline, which is when a connection nobody reads goes; a sanitizer build whose
# relay is CPU-bound was seen up to 17 s behind.
CLOSE_WAIT_BOUND_S = 30.0


def relay_connections(port, held=None):
    """(established, close-wait) TCP connections on the relay's side of port: the live
    connections, and those whose peer has gone while the relay still holds them (their
    sockets' inodes go into held when given)."""
    established = close_wait = 0
    suffix = ":%04X" % port
    for path in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(path) as f:
                next(f)
                for line in f:
                    fields = line.split(None, 4)
                    if fields[1].endswith(suffix):
                        if fields[3] == TCP_ESTABLISHED:
                            established += 1
                        elif fields[3] == TCP_CLOSE_WAIT:
                            close_wait += 1
                            if held is not None:
                                held.add(line.split()[9])
        except OSError:
            pass
    return established, close_wait


TCP_STATES = {"01": "established", "02": "syn-sent", "03": "syn-recv", "04": "fin-wait-1",
              "05": "fin-wait-2", "06": "time-wait", "07": "close", "08": "close-wait",
              "09": "last-ack", "0A": "listen", "0B": "closing"}


def descriptor_kinds(pid):
    """What a process's descriptors are: TCP sockets by state (and, for those whose peer has
    gone, the send and receive queues), other sockets, files and the rest."""
    inodes = {}
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            m = re.fullmatch(r"socket:\[(\d+)\]", target)
            kind = "socket" if m else ("file" if target.startswith("/") else
                                       target.split(":", 1)[0])
            inodes[m.group(1) if m else "fd" + fd] = kind
    except OSError:
        return {}
    kinds, queues = {}, []
    for path in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(path) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[9] in inodes:
                        state = TCP_STATES.get(fields[3], fields[3])
                        inodes[fields[9]] = "tcp " + state
                        if state == "close-wait" and len(queues) < 5:
                            tx, rx = fields[4].split(":")
                            queues.append("send %d recv %d" % (int(tx, 16), int(rx, 16)))
        except OSError:
            pass
    for kind in inodes.values():
        kinds[kind] = kinds.get(kind, 0) + 1
    if queues:
        kinds["close-wait queues"] = queues
    return kinds


def proc_sample(pid):
    """(resident kB, open descriptors, cpu seconds) of a process, or None once it is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
        fds = len(os.listdir("/proc/%d/fd" % pid))
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        return rss, fds, cpu
    except (OSError, StopIteration, ValueError, IndexError):
        return None


# ---------------------------------------------------------------- child processes

class RunAborted(Exception):
    """The run cannot go on; the reason is reported as a failed check."""


class Child:
    """A forked helper process spoken to over a pipe: asks get one reply each, in order;
    messages tagged "event" go to on_event."""

    def __init__(self, ctx, target, args, on_event=None):
        self.conn, child_conn = ctx.Pipe()
        self.proc = ctx.Process(target=target, args=(child_conn,) + args, daemon=True)
        self.proc.start()
        child_conn.close()
        self.on_event = on_event
        self.replies = None

    def attach(self, loop):
        self.replies = asyncio.Queue()

        def readable():
            try:
                msg = self.conn.recv()
            except (EOFError, OSError):
                loop.remove_reader(self.conn.fileno())
                self.replies.put_nowait({"dead": True})
                return
            if "event" in msg:
                if self.on_event:
                    self.on_event(msg)
            else:
                self.replies.put_nowait(msg)
        loop.add_reader(self.conn.fileno(), readable)

    def tell(self, msg):
        self.conn.send(msg)

    async def ask(self, msg, timeout):
        # A plain send: the helper reads its pipe at once, and this process starts programs
        # with a pre-exec hook, which wants no other threads around.
        self.conn.send(msg)
        return await asyncio.wait_for(self.replies.get(), timeout)

    def end(self):
        if self.proc.is_alive():
            self.proc.terminate()
        self.proc.join(5)


def tap_main(conn, listen_port, relay_port, log_path, fault_every_s, seed):
    die_with_parent()
    log_file = open(log_path, "a", buffering=1)

    def tap_log(text):
        log_file.write("%.3f %s\n" % (time.monotonic() - T0, text))

    async def run():
        loop = asyncio.get_running_loop()
        faults = tapmod.LinkFaults(fault_every_s, seed)
        t = tapmod.Tap(relay_port, lambda e: conn.send(e), tap_log, faults)
        await t.serve("127.0.0.1", listen_port)
        conn.send({"event": "ready"})
        inbox = asyncio.Queue()
        loop.add_reader(conn.fileno(), lambda: inbox.put_nowait(conn.recv()))
        while True:
            msg = await inbox.get()
            if msg["cmd"] == "summary":
                g = t.games.get(msg["index"])
                conn.send({"summary": g.summary() if g else None,
                           "game_id": g.id if g else "",
                           "bad_answers": t.bad_answers[-200:],
                           "bad_answer_count": len(t.bad_answers),
                           "faults": dict(t.faults.counts),
                           "repeated_posts": sum(x.repeated_posts for x in t.games.values()),
                           "repeated_lines": sum(x.repeated_lines for x in t.games.values()),
                           "handled_checked": t.handled_checked,
                           "handled_told": t.handled_told[:10]})
            elif msg["cmd"] == "calm":
                t.faults.due.clear()
                conn.send({"calm": True})
            elif msg["cmd"] == "close":
                conn.send({"closed": True})
                return
    try:
        asyncio.run(run())
    except BaseException:  # noqa: BLE001 - the driver reads why in the log
        import traceback
        tap_log("observer ended: " + traceback.format_exc())
        raise


def worker_main(conn, port, settings, kinds, seed):
    die_with_parent()
    msg = conn.recv()  # the first game, once the relay has it
    users.worker_main(conn, port, msg["index"], settings, kinds, seed)


# ---------------------------------------------------------------- analysis

def slope_growth(points):
    """Least-squares growth over the span of (t, value) points."""
    if len(points) < 3:
        return 0.0
    ts = [p[0] for p in points]
    vs = [p[1] for p in points]
    mt, mv = statistics.fmean(ts), statistics.fmean(vs)
    den = sum((t - mt) ** 2 for t in ts)
    if den == 0:
        return 0.0
    slope = sum((t - mt) * (v - mv) for t, v in zip(ts, vs)) / den
    return slope * (ts[-1] - ts[0])


def percentile(values, q):
    if not values:
        return 0.0
    v = sorted(values)
    return v[min(len(v) - 1, int(math.ceil(q * len(v))) - 1)]


# ---------------------------------------------------------------- the run

class Soak:
    def __init__(self, args):
        self.a = args
        self.rng = random.Random(args.seed)
        self.root = tempfile.mkdtemp(prefix="vintor-soak-")
        self.relay_port = free_port()
        self.tap_port = free_port()
        self.relay = Program(self.root, "relay", "relay", os.path.join(args.bin, RELAY))
        self.gs = Program(self.root, "gameserver", "game", os.path.join(args.bin, GAMESERVER))
        self.checks = []   # (name, passed, detail)
        self.facts = {}
        # (t, relay rss kB, relay fds, gs rss kB, relay's live connections, close-wait ones)
        self.samples = []
        self.games = []    # game indexes in order of creation
        self.game_ids = {}
        self.game_event = None
        self.outage = []   # (from, to) monotonic spans without a live game server
        self.junk_results = {"outcomes": {}, "unexpected": []}
        self.loads = []    # the machine's one-minute load average, sampled with the relay
        self.close_wait_since = {}  # socket inode -> when the relay was first seen holding it
        self.close_wait_longest = 0.0
        self.close_wait_over = 0

    def check(self, name, passed, detail=""):
        self.checks.append((name, bool(passed), detail))
        log("%s %s%s" % ("PASS" if passed else "FAIL", name,
                          (": " + detail) if detail and not passed else ""))

    def tell(self, name, passed, detail=""):
        """A measurement that is logged with its outcome but does not fail the run."""
        self.facts.setdefault("told", []).append((name, bool(passed)))
        log("%s %s%s" % ("SEEN" if passed else "NOTE", name,
                          (": " + detail) if detail and not passed else ""))

    # ---- set-up

    def prepare(self):
        write_setting(self.relay.home, "data.serverport", self.relay_port)
        write_setting(self.relay.home, "data.maxgamescount", 0)
        skript = os.path.join(self.gs.home, "skript")
        os.makedirs(skript, exist_ok=True)
        shutil.copy(os.path.join(EXAMPLES, "chatroom.VintorSkript"), skript)
        write_setting(self.gs.home, "data.relayserver", "127.0.0.1:%d" % self.tap_port)
        write_setting(self.gs.home, "data.skriptname", "chatroom")
        write_setting(self.gs.home, "data.gamename", GAME_NAME)
        write_setting(self.gs.home, "data.senddatainterval", self.a.interval)
        write_setting(self.gs.home, "data.answertimeout", self.a.answer_timeout)

    def on_tap_event(self, msg):
        if msg["event"] == "ready" and not self.tap_ready.done():
            self.tap_ready.set_result(True)
        if msg["event"] == "newgame":
            self.games.append(msg["index"])
            self.game_ids[msg["index"]] = msg["id"]
            if self.game_event is not None and not self.game_event.done():
                self.game_event.set_result(msg["index"])

    async def wait_listening(self, port, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                _, w = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), 1)
                w.transport.abort()
                return True
            except (OSError, asyncio.TimeoutError):
                await asyncio.sleep(0.1)
        return False

    async def start_gameserver(self, timeout=30.0):
        self.game_event = asyncio.get_running_loop().create_future()
        self.gs.start()
        try:
            index = await asyncio.wait_for(asyncio.shield(self.game_event), timeout)
        except asyncio.TimeoutError:
            raise RunAborted("the game server created no game within %.0f s" % timeout)
        log("game %d created (game server pid %d)" % (index, self.gs.proc.pid))
        return index

    # ---- the background tasks

    def note_closed_peers(self, held):
        """How long each connection has been held since its peer closed it: a relay that
        reads every connection hears of the close at once and ends its side."""
        now = time.monotonic()
        for inode in held:
            self.close_wait_since.setdefault(inode, now)
        for inode in list(self.close_wait_since):
            if inode not in held:
                age = now - self.close_wait_since.pop(inode)
                self.close_wait_longest = max(self.close_wait_longest, age)
                if age > CLOSE_WAIT_BOUND_S:
                    self.close_wait_over += 1

    def close_wait_report(self):
        now = time.monotonic()
        ages = [now - t for t in self.close_wait_since.values()]
        longest = max([self.close_wait_longest] + ages)
        over = self.close_wait_over + sum(1 for a in ages if a > CLOSE_WAIT_BOUND_S)
        return longest, over

    async def sampler(self, stop):
        while not stop.done():
            r = proc_sample(self.relay.proc.pid)
            g = proc_sample(self.gs.proc.pid) if self.gs.alive() else None
            if r:
                held = set()
                conns, waiting = relay_connections(self.relay_port, held)
                self.note_closed_peers(held)
                self.loads.append(os.getloadavg()[0])
                self.samples.append((time.monotonic(), r[0], r[1], g[0] if g else 0, conns,
                                     waiting))
            try:
                await asyncio.wait_for(asyncio.shield(stop), 1.0)
            except asyncio.TimeoutError:
                pass

    async def canary_life(self, stop, pop):
        c = users.User(pop, 0, "canary")
        self.canary = c
        k = 0
        while not stop.done():
            if not c.joined:
                c.said.clear()
                if not await c.join():
                    await asyncio.sleep(0.5)
                    continue
            k += 1
            text = "canary %d" % k
            c.said["%s: %s" % (c.name, text.upper())] = time.monotonic()
            await c.say(text)
            if k % 5 == 0:
                try:
                    a = await c.request("POST", "/ping", {}, b"canary")
                    if not a.ok or a.body != b"canary":
                        pop.note("canary_ping_bad", a.reason)
                except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError) as e:
                    # The relay's restart ends what it had not answered.
                    pop.note("canary_ping_failed" if c.game == pop.game and not pop.relay_away
                             else "canary_ping_failed_relay_away", repr(e))
            try:
                await asyncio.wait({stop, c.stream.closed}, timeout=1.0,
                                   return_when=asyncio.FIRST_COMPLETED)
            except asyncio.CancelledError:
                raise
            if c.stream.closed.done() and c.joined:
                if c.game == pop.game and pop.relay_away and await c.resume_stream():
                    continue
                c.joined = False
                if c.game == pop.game:
                    pop.note("canary_stream_ended", "game %d" % c.game)

    async def restart_gameserver(self, workers, pop, junk_ctx):
        old = self.games[-1]
        log("killing the game server (pid %d) in the middle of game %d" % (self.gs.proc.pid, old))
        t_kill = time.monotonic()
        self.gs.kill()
        await asyncio.sleep(1.5)
        # Started again, the game server takes its game over (it kept the index and
        # identifier): no second game, the players stay in it.
        self.gs.start()
        taken = "game %d taken over on relayserver" % old
        deadline = time.monotonic() + 30
        while taken not in self.gs.output().decode("latin-1"):
            if time.monotonic() > deadline:
                raise RunAborted("the game server did not take its game %d over within 30 s"
                                 % old)
            await asyncio.sleep(0.1)
        self.outage.append((t_kill, time.monotonic()))
        log("game %d taken over by the restarted game server (pid %d)" % (old, self.gs.proc.pid))
        await asyncio.sleep(2.0)
        listed = await self.game_list()
        self.check("the restarted game server took its game %d over, no second game" % old,
                   listed == [old], repr(listed))
        self.facts["game_restart_s"] = round(time.monotonic() - t_kill, 2)

    async def game_list(self):
        """The indexes of the relay's games of the soak's name (None when it did not answer)."""
        conn = wire.Connection(self.relay_port)
        try:
            a = await conn.request("GET", "/gamelist", {"ResponseContentType": "text/plain"})
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
            return None
        finally:
            conn.close()
        out = []
        for line in a.body.decode("latin-1").split("\r\n"):
            parts = line.split("|", 2)
            if len(parts) == 3 and parts[2] == GAME_NAME:
                out.append(int(parts[0]))
        return out

    async def restart_relay_from_journal(self, workers, pop, junk_ctx):
        """SIGKILL of the relay and a start on the same folder: it comes back with its game
        from its journal, under the same index; the game server goes on posting, every player
        opens its stream again (Resync: 1) and stays in the game."""
        old = pop.game
        junk_ctx.outages += 1
        log("killing the relay (pid %d) in the middle of game %d; it comes back from its "
            "journal" % (self.relay.proc.pid, old))
        before = self.gs.output().decode("latin-1").count("the game is created again")
        for w in workers:
            w.tell({"cmd": "relay_away", "away": True})
        pop.relay_away = True
        await asyncio.sleep(0.5)  # the players have heard before their streams end
        t_kill = time.monotonic()
        self.relay.kill()
        await asyncio.sleep(1.0)
        self.relay.start()
        if not await self.wait_listening(self.relay_port, 30):
            raise RunAborted("the restarted relay does not listen on %d" % self.relay_port)
        listed = await self.game_list()
        self.outage.append((t_kill, time.monotonic()))
        junk_ctx.outages += 1
        self.facts["relay_journal_restart_s"] = round(time.monotonic() - t_kill, 2)
        self.check("the relay came back from its journal with game %d" % old,
                   listed == [old], repr(listed))
        # Long enough for every player to have opened its stream again.
        await asyncio.sleep(5.0)
        for w in workers:
            w.tell({"cmd": "relay_away", "away": False})
        pop.relay_away = False
        after = self.gs.output().decode("latin-1").count("the game is created again")
        self.check("the game server went on with its game on the relay that came back",
                   after == before, "created again %d times" % (after - before))

    async def restart_relay(self, workers, pop, junk_ctx):
        """SIGKILL of the relay and a start on the same port without its journal: the game server
        hears "game not found", creates its game again and posts its whole area; every player joins anew."""
        old = self.games[-1]
        pop.game = 0
        junk_ctx.replacing = True
        junk_ctx.outages += 1
        for w in workers:
            w.tell({"cmd": "game", "index": 0})
        await asyncio.sleep(0.5)  # the players have heard before their streams end
        self.game_event = asyncio.get_running_loop().create_future()
        log("killing the relay (pid %d) in the middle of game %d" % (self.relay.proc.pid, old))
        t_kill = time.monotonic()
        self.relay.kill()
        await asyncio.sleep(1.0)
        # Started without its journal: the relay comes back without the game.
        shutil.rmtree(os.path.join(self.relay.home, "journal"), ignore_errors=True)
        self.relay.start()
        if not await self.wait_listening(self.relay_port, 30):
            raise RunAborted("the restarted relay does not listen on %d" % self.relay_port)
        try:
            new = await asyncio.wait_for(asyncio.shield(self.game_event), 60)
        except asyncio.TimeoutError:
            raise RunAborted("the game server did not create its game again on the restarted "
                             "relay within 60 s")
        self.outage.append((t_kill, time.monotonic()))
        log("game %d created again on the restarted relay (pid %d) after %.1f s" % (
            new, self.relay.proc.pid, time.monotonic() - t_kill))
        self.facts["relay_restart_s"] = round(time.monotonic() - t_kill, 2)
        pop.game = junk_ctx.game = new
        junk_ctx.replacing = False
        junk_ctx.outages += 1
        for w in workers:
            w.tell({"cmd": "game", "index": new})
        out = self.gs.output().decode("latin-1")
        self.check("the game server said once that the relay lost its game",
                   out.count("the game is created again") == 1, out[-600:])

    # ---- the end

    async def final_checks(self, workers, pop, game):
        a = self.a
        # A player who joins now receives the relay's copy of the game as its first piece.
        fresh = users.User(pop, 0, "fresh")
        joined = await fresh.join()
        self.check("a fresh player can join at the end", joined)
        if not joined:
            return
        deadline = time.monotonic() + 20
        while fresh.first_line is None and time.monotonic() < deadline:
            await asyncio.sleep(0.05)
        self.check("its first piece is the whole game state", fresh.first_line == "+ GLOBALS",
                   repr(fresh.first_line))
        marker = "END %s" % "".join(self.rng.choice(string.ascii_uppercase) for _ in range(8))
        # The last action of the run: every player still connected must see its effect, and
        # so everything that came before it.
        posted = time.monotonic()
        ok = await self.canary.post_action("topic " + marker)
        self.check("the closing action is accepted", ok)
        pop.marker_done = asyncio.get_running_loop().create_future()
        pop.marker_waiting = 2
        pop.marker = marker
        for u in (fresh, self.canary):
            if u.has_topic(marker):
                u.seen_marker = True
                pop.marker_waiting -= 1
        replies = await asyncio.gather(*[w.ask({"cmd": "marker", "value": marker,
                                                "timeout": 30.0}, 60) for w in workers])
        try:
            await asyncio.wait_for(asyncio.shield(pop.marker_done), 10)
        except asyncio.TimeoutError:
            pass
        active = sum(r["active"] for r in replies)
        missing = sum(r["missing"] for r in replies)
        examples = [e for r in replies for e in r["examples"]][:5]
        self.facts["players_at_end"] = active
        # Resumed streams that missed the chat object with the state's first piece.
        self.facts["players_without_chat"] = sum(r["without_chat"] for r in replies)
        self.check("every connected player received the closing change (%d players)" % active,
                   missing == 0 and fresh.seen_marker and self.canary.seen_marker,
                   "%d missing %s" % (missing, examples) if missing else "")

        # The game server has nothing left to post once it has been quiet for a second.
        deadline = time.monotonic() + 15
        summary = None
        while time.monotonic() < deadline:
            reply = await self.tap.ask({"cmd": "summary", "index": game}, 20)
            summary = reply["summary"]
            if summary and summary["quiet_s"] >= 1.5 and fresh.area.get("CHAT", "TOPIC") == marker:
                break
            await asyncio.sleep(0.3)
        await asyncio.sleep(0.5)  # whatever the last post brought has reached the players
        fresh_copy = fresh.area.canonical()
        self.facts["objects_at_end"] = len(fresh_copy)
        # The whole area as the relay holds it: the game server's, with the relay's own values
        # of GLOBALS as the fresh player read them. Each player holds what it sees of it (the
        # chat room's private answers are seen by their user alone).
        reference = fresh_copy
        if summary is not None:
            reference = {o: dict(vals) for o, vals in summary["state"].items()}
            for o, k in RELAY_OWN:
                if k in fresh_copy.get(o, {}):
                    reference.setdefault(o, {})[k] = fresh_copy[o][k]

        replies = await asyncio.gather(*[w.ask({"cmd": "compare", "game": game,
                                                "reference": reference, "posted": posted,
                                                "late_after": 30.0}, 120)
                                         for w in workers])
        late = [x for r in replies for x in r["late"]]
        if late:
            self.facts["closing_change_late"] = late[:5]
        compared = sum(r["compared"] for r in replies)
        mismatch = sum(r["mismatch"] for r in replies)
        diffs = [d for r in replies for d in r["diffs"]][:3]
        tainted = sum(r["tainted"] for r in replies)
        other = [o for r in replies for o in r["other_game"]]
        canary_expected = model.seen_by(reference, self.canary.index)
        canary_same = self.canary.area.canonical() == canary_expected
        self.check("every connected player holds the relay's copy (%d compared, %d with a "
                   "resumed stream left out)" % (compared + 1, tainted),
                   mismatch == 0 and canary_same and compared > 0,
                   json.dumps(diffs)[:3000] if diffs else
                   ("canary: %s" % model.diff(canary_expected, self.canary.area.canonical())
                    if not canary_same else ""))
        self.check("no player is left in a removed game", not other, str(other[:5]))
        lines_bad = [b for r in replies for b in r["lines_bad"]]
        checked = sum(r["lines_checked"] for r in replies)
        said = reference.get("USER%d" % self.canary.index, {}).get("LINES")
        if said is None or not (self.canary.says_ok <= users.model_int(said)
                                <= self.canary.says_ok + self.canary.says_open):
            lines_bad.append("canary: %s counted, %d accepted, %d unsure" % (
                said, self.canary.says_ok, self.canary.says_open))
        self.check("every accepted chat line reached the game (%d players)" % (checked + 1),
                   not lines_bad, "; ".join(lines_bad[:5]))
        # Each counted by the script (USER<n>.LINES): applied exactly once, for the players
        # of the running game. The game of a killed relay or game server went with its users.
        self.facts["chat_lines_ok"] = sum(r["said_ok"] for r in replies) + self.canary.says_ok
        self.facts["chat_lines_unsure"] = (sum(r["said_open"] for r in replies)
                                           + self.canary.says_open)
        self.facts["chat_lines_counted_by_the_script"] = (
            sum(r["lines_counted"] for r in replies) + users.model_int(said or "0"))
        self.facts["players_with_an_exact_count"] = sum(r["exact"] for r in replies)

        if summary is None:
            self.check("the game server's area was observed", False)
        else:
            relay_copy = {o: {k: v for k, v in vals.items() if (o, k) not in RELAY_OWN}
                          for o, vals in fresh_copy.items()}
            seen = model.seen_by(summary["state"], fresh.index)
            same = relay_copy == seen
            self.check("the relay's copy equals the game server's area as the fresh player "
                       "sees it (%d posts, %d lines)" % (summary["posts"], summary["lines"]), same,
                       "; ".join(model.diff(seen, relay_copy)) if not same else "")
            self.facts["game_server_posts"] = summary["posts"]
            self.facts["posted_lines"] = summary["lines"]
            self.facts["posted_lines_rejected"] = summary["rejected"]
            self.facts["posted_empty_sets"] = summary["empty_sets"]
            self.check("the game server posted only lines the relay reads back",
                       summary["rejected"] == 0 and summary["empty_sets"] == 0,
                       "%d rejected, %d sets to empty text" % (summary["rejected"],
                                                               summary["empty_sets"]))
            # A game the relay lost, or one removed for the restarted game server, answers
            # its old game server's requests so; every other answer must be OK.
            bad = [b for b in reply["bad_answers"]
                   if not (b[1] in ("game not found", "invalid game-data")
                           and b[2] != reply["game_id"])]
            self.facts["answers_for_a_lost_game"] = len(reply["bad_answers"]) - len(bad)
            self.check("the relay accepted every post of the game server",
                       not bad and reply["bad_answer_count"] <= len(reply["bad_answers"]),
                       str(bad[:10]))
            self.facts["link_faults"] = reply["faults"]
            self.facts["posts_repeated_and_answered_as_applied"] = reply["repeated_posts"]
            self.facts["action_lines_written_again"] = reply["repeated_lines"]
            self.check("no action line the relay wrote was let go (%d numbers missing)" %
                       summary["missing_lines"], summary["missing_lines"] == 0)
            # Lines that went into a stream that was cut or held back and never reached the
            # game server whole: the relay writes them again on the next stream.
            self.facts["action_lines_in_broken_streams_that_came_again"] = summary["came_again"]
            self.check("every action line written into a broken stream came again whole (%d)"
                       % summary["came_again"], summary["broken_not_again"] == 0,
                       "%d did not" % summary["broken_not_again"])
            self.check("the game server's Actions_Handled named the last line that reached it "
                       "whole (%d streams)" % reply["handled_checked"],
                       not reply["handled_told"] and reply["handled_checked"] > 0,
                       "told, forwarded: %s" % reply["handled_told"])

        # The relay still answers, and counts the players the game state holds.
        conn = wire.Connection(self.relay_port)
        try:
            p = await conn.request("POST", "/ping", {}, b"still there?")
            g = await conn.request("GET", "/gamelist", {"ResponseContentType": "text/plain"})
        finally:
            conn.close()
        self.check("the relay answers a ping", p.ok and p.body == b"still there?", p.reason)
        listed = {}
        for line in g.body.decode("latin-1").split("\r\n"):
            if line.count("|") >= 2:
                i, n, name = line.split("|", 2)
                listed[int(i)] = (int(n), name)
        user_objects = sum(1 for o in reference if re.fullmatch(r"USER\d+", o))
        user_list = reference["GLOBALS"]["USER_LIST"].strip("|")
        in_list = len(user_list.split("|")) if user_list else 0
        self.check("the game list shows the running game with its players",
                   g.ok and listed.get(game, (None,))[0] == user_objects == in_list,
                   "listed %s, %d user objects, %d in USER_LIST" % (listed, user_objects,
                                                                     in_list))
        fresh.close()
        self.fresh = fresh

    # ---- main

    async def run(self, ctx):
        a = self.a
        loop = asyncio.get_running_loop()
        self.tap_ready = loop.create_future()
        self.tap.attach(loop)
        for w in self.workers:
            w.attach(loop)
        try:
            await asyncio.wait_for(asyncio.shield(self.tap_ready), 10)
        except asyncio.TimeoutError:
            raise RunAborted("the observer did not start")
        self.relay.start()
        if not await self.wait_listening(self.relay_port, 30):
            raise RunAborted("the relay does not listen on %d" % self.relay_port)
        await asyncio.sleep(0.5)
        idle = proc_sample(self.relay.proc.pid)
        log("relay listening on %d (pid %d), %d descriptors, %d kB" % (
            self.relay_port, self.relay.proc.pid, idle[1], idle[0]))
        game = await self.start_gameserver()
        await asyncio.sleep(0.5)
        with_gs = proc_sample(self.relay.proc.pid)
        self.facts["relay_rss_mb_idle"] = round(idle[0] / 1024, 1)
        self.facts["relay_rss_mb_with_game_server"] = round(with_gs[0] / 1024, 1)
        self.facts["relay_fds_idle"] = idle[1]
        self.facts["relay_fds_with_game_server"] = with_gs[1]
        pop = users.Population(self.relay_port, game, {}, self.rng.random())
        junk_ctx = junkmod.JunkContext(self.relay_port, random.Random(self.rng.random()))
        junk_ctx.game = game
        for w in self.workers:
            w.tell({"cmd": "go", "index": game})
        stop = loop.create_future()       # the end of sampling
        busy_stop = loop.create_future()  # the end of the canary's chat and of the junk
        t_start = time.monotonic()
        sampler = asyncio.ensure_future(self.sampler(stop))
        busy = [asyncio.ensure_future(self.canary_life(busy_stop, pop)),
                asyncio.ensure_future(junkmod.junk_sender(junk_ctx, a.junk_rate, busy_stop,
                                                  self.junk_results))]
        restart_at = t_start + a.restart_at
        restarted = a.no_restart
        relay_restart_at = t_start + a.relay_restart_at
        relay_restarted = a.no_relay_restart
        journal_restart_at = t_start + a.journal_restart_at
        journal_restarted = a.no_journal_restart
        next_report = t_start + 10
        while time.monotonic() < t_start + a.busy_s:
            await asyncio.sleep(0.25)
            junk_ctx.top_user = max(junk_ctx.top_user, getattr(self.canary, "index", 1))
            if not restarted and time.monotonic() >= restart_at:
                restarted = True
                game = None
                await self.restart_gameserver(self.workers, pop, junk_ctx)
                game = pop.game
            elif restarted and not relay_restarted and time.monotonic() >= relay_restart_at:
                relay_restarted = True
                game = None
                await self.restart_relay(self.workers, pop, junk_ctx)
                game = pop.game
            elif (relay_restarted and not journal_restarted
                  and time.monotonic() >= journal_restart_at):
                journal_restarted = True
                await self.restart_relay_from_journal(self.workers, pop, junk_ctx)
            if not self.relay.alive():
                break
            if time.monotonic() >= next_report:
                next_report = time.monotonic() + 10
                s = self.samples[-1] if self.samples else (0,) * 6
                stats = await asyncio.gather(*[w.ask({"cmd": "stats"}, 30) for w in self.workers])
                log("%d players in, %d joins, %d chat lines accepted; relay %d kB, %d fds; "
                    "canary max %.3f s" % (
                        sum(x["joined"] for x in stats),
                        sum(x["counts"].get("joins", 0) for x in stats),
                        sum(x["say_ok"] for x in stats), s[1], s[2],
                        max(self.canary.answer_times or [0])))
        t_busy_end = time.monotonic()
        self.check("the relay kept running", self.relay.alive(),
                   "exit status %s" % self.relay.proc.returncode)
        busy_stop.set_result(True)
        if not self.relay.alive():
            stop.set_result(True)
            return
        # The link's faults end with the busy phase: what follows checks where it all came to.
        await self.tap.ask({"cmd": "calm"}, 20)
        log("busy phase over; players settle")
        await asyncio.gather(*busy, return_exceptions=True)
        replies = await asyncio.gather(*[w.ask({"cmd": "quiesce"}, 120) for w in self.workers])
        counts = {}
        notes = {}
        for r in replies:
            for k, v in r["counts"].items():
                counts[k] = counts.get(k, 0) + v
            for k, v in r["notes"].items():
                notes.setdefault(k, []).extend(v)
        for k, v in pop.counts.items():
            counts["canary " + k] = v
        for k, v in pop.notes.items():
            notes.setdefault("canary " + k, []).extend(v)
        self.facts["counts"] = counts
        self.facts["sinks_closed_by_relay"] = sum(r["sinks_closed_by_relay"] for r in replies)
        self.check("every player settled", sum(r["stuck_players"] for r in replies) == 0)
        for kind in ("stream_ended_unasked", "leave_stuck", "first_piece_bad", "stream_refused",
                     "player_crashed", "canary_stream_ended", "canary_ping_bad",
                     "canary_ping_failed", "join_failed", "action_failed",
                     "stream_not_resumed_after_relay_restart"):
            n = counts.get(kind, 0) + counts.get("canary " + kind, 0)
            ex = notes.get(kind, []) + notes.get("canary " + kind, [])
            self.check("no %s" % kind.replace("_", " "), n == 0,
                       "%d, e.g. %s" % (n, ex[:3]) if n else "")
        self.facts["join_refused"] = counts.get("join_refused", 0)
        self.facts["notes"] = {k: v[:3] for k, v in notes.items()}

        await self.final_checks(self.workers, pop, game)
        stop.set_result(True)
        await sampler
        for w in self.workers:
            await w.ask({"cmd": "close"}, 30)
        self.canary.close()
        await asyncio.sleep(2.0)

        # Memory and descriptors over the last third of the busy phase.
        third = [s for s in self.samples if s[0] >= t_start + a.busy_s * 2 / 3
                 and s[0] <= t_busy_end]
        if len(third) >= 3:
            # Only a steady crowd says anything about levelling off: while players are still
            # arriving the relay rightly holds more.
            # The quick form's busy phase lasts seconds: on a loaded machine its crowd may still
            # be arriving and its memory still growing in its last third without any fault, so
            # there both are told, not judged (the long soak judges them); descriptors are judged
            # in both forms.
            judge = self.check if not a.quick else self.tell
            conns = slope_growth([(s[0], s[4]) for s in third])
            conn_mean = statistics.fmean(s[4] for s in third)
            judge("the crowd was steady over the last third (connections grew %.0f at "
                  "%.0f; allowed %.0f%%)" % (conns, conn_mean, a.steady_pct),
                  conns <= conn_mean * a.steady_pct / 100,
                  "players were still arriving: the relay takes joins more slowly than "
                  "this crowd arrives; give more --minutes or fewer --users")
            rss = slope_growth([(s[0], s[1]) for s in third]) / 1024.0
            rss_mean = statistics.fmean(s[1] for s in third) / 1024.0
            rss_allowed = max(a.rss_margin_mb, rss_mean * a.rss_margin_pct / 100)
            self.facts["relay_rss_mb_last_third"] = {
                "mean": round(rss_mean, 1), "growth": round(rss, 1),
                "min": round(min(s[1] for s in third) / 1024, 1),
                "max": round(max(s[1] for s in third) / 1024, 1)}
            judge("relay memory levelled off (last third grew %.1f MB at %.0f MB; "
                  "allowed %.1f)" % (rss, rss_mean, rss_allowed), rss <= rss_allowed)
            # Descriptors beyond the live connections: what a leak of connections (or of
            # anything else) would leave behind.
            extra = [(s[0], s[2] - s[4]) for s in third]
            fds = slope_growth(extra)
            fd_mean = statistics.fmean(s[2] for s in third)
            fd_allowed = max(a.fd_margin, fd_mean * a.fd_margin_pct / 100)
            self.facts["relay_fds_last_third"] = {
                "mean": round(fd_mean), "growth": round(slope_growth(
                    [(s[0], s[2]) for s in third])), "beyond_connections_growth": round(fds),
                "connections_mean": round(conn_mean), "connections_growth": round(conns)}
            self.check("relay descriptors levelled off (last third: %.0f descriptors, those "
                       "beyond its live connections grew %.0f; allowed %.0f)" % (
                           fd_mean, fds, fd_allowed), fds <= fd_allowed)
            self.facts["relay_close_wait_max"] = max(s[5] for s in self.samples)
            self.facts["relay_rss_mb_peak"] = round(max(s[1] for s in self.samples) / 1024, 1)
            self.facts["relay_fds_peak"] = max(s[2] for s in self.samples)
            self.facts["gs_rss_mb_peak"] = round(max(s[3] for s in self.samples) / 1024, 1)
        else:
            self.check("enough samples of the relay", False, "%d" % len(third))
        after = proc_sample(self.relay.proc.pid)
        held = set()
        relay_connections(self.relay_port, held)
        self.note_closed_peers(held)
        longest, over = self.close_wait_report()
        self.facts["relay_close_wait_longest_s"] = round(longest, 1)
        self.check("the relay let go of every connection its peer closed within %.0f s "
                   "(longest %.1f s)" % (CLOSE_WAIT_BOUND_S, longest), over == 0,
                   "%d held longer" % over)
        self.facts["relay_fds_players_gone"] = after[1]
        self.facts["relay_rss_mb_players_gone"] = round(after[0] / 1024, 1)
        self.check("relay descriptors back to the count with only the game server connected "
                   "(%d now, %d then)" % (after[1], with_gs[1]), after[1] <= with_gs[1] + 3,
                   str(descriptor_kinds(self.relay.proc.pid)))

        status = self.gs.stop()
        out = self.gs.output()
        self.check("the game server ends cleanly on SIGTERM, removing its game",
                   status == 0 and b"game removed from relayserver" in out,
                   "exit status %s" % status)
        await asyncio.sleep(1.5)
        idle_after = proc_sample(self.relay.proc.pid)
        self.check("relay descriptors back to idle (%d now, %d at start)" % (
            idle_after[1], idle[1]), idle_after[1] <= idle[1] + 2,
            str(descriptor_kinds(self.relay.proc.pid)))
        self.facts["relay_rss_mb_end"] = round(idle_after[0] / 1024, 1)
        self.facts["relay_fds_end"] = idle_after[1]
        if self.loads:
            self.facts["machine_load_1min"] = {
                "cpus": os.cpu_count(), "mean": round(statistics.fmean(self.loads), 1),
                "max": round(max(self.loads), 1)}
        self.facts["relay_cpu_s"] = round(idle_after[2], 1)

    async def guarded_run(self, ctx):
        """The run, bounded in time; a failure ends it as one failed check, and every task
        of this loop is ended before the loop is."""
        try:
            await asyncio.wait_for(self.run(ctx), self.a.busy_s + 600)
        except Exception as e:  # noqa: BLE001
            import traceback
            traceback.print_exc()
            self.check("the run went to its end", False, repr(e))
        finally:
            me = asyncio.current_task()
            others = [t for t in asyncio.all_tasks() if t is not me]
            for t in others:
                t.cancel()
            await asyncio.gather(*others, return_exceptions=True)

    def finish(self):
        a = self.a
        status = self.relay.stop()
        self.check("the relay ends cleanly on SIGTERM", status == 0, "exit status %s" % status)
        for prog in (self.relay, self.gs):
            for i, (out, err) in enumerate(prog.runs):
                data = prog.output(1, i)
                found = SANITIZER.search(data)
                where = "%s run %d" % (prog.name, i + 1)
                self.check("no sanitizer report from the %s" % where, found is None,
                           data[max(0, found.start() - 200):found.start() + 1500].decode(
                               "latin-1", "replace") if found else "")
        errors = []
        for i in range(len(self.gs.runs)):
            errors += [l for l in self.gs.output(0, i).decode("latin-1").splitlines()
                       if l.startswith("Skript-Error")]
        self.check("no script errors", not errors, "%d, e.g. %s" % (len(errors), errors[:3]))
        repeats = sum(self.relay.output(0, i).count(b"repeats one applied")
                      for i in range(len(self.relay.runs)))
        self.facts["posts_not_applied_again_by_the_relay"] = repeats
        timeouts = sum(self.gs.output(0, i).count(b"no answer within") +
                       self.gs.output(0, i).count(b"no byte of the answer within")
                       for i in range(len(self.gs.runs)))
        self.facts["game_server_answer_timeouts"] = timeouts
        self.facts["restarts"] = {"game_server": len(self.gs.runs) - 1,
                                  "relay": len(self.relay.runs) - 1}
        relay_log = self.relay.output(0).decode("latin-1").splitlines()
        self.facts["relay_log_lines"] = len(relay_log)
        self.facts["relay_refusal_lines"] = [l for l in relay_log if "refused" in l][:3]

        c = getattr(self, "canary", None)
        if c is None:
            return
        outside = c.answer_times
        self.facts["canary_requests"] = len(outside)
        self.facts["canary_answer_max_s"] = round(max(outside or [0]), 3)
        self.facts["canary_answer_p99_s"] = round(percentile(outside, 0.99), 3)
        self.facts["canary_slowest"] = [(round(t - T0, 1), sec, page, outcome)
                                        for t, sec, page, outcome in sorted(c.slow_answers)]
        self.facts["canary_echo_max_s"] = round(max(c.echo or [0]), 3)
        self.facts["canary_echo_p99_s"] = round(percentile(c.echo, 0.99), 3)
        self.check("canary answers within %.1f s (max %.3f s, p99 %.3f s over %d requests)" % (
            a.canary_bound, self.facts["canary_answer_max_s"], self.facts["canary_answer_p99_s"],
            len(outside)), outside and max(outside) <= a.canary_bound)

        jr = self.junk_results
        self.facts["junk_connections"] = sum(jr["outcomes"].values())
        self.facts["junk_outcomes"] = dict(sorted(jr["outcomes"].items()))
        unexpected = {}
        for k in jr["unexpected"]:
            unexpected[k] = unexpected.get(k, 0) + 1
        self.check("junk got the answers the protocol gives (%d connections)" %
                   self.facts["junk_connections"], not unexpected, str(unexpected))

    def report(self):
        failed = [c for c in self.checks if not c[1]]
        print()
        print("==== soak: %d players, %.1f min busy, seed %d, %d worker processes" % (
            self.a.users, self.a.minutes, self.a.seed, self.a.workers))
        for k, v in self.facts.items():
            if k not in ("notes", "junk_outcomes", "counts"):
                print("  %-28s %s" % (k, v))
        print("  counts: " + ", ".join("%s %d" % kv for kv in sorted(
            self.facts.get("counts", {}).items())))
        print("  junk:   " + ", ".join("%s %d" % kv for kv in
                                       self.facts.get("junk_outcomes", {}).items()))
        print("==== %d checks, %d failed%s" % (len(self.checks), len(failed),
                                               ": " if failed else ""))
        for name, _, detail in failed:
            print("  FAIL %s%s" % (name, (": " + detail[:2000]) if detail else ""))
        if self.a.report:
            with open(self.a.report, "w") as f:
                json.dump({"argv": sys.argv, "checks": self.checks, "facts": self.facts,
                           "samples": self.samples, "seed": self.a.seed}, f, indent=1)
        return 0 if not failed else 1


def on_signal(number, _frame):
    raise SystemExit("stopped by signal %d" % number)


def main(argv=None):
    a = parse_args(argv if argv is not None else sys.argv[1:])
    signal.signal(signal.SIGTERM, on_signal)
    for prog in (RELAY, GAMESERVER):
        if not os.access(os.path.join(a.bin, prog), os.X_OK):
            print("no %s in %s (give --build or VINTOR_BIN)" % (prog, a.bin), file=sys.stderr)
            return 2
    limit = raise_fd_limit(4 * a.users + 2000)
    soak = Soak(a)
    soak.prepare()
    log("seed %d, %d players (%d never read, %d never open a stream), %d workers, %.0f s busy, folder %s, "
        "descriptor limit %d" % (a.seed, a.users, a.non_readers, a.ghosts, a.workers, a.busy_s,
                                 soak.root, limit))
    ctx = multiprocessing.get_context("fork")
    # Helpers are forked before any event loop exists in this process.
    f = a.link_faults
    # Answers held back stall the game server for its time-out and repetition: rarer.
    fault_every_s = {"drop_answer": f, "idle_close": f, "cut_stream": f,
                     "hold_answer": 4 * f, "hold_stream": 4 * f}
    soak.tap = Child(ctx, tap_main, (soak.tap_port, soak.relay_port,
                                     os.path.join(soak.root, "tap.log"), fault_every_s,
                                     a.seed + 1000), soak.on_tap_event)
    settings = {"ramp_s": a.ramp_s, "rejoin_spread_s": a.rejoin_spread_s, "session_s": a.session,
                "action_s": a.users / max(0.1, a.action_rate), "faults": a.faults,
                "join_concurrency": a.join_concurrency}
    serials = list(range(1, a.users + 1))
    odd = random.Random(a.seed).sample(serials, min(a.non_readers + a.ghosts, len(serials)))
    kinds = {s: "steady" for s in serials}
    kinds.update({s: "sink" for s in odd[:a.non_readers]})
    kinds.update({s: "ghost" for s in odd[a.non_readers:]})
    soak.workers = []
    for i in range(a.workers):
        share = {s: kinds[s] for s in serials[i::a.workers]}
        soak.workers.append(Child(ctx, worker_main, (soak.relay_port, settings, share,
                                                     a.seed + i + 1)))
    code = 1
    try:
        asyncio.run(soak.guarded_run(ctx))
        soak.finish()
        code = soak.report()
    except BaseException as e:  # noqa: BLE001 - whatever happened, the programs are stopped
        log("run aborted: %r" % (e,))
        soak.report()
        code = 1
    finally:
        for w in soak.workers:
            w.end()
        soak.tap.end()
        soak.gs.kill()
        soak.relay.kill()
        if a.keep or code != 0:
            log("programs' folders and output kept in %s" % soak.root)
        else:
            shutil.rmtree(soak.root, ignore_errors=True)
    return code


if __name__ == "__main__":
    sys.exit(main())
