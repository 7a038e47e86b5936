"""The relay's journal: what it costs and what it keeps. In one run, relays with the journal off
and on in each sync mode (always, everysec, no), measured in turns within each round:

  ping      POST /ping over keep-alive (wrk), requests per second and relay CPU per request;
  post      POST /data of one game, ten change lines each (wrk), posts per second and CPU;
  fanout    a burst of posts to 1000 users on open streams (bench/drivers/subscribers), lines
            delivered per second and relay CPU per line;
  restart   100 games of 1000 objects (three values each) made, the relay killed with SIGKILL and
            started on the same folder: seconds until it listens with every game back;
  size      a game of 1000 objects changed for a while (posts of 100 changes): the journal
            file's size against the state's, sampled, with the default rewrite size and a small
            one.

  python3 bench/drivers/journal.py [--seconds S] [--rounds R] [--soak-seconds S]
"""
import argparse
import http.client
import os
import random
import re
import signal
import subprocess
import time

import benchlib as b
from fanout import Driver

MODES = [("off", {"journal": 0}), ("always", {"journalsync": "always"}),
         ("everysec", {"journalsync": "everysec"}), ("no", {"journalsync": "no"})]


def request(port, method, page, headers, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        conn.request(method, page, body=body, headers=headers)
        resp = conn.getresponse()
        data = resp.read()
        if resp.reason != "OK":
            raise RuntimeError("%s %s: %s" % (method, page, resp.reason))
        return resp, data
    finally:
        conn.close()


def new_game(port, name):
    resp, _ = request(port, "GET", "/newgame", {"Game_Name": name})
    return resp.getheader("Index"), resp.getheader("ID")


def wrk(script, port, seconds, connections, env=None):
    out = subprocess.run(
        ["taskset", "-c", b.CLIENT_CPUS, "wrk", "-t4", "-c%d" % connections, "-d%ds" % seconds,
         "--timeout", "10s", "-s", os.path.join(b.HERE, script), "http://127.0.0.1:%d" % port],
        capture_output=True, text=True, timeout=seconds + 60, env=dict(os.environ, **(env or {})))
    m = re.search(r"^result (.*)$", out.stdout, re.M)
    if not m:
        raise RuntimeError("wrk printed no result:\n" + out.stdout + out.stderr)
    res = {k: float(v) for k, v in (kv.split("=") for kv in m.group(1).split())}
    if res["failures"] or res["errors"]:
        raise RuntimeError("%s: %d failures, %d errors" % (script, res["failures"], res["errors"]))
    return res


def journal_bytes(server):
    path = os.path.join(server.folder, "home", "journal", "games")
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def area_text(objects, values, tag):
    lines = []
    for k in range(objects):
        lines.append("+ O%d" % k)
        for v in range(values):
            lines.append("O%d.V%d = %s value %d of object %d" % (k, v, tag, v, k))
    return "".join(line + "\r\n" for line in lines)


def throughput(args):
    servers = [(name, b.start_relay(settings)) for name, settings in MODES]
    games = {name: new_game(s.port, "bench") for name, s in servers}
    for name, s in servers:
        # The object the posts change (a change of an object that is not there is no change).
        request(s.port, "POST", "/data", {"Index": games[name][0], "ID": games[name][1]},
                b"+ BENCH\r\n")
    drivers = {}
    try:
        for name, s in servers:
            drivers[name] = Driver("relay", s, args.users, 0)
        tests = [("ping", "ping.lua", {}), ("post", "post.lua", None)]
        results = {name: {"ping": [], "post": [], "fanout": []} for name, _ in servers}
        for _, s in servers:  # warm-up
            wrk("ping.lua", s.port, 1, 100)
        for r in range(args.rounds):
            for test, script, env in tests:
                for name, s in servers:
                    e = env if env is not None else {"BENCH_INDEX": games[name][0],
                                                     "BENCH_ID": games[name][1]}
                    before = b.cpu_ns(s.pids())
                    res = wrk(script, s.port, args.seconds, 100, e)
                    cpu = (b.cpu_ns(s.pids()) - before) / 1e3 / max(res["requests"], 1)
                    results[name][test].append((res["rps"], cpu, res["p99_us"]))
                    print("round %d %-6s %-8s %9.0f req/s  cpu %5.2f us/req  p99 %6.0f us" % (
                        r + 1, test, name, res["rps"], cpu, res["p99_us"]), flush=True)
            for name, s in servers:
                before = b.cpu_ns(s.pids())
                x = drivers[name].command("burst %d" % args.messages, "burst")
                cpu = (b.cpu_ns(s.pids()) - before) / 1e3 / max(x["lines"], 1)
                rate = x["lines"] / x["seconds"]
                results[name]["fanout"].append((rate, cpu, 0))
                print("round %d fanout %-8s %9.0f lines/s  cpu %5.3f us/line" % (
                    r + 1, name, rate, cpu), flush=True)
        print("\n| test | " + " | ".join(name for name, _ in servers) + " |")
        print("|---|" + "---|" * len(servers))
        for test in ("ping", "post", "fanout"):
            unit = "lines/s" if test == "fanout" else "req/s"
            off = b.median([x[0] for x in results["off"][test]])
            off_cpu = b.median([x[1] for x in results["off"][test]])
            cells = []
            for name, _ in servers:
                rate = b.median([x[0] for x in results[name][test]])
                cpu = b.median([x[1] for x in results[name][test]])
                cells.append("%.0f %s (%.2f), %.3f us CPU (%.2f)" % (
                    rate, unit, rate / off, cpu, cpu / off_cpu))
            print("| %s | %s |" % (test, " | ".join(cells)))
        sizes = {name: journal_bytes(s) for name, s in servers}
        print("\njournal bytes at the end: %s" % sizes)
    finally:
        for d in drivers.values():
            d.close()
        for _, s in servers:
            s.stop()


def restart(args):
    relay = b.start_relay({"journalsync": "everysec"})
    folder, port = relay.folder, relay.port
    state = 0
    first = None
    for g in range(args.games):
        index, gid = new_game(port, "game %d" % g)
        first = first or (index, gid)
        body = area_text(args.objects, 3, "g%d" % g)
        state += len(body)
        request(port, "POST", "/data", {"Index": index, "ID": gid}, body.encode("latin-1"))
    time.sleep(1.5)  # the last second's sync
    size = journal_bytes(relay)
    relay.proc.send_signal(signal.SIGKILL)
    relay.proc.wait()
    relay.out.close()
    for form in ("log", "snapshot"):
        if form == "snapshot":
            # Written anew from the games: started with a small rewrite size, the first post
            # has the journal rewritten, a few games per turn.
            again = b.start_relay({"journalrewritebytes": 1048576}, folder=folder, port=port)
            request(port, "POST", "/data", {"Index": first[0], "ID": first[1]}, b"O1.V1 = x\r\n")
            deadline = time.monotonic() + 30
            while journal_bytes(again) >= size and time.monotonic() < deadline:
                time.sleep(0.1)
            time.sleep(1.5)
            size = journal_bytes(again)
            again.proc.send_signal(signal.SIGKILL)
            again.proc.wait()
            again.out.close()
        restart_rounds(args, folder, port, state, size, form)
    b.shutil.rmtree(folder, ignore_errors=True)


def restart_rounds(args, folder, port, state, size, form):
    times = []
    for r in range(args.rounds):
        started = time.monotonic()
        again = b.start_relay({"journalsync": "everysec"}, folder=folder, port=port)
        listening = time.monotonic() - started
        _, data = request(port, "GET", "/gamelist", {"ResponseContentType": "text/plain"})
        games = len([line for line in data.split(b"\r\n") if line])
        if games != args.games:
            raise RuntimeError("%d games back, not %d" % (games, args.games))
        rss, _ = b.memory_kib([again.proc.pid])
        times.append(listening)
        print("restart %d: listening with %d games after %.3f s (journal %.1f MB, state %.1f MB "
              "as change lines, relay %.0f MB resident)" % (
                  r + 1, games, listening, journal_bytes(again) / 1e6, state / 1e6, rss / 1024),
              flush=True)
        again.proc.send_signal(signal.SIGKILL)
        again.proc.wait()
        again.out.close()
    print("restart of %d games of %d objects, journal as a %s: median %.3f s (journal %.1f MB)" % (
        args.games, args.objects, form, b.median(times), size / 1e6))


def size(args):
    for label, settings in (("default rewrite size", {}),
                            ("data.journalrewritebytes 1048576", {"journalrewritebytes": 1048576})):
        relay = b.start_relay(settings)
        try:
            index, gid = new_game(relay.port, "soak")
            body = area_text(args.objects, 3, "start")
            request(relay.port, "POST", "/data", {"Index": index, "ID": gid},
                    body.encode("latin-1"))
            state = len(body)
            rng = random.Random(1)
            samples = []
            posts = changes = 0
            end = time.monotonic() + args.soak_seconds
            next_sample = 0.0
            conn = http.client.HTTPConnection("127.0.0.1", relay.port, timeout=60)
            while time.monotonic() < end:
                lines = "".join("O%d.V%d = changed %d\r\n" % (rng.randrange(args.objects),
                                                              rng.randrange(3), rng.randrange(10**6))
                                for _ in range(100))
                try:
                    conn.request("POST", "/data", body=lines.encode("latin-1"),
                                 headers={"Index": index, "ID": gid, "Connection": "keep-alive"})
                    conn.getresponse().read()
                except (OSError, http.client.HTTPException):
                    # A kept connection the relay closed while idle: a fresh one.
                    conn.close()
                    conn = http.client.HTTPConnection("127.0.0.1", relay.port, timeout=60)
                    continue
                posts += 1
                changes += 100
                if time.monotonic() >= next_sample:
                    samples.append(journal_bytes(relay))
                    next_sample = time.monotonic() + 0.5
            conn.close()
            samples.append(journal_bytes(relay))
            print("size (%s): %d posts, %d changes in %.0f s; state %.2f MB as change lines; "
                  "journal median %.2f MB, peak %.2f MB, end %.2f MB; peak/state %.1f" % (
                      label, posts, changes, args.soak_seconds, state / 1e6,
                      b.median(samples) / 1e6, max(samples) / 1e6, samples[-1] / 1e6,
                      max(samples) / state), flush=True)
        finally:
            relay.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, default=3)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--users", type=int, default=1000)
    ap.add_argument("--messages", type=int, default=200)
    ap.add_argument("--games", type=int, default=100)
    ap.add_argument("--objects", type=int, default=1000)
    ap.add_argument("--soak-seconds", type=float, default=60)
    ap.add_argument("--only", default="throughput,restart,size")
    args = ap.parse_args()
    print("# journal: " + b.machine_facts())
    parts = args.only.split(",")
    if "throughput" in parts:
        throughput(args)
    if "restart" in parts:
        restart(args)
    if "size" in parts:
        size(args)


if __name__ == "__main__":
    main()
