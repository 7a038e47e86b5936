"""Relays as one behind HAProxy: PING and fan-out through the front with 1, 2, 4 and 8 relays,
each relay on a CPU of its own, against one relay reached directly, in one run. Each block
starts Redis, M relays (relay k of M) and HAProxy with the configuration scripts/cluster.sh
makes, measures the direct relay and the front in turns (A B A B), and stops them again.

PING: wrk (POST /ping over keep-alive, every answer checked) against relay 1 directly and
against the front. Fan-out: one subscriber driver per relay, each a game (its NEWGAME through
the front lands on the next relay) with --users users on streams through the front, all of
them bursting at once; against one driver straight at relay 1. CPU time is read from /proc for
the relays and for HAProxy apart: HAProxy's CPU time per request and per streamed line is the
front's cost.

  python3 bench/drivers/cluster.py [--relays 1,2,4,8] [--seconds 4] [--rounds 3]
      [--connections 400] [--users 200] [--lines 100000]

Environment: RELAY_CPUS (the relays' CPUs, default 1-8), PROXY_CPUS (HAProxy's threads and
Redis, default 9-11), CLIENT_CPUS (wrk and the drivers, default 12-14).
"""
import argparse
import os
import re
import shutil
import subprocess
import tempfile

import benchlib as b
import fanout
import ping

RELAY_CPUS = os.environ.get("RELAY_CPUS", "1-8")
PROXY_CPUS = os.environ.get("PROXY_CPUS", "9-11")
HAPROXY = shutil.which("haproxy") or "/usr/sbin/haproxy"
REDIS = shutil.which("redis-server") or "/usr/bin/redis-server"


def maxconn():
    """Connections HAProxy may hold: two descriptors each, within this process's limit."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    return max(1000, min(soft, hard) // 2 - 100)


def cpu_list(text):
    out = []
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        out += list(range(int(lo), int(hi or lo) + 1))
    return out


class Block:
    """Redis, M relays and HAProxy in front of them."""

    def __init__(self, relays):
        self.folder = tempfile.mkdtemp(prefix="vintor-bench-cluster-")
        self.started = []
        try:
            self.start(relays)
        except BaseException:
            self.stop()
            raise

    def start(self, relays):
        cpus = cpu_list(RELAY_CPUS)
        proxy = cpu_list(PROXY_CPUS)
        self.redis_port = b.free_port()
        self.redis = b.Server("redis", [REDIS, "--port", str(self.redis_port), "--bind",
                                        "127.0.0.1", "--save", "", "--appendonly", "no"],
                              self.redis_port, tempfile.mkdtemp(prefix="vintor-bench-redis-"),
                              str(proxy[0]))
        self.started.append(self.redis)
        self.front = b.free_port()
        self.relays = []
        for k in range(1, relays + 1):
            settings = {"clustersize": relays, "clusterrelay": k,
                        "redisaddress": "127.0.0.1:%d" % self.redis_port,
                        "frontaddress": "127.0.0.1:%d" % self.front, "maxgamescount": 0}
            self.relays.append(b.start_relay(cpu=str(cpus[(k - 1) % len(cpus)]),
                                             settings=settings))
            self.started.append(self.relays[-1])
        config = subprocess.run(
            ["bash", os.path.join(b.ROOT, "scripts", "cluster.sh"), "--haproxy-config",
             str(relays), "127.0.0.1:%d" % self.front] +
            ["127.0.0.1:%d" % r.port for r in self.relays], check=True, capture_output=True,
            text=True, env=dict(os.environ, VINTOR_HAPROXY_THREADS=str(len(proxy)),
                                VINTOR_HAPROXY_CPUS=PROXY_CPUS, VINTOR_HAPROXY_MAXCONN=str(maxconn())))
        path = os.path.join(self.folder, "haproxy.cfg")
        with open(path, "w") as f:
            f.write(config.stdout)
        self.haproxy = b.Server("haproxy", [HAPROXY, "-db", "-f", path], self.front,
                                tempfile.mkdtemp(prefix="vintor-bench-haproxy-"), PROXY_CPUS)
        self.started.append(self.haproxy)
        self.direct = self.relays[0]

    def relay_pids(self):
        return [p for r in self.relays for p in r.pids()]

    def stop(self):
        for s in reversed(self.started):
            s.stop()
        self.started = []
        shutil.rmtree(self.folder, ignore_errors=True)


class FrontPort:
    """The front as a server for the drivers: its port, and every process behind it."""

    def __init__(self, block):
        self.port = block.front
        self.block = block

    def pids(self):
        return self.block.relay_pids() + self.block.haproxy.pids()


def ping_block(block, args):
    rows = []
    for connections in [int(c) for c in args.connections.split(",")]:
        for port in (block.direct.port, block.front):
            ping.run_wrk(port, 1, connections, args.threads)
        res = {"direct": [], "front": []}
        for r in range(args.rounds):
            for name, port in (("direct", block.direct.port), ("front", block.front)):
                relays0 = b.cpu_ns(block.relay_pids())
                proxy0 = b.cpu_ns(block.haproxy.pids())
                x = ping.run_wrk(port, args.seconds, connections, args.threads)
                n = max(x["requests"], 1)
                x["relay_us"] = (b.cpu_ns(block.relay_pids()) - relays0) / 1e3 / n
                x["proxy_us"] = (b.cpu_ns(block.haproxy.pids()) - proxy0) / 1e3 / n
                if x["failures"] or x["checked"] < x["requests"]:
                    raise RuntimeError("PING: an answer did not match")
                res[name].append(x)
                print("  round %d %-6s c=%d %9.0f req/s  p50 %6.0f us  p99 %6.0f us  relays "
                      "%5.2f us/req  haproxy %5.2f us/req" % (
                          r + 1, name, connections, x["rps"], x["p50_us"], x["p99_us"],
                          x["relay_us"], x["proxy_us"]), flush=True)
        med = {name: {k: b.median([x[k] for x in rs]) for k in rs[0]} for name, rs in res.items()}
        rows.append((connections, med))
    return rows


def fanout_block(block, relays, args):
    messages = max(10, args.lines // args.users)
    # One game straight at relay 1, then one per relay through the front.
    direct = fanout.Driver("relay", block.direct, args.users, threads=args.threads)
    drivers = []
    try:
        front = FrontPort(block)
        for _ in range(relays):
            drivers.append(fanout.Driver("relay", front, args.users, threads=args.threads))
        res = {"direct": [], "front": []}
        for r in range(args.rounds):
            relays0 = b.cpu_ns(block.relay_pids())
            x = direct.command("burst %d" % messages, "burst")
            direct_relay_ns = (b.cpu_ns(block.relay_pids()) - relays0) / max(x["lines"], 1)
            res["direct"].append({"lps": x["lines_per_s"], "relay_ns": direct_relay_ns,
                                  "proxy_ns": 0.0})
            relays0 = b.cpu_ns(block.relay_pids())
            proxy0 = b.cpu_ns(block.haproxy.pids())
            for d in drivers:
                d.proc.stdin.write("burst %d\n" % messages)
                d.proc.stdin.flush()
            outs = [d.read("burst", 600) for d in drivers]
            lines = sum(o["lines"] for o in outs)
            seconds = max(o["seconds"] for o in outs)
            res["front"].append({"lps": lines / seconds,
                                 "relay_ns": (b.cpu_ns(block.relay_pids()) - relays0) / lines,
                                 "proxy_ns": (b.cpu_ns(block.haproxy.pids()) - proxy0) / lines})
            print("  round %d direct %10.0f lines/s (relay %5.0f ns/line) | front, %d games: "
                  "%10.0f lines/s (relays %5.0f ns/line, haproxy %5.0f ns/line)" % (
                      r + 1, res["direct"][-1]["lps"], direct_relay_ns, relays,
                      res["front"][-1]["lps"], res["front"][-1]["relay_ns"],
                      res["front"][-1]["proxy_ns"]), flush=True)
        return {name: {k: b.median([x[k] for x in rs]) for k in rs[0]} for name, rs in res.items()}
    finally:
        for d in drivers + [direct]:
            d.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--relays", default="1,2,4,8")
    ap.add_argument("--seconds", type=int, default=4)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--connections", default="400")
    ap.add_argument("--threads", type=int, default=3)
    ap.add_argument("--users", type=int, default=200)
    ap.add_argument("--lines", type=int, default=100000, help="lines per game per burst")
    ap.add_argument("--no-fanout", action="store_true")
    args = ap.parse_args()

    print("# CLUSTER: %s; relays on CPUs %s, HAProxy and Redis on %s" % (
        b.machine_facts(), RELAY_CPUS, PROXY_CPUS), flush=True)
    ping_rows, fan_rows = [], []
    for relays in [int(m) for m in args.relays.split(",")]:
        print("M=%d relays" % relays, flush=True)
        block = Block(relays)
        try:
            for connections, med in ping_block(block, args):
                ping_rows.append((relays, connections, med))
            if not args.no_fanout:
                fan_rows.append((relays, fanout_block(block, relays, args)))
        finally:
            block.stop()
    print("# summary (medians); load average at the end %s" % b.load_average())
    for relays, connections, med in ping_rows:
        d, f = med["direct"], med["front"]
        print("PING M=%d c=%d: direct %.0f req/s (%.2f us relay CPU/req) | front %.0f req/s "
              "(%.2f x direct; relays %.2f us/req, haproxy %.2f us/req; p50 %.0f us, p99 %.0f us)"
              % (relays, connections, d["rps"], d["relay_us"], f["rps"], f["rps"] / d["rps"],
                 f["relay_us"], f["proxy_us"], f["p50_us"], f["p99_us"]))
    for relays, med in fan_rows:
        d, f = med["direct"], med["front"]
        print("FAN-OUT M=%d users=%d/game: direct %.0f lines/s (%.0f ns relay CPU/line) | "
              "front %.0f lines/s (%.2f x direct; relays %.0f ns/line, haproxy %.0f ns/line)" % (
                  relays, args.users, d["lps"], d["relay_ns"], f["lps"], f["lps"] / d["lps"],
                  f["relay_ns"], f["proxy_ns"]))


if __name__ == "__main__":
    main()
