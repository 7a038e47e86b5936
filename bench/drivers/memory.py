"""Memory of idle subscribers: the relay with N users of one game holding open user streams
(Interval 0, nothing published after they joined) against nginx with one worker and its pub/sub
module holding N open http-raw-stream subscribers of one channel. Each peer is started fresh
for every turn (A B A B); the figure is the growth of the server's memory from its fresh start
to N idle subscribers, divided by N. Memory is the proportional set size (Pss) summed over the
server's processes (nginx: master and worker, which share the module's memory zone), with the
resident set size (Rss) beside it.

The floor (drivers/floor.cpp) is measured the same way when --peers names it; --interval sets
the Interval of the relay's streams. BASE_RELAY=<program> adds an earlier relay build as the
peer "base", measured in the same turns.

  python3 bench/drivers/memory.py [--users 10000] [--rounds 2] [--settle 3] [--interval 0]
      [--peers relay,nchan,floor]
"""
import argparse
import time

import benchlib as b
from fanout import Driver


def measure(peer, users, settle, threads, interval):
    if peer in ("relay", "base"):
        server = b.start_relay(program=b.BASE_RELAY if peer == "base" else None)
    elif peer == "floor":
        server = b.start_floor()
    else:
        server = b.start_nginx("nchan.conf")
    driver = None
    try:
        time.sleep(0.5)
        base_rss, base_pss = b.memory_kib(server.pids())
        relay = peer in ("relay", "base")
        driver = Driver(peer, server, users, interval if relay else 0, threads=threads,
                        protocol="relay" if relay else None)
        # Idle: whatever the joins left to write has gone out, timers have had their turn.
        time.sleep(settle)
        m = driver.command("memory", "memory")
        rss, pss = b.memory_kib(server.pids())
        if m["closed"]:
            raise RuntimeError("%s: %d streams closed while idle" % (peer, m["closed"]))
        return {
            "setup_s": driver.ready["setup_s"],
            "setup_cpu_s": driver.ready.get("setup_server_cpu_s", 0.0),
            "setup_mb": driver.ready.get("setup_bytes", 0) / 1e6,
            "base_pss": base_pss, "pss": pss, "base_rss": base_rss, "rss": rss,
            "pss_per": (pss - base_pss) * 1024.0 / users,
            "rss_per": (rss - base_rss) * 1024.0 / users,
        }
    finally:
        if driver:
            driver.close()
        server.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--users", type=int, default=10000)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--settle", type=float, default=3.0)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--interval", type=int, default=0)
    ap.add_argument("--peers", default="relay,nchan")
    args = ap.parse_args()
    peers = args.peers.split(",") + (["base"] if b.BASE_RELAY else [])

    print("# MEMORY: " + b.machine_facts(), flush=True)
    res = {peer: [] for peer in peers}
    for r in range(args.rounds):
        for peer in peers:
            x = measure(peer, args.users, args.settle, args.threads, args.interval)
            res[peer].append(x)
            print("round %d %-5s N=%d: Pss %7.1f -> %7.1f MiB (%6.0f B/subscriber), "
                  "Rss %7.1f -> %7.1f MiB (%6.0f B/subscriber), setup %.1f s "
                  "(server CPU %.2f s, %.0f MB delivered), load %s" % (
                      r + 1, peer, args.users, x["base_pss"] / 1024.0, x["pss"] / 1024.0,
                      x["pss_per"], x["base_rss"] / 1024.0, x["rss"] / 1024.0, x["rss_per"],
                      x["setup_s"], x["setup_cpu_s"], x["setup_mb"], b.load_average()),
                  flush=True)
    med = {peer: {k: b.median([x[k] for x in res[peer]]) for k in ("pss_per", "rss_per")}
           for peer in peers}
    print("median N=%d Interval=%d: " % (args.users, args.interval) + " | ".join(
        "%s %.0f B Pss (%.0f B Rss) per idle subscriber" % (
            peer, med[peer]["pss_per"], med[peer]["rss_per"]) for peer in peers))
    print("# load average at the end %s" % b.load_average())


if __name__ == "__main__":
    main()
