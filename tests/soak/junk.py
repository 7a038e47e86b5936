"""Junk senders: connections that speak the relay protocol wrongly, without the right to,
or not at all. Each kind returns what came back (the reason text of an answer, "closed",
"silent" or "given up"); kinds with an expected answer are those the protocol settles.

Only 127.0.0.1 is contacted; every exchange is bounded in time.
"""
import asyncio
import string

import wire

JUNK_KINDS = []


def junk(expect=None, weight=1):
    def wrap(fn):
        JUNK_KINDS.append((fn.__name__, fn, expect, weight))
        return fn
    return wrap


class JunkContext:
    def __init__(self, port, rng):
        self.port = port
        self.rng = rng
        self.game = 0
        self.top_user = 1
        # While the game server is replaced its old game goes before the new one comes.
        self.replacing = False
        # Counts the relay's restarts, up at the kill and up again once it is back: what
        # overlaps one has no settled answer.
        self.outages = 0


async def junk_exchange(ctx, data, wait=10.0, trickle=0.0, half_close=False, linger=0.0):
    """Sends data (trickled when asked) and returns what came back: the reason text of an
    answer, "closed" or "silent"."""
    r, w = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", ctx.port), 5)
    try:
        if trickle:
            for i in range(len(data)):
                w.write(data[i:i + 1])
                await asyncio.sleep(trickle)
        else:
            w.write(data)
        await w.drain()
        if half_close:
            w.write_eof()
        if linger:
            await asyncio.sleep(linger)
            return "given up"
        try:
            head = await asyncio.wait_for(r.readuntil(b"\r\n\r\n"), wait)
        except asyncio.TimeoutError:
            return "silent"
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError):
            return "closed"
        try:
            reason, _ = wire.parse_head(head[:-4])
        except ValueError:
            return "not http"
        return reason
    except (ConnectionError, OSError):
        return "closed"
    finally:
        w.transport.abort()


def _req(method, page, headers=None, body=b"", keep_alive=True):
    return wire.request_bytes(method, page, headers, body, keep_alive)


def _wrong_id(rng):
    return "".join(rng.choice(string.ascii_letters + string.digits) for _ in range(20))


@junk(weight=3)
async def random_bytes(ctx):
    data = bytes(ctx.rng.randrange(256) for _ in range(ctx.rng.randint(1, 3000)))
    return await junk_exchange(ctx, data, wait=1.0)


@junk(expect={"bad command"})
async def root_page(ctx):
    return await junk_exchange(ctx, _req("GET", "/"))


@junk(expect={"bad command"})
async def page_with_query(ctx):
    return await junk_exchange(ctx, _req("GET", "/newgame?x=1"))


@junk(expect={"invalid header"})
async def wrong_method(ctx):
    return await junk_exchange(ctx, _req("PUT", "/data", {"Index": ctx.game}))


@junk(expect={"invalid user-data"}, weight=2)
async def forged_action(ctx):
    body = b"|say forged;|"
    return await junk_exchange(ctx, _req("POST", "/action", {
        "Index": ctx.game, "User_Index": ctx.rng.randint(1, ctx.top_user),
        "User_ID": _wrong_id(ctx.rng)}, body))


@junk(expect={"invalid user-data"})
async def forged_stream(ctx):
    return await junk_exchange(ctx, _req("GET", "/data", {
        "Index": ctx.game, "User_Index": ctx.rng.randint(1, ctx.top_user),
        "User_ID": _wrong_id(ctx.rng), "Interval": 0}, keep_alive=False))


@junk(expect={"invalid user-data"})
async def forged_removeuser(ctx):
    return await junk_exchange(ctx, _req("GET", "/removeuser", {
        "Index": ctx.game, "User_Index": ctx.rng.randint(1, ctx.top_user),
        "User_ID": _wrong_id(ctx.rng)}))


@junk(expect={"invalid game-data"}, weight=2)
async def forged_post(ctx):
    body = b"CHAT.TOPIC = forged\r\n- CHAT\r\n+ FORGED\r\n"
    return await junk_exchange(ctx, _req("POST", "/data", {"Index": ctx.game,
                                                           "ID": _wrong_id(ctx.rng)}, body))


@junk(expect={"invalid game-data"})
async def forged_actions(ctx):
    return await junk_exchange(ctx, _req("GET", "/actions", {"Index": ctx.game,
                                                             "ID": _wrong_id(ctx.rng)}))


@junk(expect={"invalid game-data"})
async def forged_removegame(ctx):
    return await junk_exchange(ctx, _req("GET", "/removegame", {"Index": ctx.game,
                                                                "ID": _wrong_id(ctx.rng)}))


@junk(expect={"game not found"})
async def missing_game(ctx):
    return await junk_exchange(ctx, _req("GET", "/newuser", {"Index": 987654,
                                                             "User_Name": "nobody"}))


@junk(expect={"invalid content-type"})
async def bad_list_type(ctx):
    return await junk_exchange(ctx, _req("GET", "/gamelist", {"ResponseContentType": "xml"}))


@junk()
async def long_header_line(ctx):
    return await junk_exchange(ctx, _req("GET", "/ping", {"X-Long": "a" * 40000}))


@junk()
async def huge_header_block(ctx):
    headers = {"X-H%d" % i: "b" * 60 for i in range(1200)}
    return await junk_exchange(ctx, _req("GET", "/ping", headers))


@junk()
async def bad_lengths(ctx):
    value = ctx.rng.choice(["99999999999", "-1", "abc", "17000000", " 5x", "1e3"])
    data = ("POST /ping HTTP/1.1\r\nContent-Length: %s\r\n\r\nabcde" % value).encode()
    return await junk_exchange(ctx, data, wait=1.0)


@junk()
async def number_overflow(ctx):
    # No answer is expected: the handling ends without one and the connection stays open.
    return await junk_exchange(ctx, _req("GET", "/newuser", {
        "Index": ctx.rng.choice(["1e30", "99999999999", "-99999999999"]),
        "User_Name": "over"}), wait=1.0)


@junk()
async def bare_line_ends(ctx):
    return await junk_exchange(ctx, b"POST /ping HTTP/1.1\nContent-Length: 3\n\nabc", wait=1.0)


@junk()
async def control_bytes(ctx):
    return await junk_exchange(ctx, b"GET /\x00\xff\x01data HTTP/1.1\r\nIndex: \x00\r\n\r\n",
                               wait=1.0)


@junk(expect={"OK"})
async def pipelined_pings(ctx):
    one = _req("POST", "/ping", body=b"one")
    return await junk_exchange(ctx, one + one)


@junk(expect={"OK"})
async def large_ping(ctx):
    return await junk_exchange(ctx, _req("POST", "/ping", body=b"p" * 300000), wait=15.0)


@junk()
async def half_closed(ctx):
    return await junk_exchange(ctx, _req("POST", "/ping", body=b"x"), half_close=True)


@junk()
async def trickled_head(ctx):
    return await junk_exchange(ctx, b"GET /gamelist HTTP/1.1\r\nX-Slow: aaaa",
                               trickle=0.15, linger=0.5)


@junk(weight=2)
async def silent_connection(ctx):
    return await junk_exchange(ctx, b"", linger=ctx.rng.uniform(0, 3))


@junk()
async def cut_body(ctx):
    data = _req("POST", "/data", {"Index": ctx.game, "ID": _wrong_id(ctx.rng)},
                b"CHAT.TOPIC = cut\r\n" * 50)
    return await junk_exchange(ctx, data[:len(data) - ctx.rng.randint(1, 500)], linger=0.3)


async def junk_sender(ctx, rate, stop, results, limit=40):
    """Opens junk connections at rate per second until stop, at most limit at a time."""
    kinds = [k for k in JUNK_KINDS for _ in range(k[3])]
    gate = asyncio.Semaphore(limit)
    tasks = set()

    async def one(name, fn, expect):
        async with gate:
            game, replacing, outages = ctx.game, ctx.replacing, ctx.outages
            try:
                outcome = await asyncio.wait_for(fn(ctx), 20)
            except asyncio.TimeoutError:
                outcome = "timed out"
            except (ConnectionError, OSError) as e:
                outcome = "connect failed: %s" % e.__class__.__name__
        key = "%s -> %s" % (name, outcome)
        results["outcomes"][key] = results["outcomes"].get(key, 0) + 1
        gone = outcome == "game not found" and (replacing or ctx.replacing or ctx.game != game)
        if ctx.outages != outages or ctx.outages % 2:
            gone = True
        if expect is not None and outcome not in expect and not gone:
            results["unexpected"].append(key)
    while not stop.done():
        name, fn, expect, _ = ctx.rng.choice(kinds)
        t = asyncio.ensure_future(one(name, fn, expect))
        tasks.add(t)
        t.add_done_callback(tasks.discard)
        try:
            await asyncio.wait_for(asyncio.shield(stop), ctx.rng.expovariate(rate))
        except asyncio.TimeoutError:
            pass
    if tasks:
        await asyncio.wait(tasks, timeout=20)
