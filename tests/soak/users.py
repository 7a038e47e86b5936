"""The players of the soak: each joins the running game, keeps its user stream open and
rebuilds the game state from it, posts chat actions, sometimes misbehaves, and leaves.

A worker process runs a share of the players on its own asyncio loop and takes its orders from
the driver over a pipe; the driver runs the canary and the final fresh player with the same
class.
"""
import asyncio
import collections
import random
import time

import model
import wire

# Flush intervals players ask for, with their weights: a few take every change at once, most
# take batches (which also keeps the number of deliveries a Python process must read low).
INTERVALS = ((0, 2), (100, 2), (250, 3), (1000, 3))
LEAVE_WAIT_S = 15.0       # a departure is complete when the relay ends the user's stream
REQUEST_TIMEOUT_S = 30.0  # any single request (a join given up on leaves a user behind)
BLIND_SETTLE_S = 5.0      # a request sent without reading its answer may still be on its way
STREAM_HEAD_WAIT_S = 30.0
RELAY_BACK_S = 30.0       # a relay killed and started again listens again within this


def pick_interval(rng):
    total = sum(w for _, w in INTERVALS)
    r = rng.uniform(0, total)
    for value, weight in INTERVALS:
        r -= weight
        if r <= 0:
            return value
    return INTERVALS[-1][0]


class Population:
    """What the players of one process share: the relay's address, the current game, the
    settings of the run, the counters and the orders of the driver."""

    def __init__(self, port, game, settings, seed):
        self.host = "127.0.0.1"
        self.port = port
        self.game = game
        self.s = settings
        self.rng = random.Random(seed)
        self.counts = collections.Counter()
        self.notes = collections.defaultdict(list)  # kind -> a few examples
        self.stopping = False
        # While the relay is killed and comes back from its journal: the game stays, streams
        # end and requests fail, and the players resume their streams.
        self.relay_away = False
        self.stop = None      # future resolved when the driver says quiesce
        self.marker = None    # the chat topic every player waits for at the end
        self.marker_waiting = 0
        self.marker_done = None
        self.users = []
        # Joins at a time from this process: a join costs the relay work for every player
        # already in, and a crowd that waits for its answers keeps the relay's backlog short.
        self.join_gate = asyncio.Semaphore(settings.get("join_concurrency", 2))

    def note(self, kind, text):
        self.counts[kind] += 1
        if len(self.notes[kind]) < 5:
            self.notes[kind].append(text)


class User:
    def __init__(self, pop, serial, kind="steady"):
        self.pop = pop
        self.serial = serial
        self.kind = kind        # steady, sink (never reads its stream), ghost (never opens
                                # it), canary, fresh
        self.generation = 0
        self.game = 0
        self.index = 0
        self.user_id = ""
        self.area = model.Area()
        self.stream = None
        self.conn = wire.Connection(pop.port, pop.host)
        self.joined = False
        self.leaving = False
        self.tainted = False    # resumed its stream: changes in between were not written again
        self.says_ok = 0        # chat lines the relay accepted
        self.says_open = 0      # chat lines that may or may not have reached the relay
        self.first_line = None
        self.seen_marker = False
        # The chat topic as last set by a line of the stream. A resumed stream may have missed
        # the game state's first piece, and with it the object the topic belongs to: its copy
        # then never shows the topic, though the line came.
        self.topic_line = None
        self.said = {}          # canary: said text -> time posted
        self.echo = []          # canary: seconds from posting to seeing the line
        self.answer_times = []  # canary: seconds per request
        self.slow_answers = []  # canary: (when, seconds, page, outcome) of the slowest ones
        self.task = None
        self.settle_until = 0.0  # no departure before this: a blind request may be under way
        self.interval = 0
        self.last_data = 0.0     # when the stream last brought lines
        self.marker_at = 0.0     # when the closing change arrived

    @property
    def name(self):
        return "%s%d-%d" % (self.kind[0], self.serial, self.generation)

    def headers(self):
        return {"Index": self.game, "User_Index": self.index, "User_ID": self.user_id}

    # ---- the stream ----

    def on_lines(self, lines):
        area = self.area
        self.last_data = time.monotonic()
        if self.first_line is None and lines:
            self.first_line = lines[0]
            if lines[0] != "+ GLOBALS":
                self.pop.note("first_piece_bad", "%s: %r" % (self.name, lines[0][:60]))
        for line in lines:
            if line:
                area.apply_line(line)
                if "TOPIC" in line.upper():
                    r = model.read_line(line)
                    if (r and r[0] == "=" and model.norm(r[1]) == "CHAT"
                            and model.norm(r[2]) == "TOPIC" and r[3] == model.SET):
                        self.topic_line = r[4]
        if self.said:
            self._check_echo()
        pop = self.pop
        if pop.marker is not None and not self.seen_marker:
            if self.has_topic(pop.marker):
                self.seen_marker = True
                self.marker_at = self.last_data
                pop.marker_waiting -= 1
                if pop.marker_waiting <= 0 and not pop.marker_done.done():
                    pop.marker_done.set_result(True)

    def has_topic(self, value):
        return self.area.get("CHAT", "TOPIC") == value or self.topic_line == value

    def _check_echo(self):
        now = time.monotonic()
        count = self.area.get("CHAT", "COUNT")
        if count is None:
            return
        n = model_int(count)
        for k in range(max(0, n - 19), n + 1):
            line = self.area.get("CHAT", "LINE%d" % (k % 20))
            if line is not None and line in self.said:
                self.echo.append(now - self.said.pop(line))

    async def open_stream(self, interval=None, resync=False):
        pop = self.pop
        if interval is None:
            interval = 0 if self.kind in ("canary", "fresh") else pick_interval(pop.rng)
        self.interval = interval
        request = wire.stream_request(self.game, self.index, self.user_id, interval, resync)
        sink = self.kind == "sink"
        try:
            self.stream = await asyncio.wait_for(
                wire.open_stream(pop.host, pop.port, request, self.on_lines, read=not sink,
                                 rcvbuf=4096 if sink else 0), REQUEST_TIMEOUT_S)
        except (OSError, asyncio.TimeoutError) as e:
            pop.note("stream_open_failed_relay_away" if pop.relay_away else "stream_open_failed",
                     "%s: %r" % (self.name, e))
            return False
        if sink:
            return True
        try:
            reason = await asyncio.wait_for(asyncio.shield(self.stream.head_seen),
                                            STREAM_HEAD_WAIT_S)
        except asyncio.TimeoutError:
            reason = "no head"
        if reason != "OK":
            # A game removed between the join and the stream request is no fault.
            kind = "stream_refused" if self.game == pop.game else "stream_refused_old_game"
            if pop.relay_away:
                kind = "stream_refused_relay_away"
            pop.note(kind, "%s: %r" % (self.name, reason))
            self.stream.close()
            return False
        return True

    # ---- requests ----

    async def request(self, method, page, headers, body=b""):
        if self.kind != "canary":
            return await self.conn.request(method, page, headers, body, REQUEST_TIMEOUT_S)
        # The canary's times count its failures too, as long as they took.
        started = time.monotonic()
        try:
            answer = await self.conn.request(method, page, headers, body, REQUEST_TIMEOUT_S)
        except BaseException as e:
            self._timed(started, time.monotonic() - started, page, repr(e))
            raise
        self._timed(started, answer.seconds, page, answer.reason)
        return answer

    def _timed(self, started, seconds, page, outcome):
        # The slow ones with their moment, to set beside the relay's samples.
        self.answer_times.append(seconds)
        if seconds >= 0.25:
            self.slow_answers.append((started, round(seconds, 3), page, outcome[:60]))
            if len(self.slow_answers) > 40:
                self.slow_answers.remove(min(self.slow_answers, key=lambda x: x[1]))

    async def join(self):
        async with self.pop.join_gate:
            if self.pop.stopping and self.kind not in ("canary", "fresh"):
                return False  # the run is settling: no more arrivals
            return await self._join()

    async def _join(self):
        pop = self.pop
        self.generation += 1
        self.area = model.Area()
        self.topic_line = None
        self.first_line = None
        self.tainted = False
        self.says_ok = self.says_open = 0
        self.seen_marker = False
        self.game = pop.game
        try:
            a = await self.request("GET", "/newuser", {"Index": self.game,
                                                      "User_Name": self.name})
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ValueError) as e:
            # While the relay is restarted no game is current (game 0).
            pop.note("join_failed" if self.game and self.game == pop.game and not pop.relay_away
                     else "join_failed_relay_away", "%s: %r" % (self.name, e))
            return False
        if not a.ok:
            pop.note("join_refused", "%s in game %d: %s" % (self.name, self.game, a.reason))
            return False
        self.index = int(a.header("User_Index"))
        self.user_id = a.header("User_ID")
        if self.kind == "ghost":
            self.joined = True
            pop.counts["joins"] += 1
            return True
        if not await self.open_stream():
            # Giving up on the stream: leave, so the relay does not keep the user for good.
            await self.request_removal()
            return False
        self.joined = True
        pop.counts["joins"] += 1
        return True

    async def request_removal(self):
        try:
            await self.request("GET", "/removeuser", self.headers())
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ValueError):
            pass

    async def post_action(self, text):
        """Posts one action; True when the relay accepted it, None when unknown."""
        try:
            a = await self.request("POST", "/action", self.headers(),
                                   ("|%s;|" % text).encode("latin-1"))
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ValueError) as e:
            self.pop.note("action_failed_relay_away" if self.pop.relay_away
                          else "action_failed" if self.game == self.pop.game
                          else "action_failed_old_game", "%s: %r" % (self.name, e))
            return None
        if not a.ok:
            self.pop.note("action_refused", "%s: %s" % (self.name, a.reason))
            return False
        return True

    async def say(self, text):
        ok = await self.post_action("say " + text)
        if ok:
            self.says_ok += 1
        elif ok is None:
            self.says_open += 1
        return ok

    async def leave(self, how=None):
        """Asks to leave and waits until the relay ends the stream; False when it never did."""
        pop = self.pop
        self.leaving = True
        how = how or ("removeuser" if pop.rng.random() < 0.8 else "action")
        if how == "removeuser":
            try:
                a = await self.request("GET", "/removeuser", self.headers())
                ok = a.ok
            except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ValueError):
                ok = False
        else:
            ok = await self.post_action("leave")
        if not ok:
            pop.note("leave_refused", "%s" % self.name)
        ended = True
        if self.stream is not None:
            try:
                await asyncio.wait_for(asyncio.shield(self.stream.closed), LEAVE_WAIT_S)
            except asyncio.TimeoutError:
                ended = False
                pop.note("leave_stuck" if self.game == pop.game else "leave_stuck_old_game",
                         "%s (game %d user %d)" % (self.name, self.game, self.index))
                self.stream.close()
        self.joined = False
        self.leaving = False
        pop.counts["leaves"] += 1
        return ended

    # ---- misbehaviour ----

    def _say_request(self, text):
        return wire.request_bytes("POST", "/action", self.headers(),
                                  ("|say %s;|" % text).encode("latin-1"))

    async def _raw(self):
        return await asyncio.wait_for(asyncio.open_connection(self.pop.host, self.pop.port),
                                      REQUEST_TIMEOUT_S)

    async def cut_request(self, text):
        """A chat line whose request is cut off in its head or body: it must have no effect."""
        data = self._say_request(text)
        cut = self.pop.rng.randint(1, len(data) - 1)
        try:
            _, w = await self._raw()
            w.write(data[:cut])
            await w.drain()
            await asyncio.sleep(self.pop.rng.uniform(0, 0.2))
            if self.pop.rng.random() < 0.5:
                w.transport.abort()  # reset
            else:
                w.close()
        except (OSError, asyncio.TimeoutError):
            pass
        self.pop.counts["cut_requests"] += 1

    async def blind_request(self, text):
        """A complete chat line whose answer is never read: it may or may not count."""
        try:
            _, w = await self._raw()
            w.write(self._say_request(text))
            await w.drain()
            w.transport.abort()
        except (OSError, asyncio.TimeoutError):
            pass
        self.says_open += 1
        self.settle_until = time.monotonic() + BLIND_SETTLE_S
        self.pop.counts["blind_requests"] += 1

    async def slow_request(self):
        """A request head that trickles in and is given up half-way."""
        data = self._say_request("slow")
        cut = self.pop.rng.randint(1, data.index(b"\r\n\r\n"))
        try:
            _, w = await self._raw()
            for i in range(0, cut, 8):
                w.write(data[i:min(i + 8, cut)])
                await asyncio.sleep(0.25)
                if self.pop.stopping:
                    break
            w.close()
        except (OSError, asyncio.TimeoutError):
            pass
        self.pop.counts["slow_requests"] += 1

    # ---- a life ----

    async def life(self, start_delay):
        pop = self.pop
        s = pop.s
        await asyncio.sleep(start_delay)
        while not pop.stopping:
            if not await self.join():
                await asyncio.sleep(pop.rng.uniform(0.5, 1.5))
                continue
            if self.kind == "ghost":
                await pop.stop
                return
            if self.kind == "sink":
                await asyncio.wait({self.stream.closed, pop.stop},
                                   return_when=asyncio.FIRST_COMPLETED)
                if self.stream.closed.done() and not pop.stopping:
                    pop.note("sink_stream_ended_relay_away" if pop.relay_away
                             else "sink_stream_ended", "%s after %d bytes" % (
                                 self.name, self.stream.bytes))
                    await asyncio.sleep(1.0)
                    continue
                return
            again = await self.session(s)
            if not again:
                return
            await asyncio.sleep(pop.rng.uniform(0.2, 2.0))

    async def session(self, s):
        """One stay in the game; True to join again afterwards, False when the run ends."""
        pop = self.pop
        rng = pop.rng
        end = time.monotonic() + rng.expovariate(1.0 / s["session_s"])
        said = 0
        while True:
            now = time.monotonic()
            wait = min(rng.expovariate(1.0 / s["action_s"]), max(0.0, end - now))
            done, _ = await asyncio.wait({self.stream.closed, pop.stop}, timeout=wait,
                                         return_when=asyncio.FIRST_COMPLETED)
            if self.stream.closed.done():
                # The relay ended the stream of a user who did not leave: expected when the
                # game was removed, or the relay killed (it comes back with the game from its
                # journal, and the stream is resumed), a fault in the running game otherwise.
                if self.game == pop.game and pop.relay_away and await self.resume_stream():
                    continue
                self.joined = False
                if self.game == pop.game:
                    pop.note("stream_ended_unasked", "%s (game %d user %d, %d bytes)" % (
                        self.name, self.game, self.index, self.stream.bytes))
                else:
                    # Everyone of a removed game comes back at once; spread out as they would.
                    pop.counts["moved_from_old_game"] += 1
                    await asyncio.sleep(rng.uniform(0, s["rejoin_spread_s"]))
                return not pop.stopping
            if pop.stopping:
                return False
            if time.monotonic() >= end:
                await self._settle()
                await self.leave()
                return not pop.stopping
            said += 1
            text = "w%d" % said
            r = rng.random()
            f = s["faults"]
            if r < f:
                await self.cut_request(text)
            elif r < 2 * f:
                await self.blind_request(text)
            elif r < 2.5 * f:
                asyncio.ensure_future(self.slow_request())
            elif r < 3 * f:
                await self._settle()
                await self.drop_stream()
                if not self.joined:
                    return not pop.stopping
            elif r < 3.2 * f:
                await self.post_action("topic t%d %s" % (said, self.name))
            else:
                await self.say(text)

    async def _settle(self):
        # A departure overtaking the user's own earlier action would hand the game server an
        # action of a user it no longer has.
        wait = self.settle_until - time.monotonic()
        if wait > 0:
            await asyncio.sleep(wait)

    async def resume_stream(self):
        """Opens the stream again on the same user once the relay is back, asking for the whole
        state; True when it came."""
        pop = self.pop
        deadline = time.monotonic() + RELAY_BACK_S
        while time.monotonic() < deadline and not pop.stopping:
            await asyncio.sleep(pop.rng.uniform(0.2, 0.6))
            self.area = model.Area()
            self.first_line = None
            self.topic_line = None
            if await self.open_stream(resync=True):
                pop.counts["stream_resumes_after_relay_restart"] += 1
                if self.stream.headers.get("resync") != "1":
                    self.tainted = True
                    pop.note("resync_not_granted", "%s" % self.name)
                return True
        pop.note("stream_not_resumed_after_relay_restart", "%s (game %d user %d)" % (
            self.name, self.game, self.index))
        return False

    async def drop_stream(self):
        """Closes the stream in mid-flight; either comes back on the same user (missing what
        happened meanwhile) or leaves and joins again as someone new."""
        pop = self.pop
        self.stream.close()
        if self.first_line is None:
            # The whole state may now go to the dropped connection: a resumed stream starts
            # wherever the relay's queue is by then.
            self.first_line = ""
        pop.counts["stream_drops"] += 1
        await asyncio.sleep(pop.rng.uniform(0, 1.0))
        if pop.rng.random() < 0.5:
            # Resumed with a resync: the whole state comes first, so the copy is rebuilt.
            self.area = model.Area()
            self.first_line = None
            self.topic_line = None
            if await self.open_stream(resync=True):
                pop.counts["stream_resumes"] += 1
                if self.stream.headers.get("resync") != "1":
                    self.tainted = True
                    pop.note("resync_not_granted", "%s" % self.name)
                return
        # Leaving without a stream: the relay drops the user once the game server has
        # removed its object; nothing is left to wait for here.
        await self.request_removal()
        self.joined = False

    def close(self):
        if self.stream is not None:
            self.stream.close()
        self.conn.close()


def model_int(text):
    try:
        return int(text)
    except ValueError:
        return 0


# ---- the worker process ----

def worker_main(conn, port, game, settings, kinds, seed):
    asyncio.run(Worker(conn, port, game, settings, kinds, seed).run())


class Worker:
    def __init__(self, conn, port, game, settings, kinds, seed):
        self.conn = conn
        self.pop = Population(port, game, settings, seed)
        self.kinds = kinds  # serial -> kind of player
        self.inbox = None

    async def run(self):
        loop = asyncio.get_running_loop()
        pop = self.pop
        pop.stop = loop.create_future()
        self.inbox = asyncio.Queue()
        loop.add_reader(self.conn.fileno(), lambda: self.inbox.put_nowait(self.conn.recv()))
        ramp = pop.s["ramp_s"]
        n = len(self.kinds)
        for i, (serial, kind) in enumerate(sorted(self.kinds.items())):
            u = User(pop, serial, kind)
            pop.users.append(u)
            u.task = asyncio.ensure_future(u.life(ramp * (i + pop.rng.random()) / max(1, n)))
        while True:
            msg = await self.inbox.get()
            cmd = msg["cmd"]
            if cmd == "game":
                pop.game = msg["index"]
            elif cmd == "relay_away":
                pop.relay_away = msg["away"]
            elif cmd == "quiesce":
                self.conn.send(await self.quiesce())
            elif cmd == "marker":
                self.conn.send(await self.await_marker(msg["value"], msg["timeout"]))
            elif cmd == "compare":
                out = self.compare(msg["game"], msg["reference"])
                out["late"] = self.late_markers(msg["posted"] + msg["late_after"])
                self.conn.send(out)
            elif cmd == "stats":
                self.conn.send(self.stats())
            elif cmd == "close":
                for u in pop.users:
                    u.close()
                await asyncio.sleep(0.2)
                self.conn.send({"closed": True})
                return

    def stats(self):
        pop = self.pop
        return {"counts": dict(pop.counts), "notes": {k: v for k, v in pop.notes.items()},
                "joined": sum(1 for u in pop.users if u.joined),
                "say_ok": sum(u.says_ok for u in pop.users)}

    async def quiesce(self):
        pop = self.pop
        pop.stopping = True
        if not pop.stop.done():
            pop.stop.set_result(True)
        tasks = [u.task for u in pop.users if u.task is not None]
        done, pending = await asyncio.wait(tasks, timeout=LEAVE_WAIT_S + 2 * REQUEST_TIMEOUT_S)
        for t in pending:
            t.cancel()
        for t in done:
            if t.exception() is not None:
                pop.note("player_crashed", repr(t.exception()))
        sinks_closed_by_relay = 0
        for u in pop.users:
            if u.kind == "ghost":
                u.close()
                u.joined = False
            if u.kind == "sink":
                if u.stream is not None and u.stream.closed.done():
                    sinks_closed_by_relay += 1
                u.close()
                u.joined = False
        out = self.stats()
        out["stuck_players"] = len(pending)
        out["sinks_closed_by_relay"] = sinks_closed_by_relay
        return out

    def active(self):
        return [u for u in self.pop.users
                if u.kind == "steady" and u.joined and u.stream is not None
                and not u.stream.closed.done()]

    async def await_marker(self, value, timeout):
        pop = self.pop
        users = self.active()
        pop.marker_done = asyncio.get_running_loop().create_future()
        pop.marker_waiting = len(users)
        pop.marker = value
        for u in users:
            if u.has_topic(value):
                u.seen_marker = True
                pop.marker_waiting -= 1
        if pop.marker_waiting > 0:
            try:
                await asyncio.wait_for(asyncio.shield(pop.marker_done), timeout)
            except asyncio.TimeoutError:
                pass
        missing = [u for u in users if not u.seen_marker]
        now = time.monotonic()
        return {"active": len(users), "missing": len(missing),
                "without_chat": sum(1 for u in users if u.area.get("CHAT", "NAME") is None),
                "examples": ["%s (game %d user %d, interval %d%s%s, stream %s, %d bytes, last "
                             "lines %.1f s ago)" % (
                                 u.name, u.game, u.index, u.interval,
                                 ", resumed" if u.tainted else "",
                                 ", no CHAT in its copy" if u.area.get("CHAT", "NAME") is None
                                 else "",
                                 "ended" if u.stream.closed.done() else "open", u.stream.bytes,
                                 now - u.last_data) for u in missing[:5]]}

    def late_markers(self, since):
        """Players that saw the closing change only after the wait for it ended."""
        return ["%s (user %d, interval %d%s): %.1f s after it was posted" % (
            u.name, u.index, u.interval, ", resumed" if u.tainted else "", u.marker_at - since)
            for u in self.active() if u.seen_marker and u.marker_at - since > 0]

    def compare(self, game, reference):
        out = {"compared": 0, "tainted": 0, "other_game": [], "mismatch": 0, "diffs": [],
               "lines_bad": [], "lines_checked": 0, "said_ok": 0, "said_open": 0,
               "lines_counted": 0, "exact": 0}
        for u in self.active():
            if u.game != game:
                out["other_game"].append("%s (game %d user %d)" % (u.name, u.game, u.index))
                continue
            if u.tainted:
                out["tainted"] += 1
                continue
            out["compared"] += 1
            state = u.area.canonical()
            seen = model.seen_by(reference, u.index)
            if state != seen:
                out["mismatch"] += 1
                if len(out["diffs"]) < 3:
                    out["diffs"].append({"user": "%s (user %d)" % (u.name, u.index),
                                         "diff": model.diff(seen, state)})
            said = reference.get("USER%d" % u.index, {}).get("LINES")
            if said is None:
                out["lines_bad"].append("%s: no USER%d.LINES" % (u.name, u.index))
                continue
            out["lines_checked"] += 1
            n = model_int(said)
            out["said_ok"] += u.says_ok
            out["said_open"] += u.says_open
            out["lines_counted"] += n
            if u.says_open == 0:
                out["exact"] += 1
            if not u.says_ok <= n <= u.says_ok + u.says_open:
                out["lines_bad"].append("%s (user %d): %d lines counted, %d accepted, %d unsure"
                                        % (u.name, u.index, n, u.says_ok, u.says_open))
        return out
