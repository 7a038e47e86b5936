#!/usr/bin/env python3
"""Targeted load probes of the relay, each a short repeatable measurement of one cost the soak
ran into. This file plays the game server itself (it creates the game and posts its changes),
so the relay is the only program involved.

    tests/soak/probes.py --build build departures --users 1000 --leaving 500
    tests/soak/probes.py --build build silent-joins --users 1500

departures:   USERS players stream the game (reading everything, flushing every second); the
              game server then posts the departure of LEAVING of them in one post, the way a
              game server posts what piled up while it was busy. Prints how long the relay
              took to answer that post, and the same for departures posted one at a time.
joins:        players join one after another and stream (reading everything, flushing every
              INTERVAL ms) until USERS are in; prints the relay's time per join as the game grows.
line-breaks:  one player posts an action whose text holds a line break followed by a line
              in the action stream's own form, naming another player; prints the lines the
              game server's action stream received.
silent-joins: USERS joins that never open their stream (a player whose join answer was lost,
              or who never comes back). Prints the relay's time and memory per hundred joins.
closed-peers: USERS connections for each way of ending a request early (part of a head, part
              of a body; closed at once, a moment later, or only the sending half) end; prints
              those the relay still holds some seconds later, which it should have let go of
              on reading the close.
churn:        USERS players stream the game; then, CYCLES times, the longest-staying one
              leaves, a new one joins and streams, and the game server posts a chat line. The
              crowd and the game stay the same size, so the relay's memory should not grow
              with the cycles; prints it every tenth of them.
"""
import argparse
import asyncio
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import soak  # noqa: E402
import wire  # noqa: E402


class Discard(asyncio.Protocol):
    def __init__(self, request):
        self.request = request

    def connection_made(self, transport):
        transport.write(self.request)

    def data_received(self, data):
        pass


def relay_usage(pid):
    s = soak.proc_sample(pid)
    return (s[0] // 1024, s[2]) if s else (0, 0.0)


async def new_game(port):
    conn = wire.Connection(port)
    a = await conn.request("GET", "/newgame", {"Game_Name": "probe"}, timeout=30)
    assert a.ok, a.reason
    game, gid = int(a.header("Index")), a.header("ID")
    loop = asyncio.get_running_loop()
    await loop.create_connection(lambda: Discard(wire.request_bytes(
        "GET", "/actions", {"Index": game, "ID": gid}, keep_alive=False)), "127.0.0.1", port)
    return conn, game, gid


async def join(conn, game, name):
    a = await conn.request("GET", "/newuser", {"Index": game, "User_Name": name}, timeout=120)
    assert a.ok, a.reason
    return int(a.header("User_Index")), a.header("User_ID")


async def departures(port, pid, users, leaving):
    conn, game, gid = await new_game(port)
    loop = asyncio.get_running_loop()
    started = time.monotonic()
    joined = []
    for i in range(users):
        index, uid = await join(conn, game, "p%d" % i)
        await loop.create_connection(lambda: Discard(wire.stream_request(game, index, uid, 1000)),
                                     "127.0.0.1", port)
        joined.append(index)
    rss, cpu = relay_usage(pid)
    print("%d players joined and streaming in %.1f s; relay %d MB" % (
        users, time.monotonic() - started, rss), flush=True)
    await asyncio.sleep(2)
    body = "".join("- USER%d\r\n" % i for i in joined[:leaving]).encode()
    rss, cpu = relay_usage(pid)
    t = time.monotonic()
    a = await conn.request("POST", "/data", {"Index": game, "ID": gid}, body, timeout=280)
    took = time.monotonic() - t
    rss2, cpu2 = relay_usage(pid)
    print("one post with %d departures: answered %s after %.2f s; relay cpu %.2f s, memory "
          "%d -> %d MB" % (leaving, a.reason, took, cpu2 - cpu, rss, rss2), flush=True)
    rest = joined[leaving:leaving + min(leaving, 200)]
    t = time.monotonic()
    cpu = relay_usage(pid)[1]
    for i in rest:
        await conn.request("POST", "/data", {"Index": game, "ID": gid},
                           ("- USER%d\r\n" % i).encode(), timeout=60)
    print("%d departures in posts of one: %.2f s, relay cpu %.2f s" % (
        len(rest), time.monotonic() - t, relay_usage(pid)[1] - cpu), flush=True)


async def joins(port, pid, users, interval):
    conn, game, _ = await new_game(port)
    loop = asyncio.get_running_loop()
    step = max(1, users // 10)
    t = time.monotonic()
    cpu = relay_usage(pid)[1]
    for i in range(1, users + 1):
        index, uid = await join(conn, game, "j%d" % i)
        await loop.create_connection(lambda: Discard(wire.stream_request(game, index, uid,
                                                                         interval)),
                                     "127.0.0.1", port)
        if i % step == 0:
            rss, now_cpu = relay_usage(pid)
            print("%5d players: the last %d joins took %.2f s, relay cpu %.1f ms per join, "
                  "memory %d MB" % (i, step, time.monotonic() - t, 1000 * (now_cpu - cpu) / step,
                                    rss), flush=True)
            t = time.monotonic()
            cpu = now_cpu


class Collect(asyncio.Protocol):
    def __init__(self, request):
        self.request = request
        self.data = b""

    def connection_made(self, transport):
        transport.write(self.request)

    def data_received(self, data):
        self.data += data


async def line_breaks(port):
    conn = wire.Connection(port)
    a = await conn.request("GET", "/newgame", {"Game_Name": "probe"})
    game, gid = int(a.header("Index")), a.header("ID")
    loop = asyncio.get_running_loop()
    _, stream = await loop.create_connection(lambda: Collect(wire.request_bytes(
        "GET", "/actions", {"Index": game, "ID": gid}, keep_alive=False)), "127.0.0.1", port)
    mallory, mid = await join(conn, game, "mallory")
    victim, _ = await join(conn, game, "victim")
    body = ("|say hi;|\r\n|%d|remove;|" % victim).encode()
    a = await conn.request("POST", "/action", {"Index": game, "User_Index": mallory,
                                               "User_ID": mid}, body)
    await asyncio.sleep(0.5)
    lines = stream.data.split(b"\r\n\r\n", 1)[-1].decode("latin-1").split("\r\n")
    print("user %d posted %r (answer %s); the action stream then held:" % (mallory, body, a.reason))
    for line in lines:
        if line:
            print("    " + line[:90])
    forged = "|%d|remove;|" % victim
    print("a removal of user %d %s" % (victim, "was forged by user %d" % mallory
                                        if forged in lines else "did not appear as its own line"))


async def churn(port, pid, users, cycles):
    conn, game, gid = await new_game(port)
    loop = asyncio.get_running_loop()
    crowd = []  # (user index, user id, stream transport)

    async def arrive(name):
        index, uid = await join(conn, game, name)
        transport, _ = await loop.create_connection(
            lambda: Discard(wire.stream_request(game, index, uid, 250)), "127.0.0.1", port)
        crowd.append((index, uid, transport))

    for i in range(users):
        await arrive("c%d" % i)
    await conn.request("POST", "/data", {"Index": game, "ID": gid},
                       "".join("CHAT.LINE%d = -\r\n" % k for k in range(20)).encode())
    rss, cpu = relay_usage(pid)
    print("%d players in; relay %d MB" % (users, rss), flush=True)
    step = max(1, cycles // 10)
    t = time.monotonic()
    for k in range(1, cycles + 1):
        index, uid, transport = crowd.pop(0)
        a = await conn.request("GET", "/removeuser", {"Index": game, "User_Index": index,
                                                     "User_ID": uid}, timeout=60)
        assert a.ok, a.reason
        transport.close()
        await arrive("n%d" % k)
        # The user stays in the game until its game server posts the removal of its object.
        line = ("- USER%d\r\nGLOBALS.USER_LIST -= %d\r\n"
                "CHAT.LINE%d = player %d says something of a usual length, number %d\r\n" % (
                    index, index, k % 20, index, k))
        await conn.request("POST", "/data", {"Index": game, "ID": gid}, line.encode(), timeout=60)
        if k % step == 0:
            rss, now_cpu = relay_usage(pid)
            print("%6d cycles: relay %d MB, %d descriptors, last %d took %.1f s (cpu %.1f s)" % (
                k, rss, soak.proc_sample(pid)[1], step, time.monotonic() - t, now_cpu - cpu),
                flush=True)
            t = time.monotonic()
            cpu = now_cpu


async def closed_peers(port, pid, users):
    import collections
    import socket
    cases = {"part_of_head": b"GET /gamelist HTTP/1.1\r\nX-A: b",
             "part_of_body": b"POST /ping HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc",
             "whole_ping": b"POST /ping HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"}
    ours = {}
    for how in ("close_at_once", "close_later", "shutdown_at_once"):
        later = []
        for name, data in cases.items():
            for _ in range(users):
                c = socket.create_connection(("127.0.0.1", port))
                c.sendall(data)
                ours[c.getsockname()[1]] = "%s, %s" % (name, how)
                if how == "close_at_once":
                    c.close()
                else:
                    if how == "shutdown_at_once":
                        c.shutdown(socket.SHUT_WR)
                    later.append(c)
        await asyncio.sleep(0.2)
        for c in later:
            c.close()
    await asyncio.sleep(5)
    held = collections.Counter()
    suffix = ":%04X" % port
    for path in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(path) as f:
            next(f)
            for line in f:
                fields = line.split()
                if fields[1].endswith(suffix) and fields[3] == soak.TCP_CLOSE_WAIT:
                    held[ours.get(int(fields[2].rsplit(":", 1)[1], 16), "other")] += 1
    print("%d connections ended early; 5 s later the relay still holds %s, %d descriptors" % (
        len(ours), dict(held) if held else "none of them", soak.proc_sample(pid)[1]), flush=True)


async def silent_joins(port, pid, users):
    conn, game, _ = await new_game(port)
    step = max(1, users // 10)
    t = time.monotonic()
    cpu = relay_usage(pid)[1]
    for i in range(1, users + 1):
        await join(conn, game, "s%d" % i)
        if i % step == 0:
            rss, now_cpu = relay_usage(pid)
            print("%5d joins without a stream: last %d took %.2f s, relay cpu %.2f s, memory "
                  "%d MB" % (i, step, time.monotonic() - t, now_cpu - cpu, rss), flush=True)
            t = time.monotonic()
            cpu = now_cpu


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", required=True)
    p.add_argument("probe", choices=["departures", "joins", "line-breaks", "silent-joins",
                                     "churn", "closed-peers"])
    p.add_argument("--users", type=int, default=1000)
    p.add_argument("--leaving", type=int, default=500)
    p.add_argument("--cycles", type=int, default=5000, help="departures and joins (churn)")
    p.add_argument("--interval", type=int, default=1000, help="players' flush interval (joins)")
    a = p.parse_args()
    soak.raise_fd_limit(2 * a.users + 100)
    root = soak.tempfile.mkdtemp(prefix="vintor-probe-")
    relay = soak.Program(root, "relay", "relay",
                         os.path.join(os.path.abspath(a.build), "bin", soak.RELAY))
    port = soak.free_port()
    soak.write_setting(relay.home, "data.serverport", port)
    relay.start()
    try:
        async def run():
            sk = soak.Soak.__new__(soak.Soak)
            if not await soak.Soak.wait_listening(sk, port, 30):
                raise SystemExit("the relay does not listen")
            if a.probe == "departures":
                await departures(port, relay.proc.pid, a.users, a.leaving)
            elif a.probe == "joins":
                await joins(port, relay.proc.pid, a.users, a.interval)
            elif a.probe == "closed-peers":
                await closed_peers(port, relay.proc.pid, a.users)
            elif a.probe == "churn":
                await churn(port, relay.proc.pid, a.users, a.cycles)
            elif a.probe == "line-breaks":
                await line_breaks(port)
            else:
                await silent_joins(port, relay.proc.pid, a.users)
        asyncio.run(asyncio.wait_for(run(), 290))
    finally:
        relay.kill()
        soak.shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
