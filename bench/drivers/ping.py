"""PING over keep-alive: wrk against the relay (POST /ping, echoed) and against nginx with one
worker answering the same body, in turns A B A B within one run. Prints requests per second,
latency percentiles and server CPU time per request, medians over the rounds, and the ratio.

  python3 bench/drivers/ping.py [--seconds S] [--rounds R] [--connections 100,1000]
      [--peers relay,nginx,floor] [--syscalls]

BASE_RELAY=<program> adds an earlier relay build as the peer "base" (on BASE_CPU), measured in
the same turns. --syscalls counts each server's system calls per request (perf tracepoints)
during one more round of each.
"""
import argparse
import os
import re
import subprocess

import benchlib as b


def run_wrk(port, seconds, connections, threads):
    out = subprocess.run(
        ["taskset", "-c", b.CLIENT_CPUS, "wrk", "-t%d" % threads, "-c%d" % connections,
         "-d%ds" % seconds, "--timeout", "10s", "-s", os.path.join(b.HERE, "ping.lua"),
         "http://127.0.0.1:%d" % port],
        capture_output=True, text=True, timeout=seconds + 60)
    m = re.search(r"^result (.*)$", out.stdout, re.M)
    if not m:
        raise RuntimeError("wrk printed no result:\n" + out.stdout + out.stderr)
    return {k: float(v) for k, v in (kv.split("=") for kv in m.group(1).split())}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--connections", default="100,1000")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--peers", default="relay,nginx,floor")
    ap.add_argument("--syscalls", action="store_true")
    args = ap.parse_args()

    print("# PING: " + b.machine_facts() + (", base %s on CPU %s" % (b.BASE_RELAY, b.BASE_CPU)
                                             if b.BASE_RELAY else ""))
    wanted = args.peers.split(",") + (["base"] if b.BASE_RELAY else [])
    starts = {"relay": (b.start_relay, b.SERVER_CPU),
              "base": (lambda: b.start_relay(program=b.BASE_RELAY, cpu=b.BASE_CPU), b.BASE_CPU),
              "nginx": (lambda: b.start_nginx("ping.conf"), b.PEER_CPU),
              "floor": (b.start_floor, b.FLOOR_CPU)}
    peers = []
    failed = False
    try:
        for name in wanted:
            peers.append((name, starts[name][0]()))
        for connections in [int(c) for c in args.connections.split(",")]:
            # Warm-up, so that neither peer pays for first connections in the first round.
            for _, server in peers:
                run_wrk(server.port, 1, connections, args.threads)
            results = {name: [] for name, _ in peers}
            cpus = [starts[name][1] for name, _ in peers]
            for r in range(args.rounds):
                # The servers change CPUs from round to round (each on one of its own).
                for i, (_, server) in enumerate(peers):
                    b.pin(server.pids(), cpus[(i + r) % len(cpus)])
                for name, server in peers:
                    before = b.cpu_ns(server.pids())
                    res = run_wrk(server.port, args.seconds, connections, args.threads)
                    res["cpu_us_per_request"] = (b.cpu_ns(server.pids()) - before) / 1e3 / max(
                        res["requests"], 1)
                    results[name].append(res)
                    print("round %d %-5s c=%-5d %9.0f req/s  p50 %6.0f us  p99 %6.0f us  "
                          "cpu %5.2f us/req  checked %d failures %d errors %d" % (
                              r + 1, name, connections, res["rps"], res["p50_us"],
                              res["p99_us"], res["cpu_us_per_request"], res["checked"],
                              res["failures"], res["errors"]), flush=True)
                    if res["failures"] or res["checked"] < res["requests"]:
                        failed = True
            med = {name: {k: b.median([x[k] for x in rs]) for k in rs[0]}
                   for name, rs in results.items()}
            ratios = []
            for other in ("nginx", "floor", "base"):
                if "relay" in med and other in med:
                    ratios.append("relay/%s req/s %.2f CPU/req %.2f" % (
                        other, med["relay"]["rps"] / med[other]["rps"],
                        med["relay"]["cpu_us_per_request"] / med[other]["cpu_us_per_request"]))
            print("median c=%d: " % connections + " | ".join(
                "%s %.0f req/s (p50 %.0f us, p99 %.0f us, %.2f us CPU/req)" % (
                    name, m["rps"], m["p50_us"], m["p99_us"], m["cpu_us_per_request"])
                for name, m in med.items()) + " | " + " | ".join(ratios) +
                " | load %s" % b.load_average(), flush=True)
            if args.syscalls:
                for name, server in peers:
                    count = b.SyscallCount(server.pids())
                    res = run_wrk(server.port, args.seconds, connections, args.threads)
                    calls = count.stop()
                    print("system calls per request c=%d %-5s " % (connections, name) + ", ".join(
                        "%s %.3f" % (call, n / max(res["requests"], 1))
                        for call, n in sorted(calls.items()) if n) + " | load %s" %
                        b.load_average(), flush=True)
    finally:
        for _, server in peers:
            server.stop()
    if failed:
        print("FAILED: an answer did not match")
        raise SystemExit(1)


if __name__ == "__main__":
    main()
