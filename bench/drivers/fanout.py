"""Fan-out: one publisher, N subscribers holding open streams. Ours: the relay with N users of
one game on user streams (Interval 0 and 100), the driver posting change lines with POST /data
as the game server would. Peer: nginx with one worker and its pub/sub module, N subscribers of
one channel on http-raw-stream. Both peers are set up side by side and measured in turns
(A B A B) within one run; every subscriber must receive every line once and in order.

A third peer is the floor (drivers/floor.cpp): one thread, one send per stream and message;
"flooru" is the same with the sends of one message submitted together (io_uring).

Per N and Interval it prints medians over the rounds of: lines delivered per second and server
CPU time per delivered line in two modes, burst (posts back to back, each waiting for its
answer, the burst ends at the last receipt: the relay merges what arrives while it writes) and
steady (each post once every subscriber holds the one before: nothing to merge); the
publish-to-last-receipt latency of single messages; and the ratios of the relay to each peer.

  python3 bench/drivers/fanout.py [--users 100,1000,10000] [--intervals 0,100] [--rounds 3]
      [--peers relay,nchan,floor] [--modes burst,steady]
"""
import argparse
import subprocess
import threading
import time

import benchlib as b


class Driver:
    """bench/drivers/subscribers as a child process that answers one line per command."""

    def __init__(self, peer, server, users, interval=0, threads=4, timeout=600, games=1,
                 protocol=None):
        self.peer = peer
        self.server = server
        args = ["taskset", "-c", b.CLIENT_CPUS, b.SUBSCRIBERS, "--peer", protocol or peer, "--port",
                str(server.port), "--users", str(users), "--interval", str(interval),
                "--threads", str(threads), "--games", str(games),
                "--pids", ",".join(map(str, server.pids()))]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, bufsize=1)
        self.ready = self.read("ready", timeout)

    def read(self, word, timeout):
        # A reader thread bounds the wait: a driver that hangs must not hang the run.
        box = []
        t = threading.Thread(target=lambda: box.append(self.proc.stdout.readline()))
        t.daemon = True
        t.start()
        t.join(timeout)
        if not box or not box[0]:
            self.proc.kill()
            raise RuntimeError("%s driver gave no '%s' line (status %s)" % (
                self.peer, word, self.proc.poll()))
        line = box[0].strip()
        fields = line.split()
        if fields[0] != word:
            raise RuntimeError("%s driver: %s" % (self.peer, line))
        out = {}
        for kv in fields[1:]:
            k, _, v = kv.partition("=")
            try:
                out[k] = float(v)
            except ValueError:
                out[k] = v
        if out.get("errors", 0):
            detail = self.proc.stdout.readline().strip()
            raise RuntimeError("%s driver counted errors: %s | %s" % (self.peer, line, detail))
        return out

    def command(self, text, word, timeout=600):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        return self.read(word, timeout)

    def close(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            self.proc.wait(30)
        except Exception:
            self.proc.kill()
            self.proc.wait()


MODES = {
    # Large posts: --bulk-lines lines in one post (one message on the pub/sub peers), each post
    # once every subscriber holds the one before.
    "bulk": "bulk",
    # Posts back to back, each waiting for its answer: whatever arrives while a server is still
    # writing the previous post may go out with it (the relay merges them, the others do not).
    "burst": "burst",
    # Post k+1 only once every subscriber holds post k: nothing to merge, one message at a time.
    "steady": "steady",
}


def measure(users, interval, counts, args, peers):
    res = {name: {mode: [] for mode in args.modes} for name, _ in peers}
    res.update({name: dict(res[name], latency=[]) for name in res})
    cpus = {"relay": b.SERVER_CPU, "nchan": b.PEER_CPU, "floor": b.FLOOR_CPU,
            "flooru": b.FLOORU_CPU, "base": b.BASE_CPU}
    cpu_list = [cpus[name] for name, _ in peers]
    for r in range(args.rounds):
        if args.rotate:
            # The servers change CPUs from round to round (each still on one of its own): on a
            # shared machine one CPU can be much slower than another for minutes.
            for i, (name, d) in enumerate(peers):
                b.pin(d.server.pids(), cpu_list[(i + r) % len(cpu_list)])
        for mode in args.modes:
            for name, d in peers:
                extra = " %d" % args.bulk_lines if mode == "bulk" else ""
                x = d.command("%s %d%s" % (MODES[mode], counts[mode], extra), MODES[mode])
                res[name][mode].append(x)
                print("  Interval=%d round %d %-5s %-6s %5d x %5d: %10.0f lines/s  %7.1f ns "
                      "CPU/line  load %s" % (interval, r + 1, name, mode, counts[mode], users,
                                             x["lines_per_s"], x["cpu_ns_per_line"],
                                             b.load_average()), flush=True)
        if args.syscalls and r == 0:
            # One more steady run per peer with its system calls counted.
            for name, d in peers:
                counter = b.SyscallCount(d.server.pids())
                x = d.command("steady %d" % counts["steady"], "steady")
                calls = counter.stop()
                per = {k: v / counts["steady"] for k, v in calls.items() if v}
                res[name]["calls"] = per
                print("  Interval=%d %-5s system calls per message (steady, %d x %d): %s" % (
                    interval, name, counts["steady"], users,
                    " ".join("%s=%.1f" % kv for kv in sorted(per.items()))), flush=True)
        if args.idle and r == 0:
            for name, d in peers:
                counter = b.SyscallCount(d.server.pids()) if args.syscalls else None
                x = d.command("idle %g" % args.idle, "idle")
                calls = counter.stop() if counter else {}
                res[name]["idle"] = x["core_percent"]
                print("  Interval=%d %-5s idle %d streams for %.1f s: %.3f %% of a core %s" % (
                    interval, name, users, x["seconds"], x["core_percent"],
                    " ".join("%s=%d" % kv for kv in sorted(calls.items()) if kv[1])), flush=True)
        for name, d in peers:
            x = d.command("latency %d" % args.latency, "latency")
            res[name]["latency"].append(x)
            print("  Interval=%d round %d %-5s latency p50 %8.3f ms  p99 %8.3f ms" % (
                interval, r + 1, name, x["p50_ms"], x["p99_ms"]), flush=True)
    med = {}
    for name in res:
        med[name] = {}
        for mode in args.modes:
            med[name][mode] = {
                "lps": b.median([x["lines_per_s"] for x in res[name][mode]]),
                "cpu": b.median([x["cpu_ns_per_line"] for x in res[name][mode]]),
            }
        ls = res[name]["latency"]
        med[name]["p50"] = b.median([x["p50_ms"] for x in ls])
        med[name]["p99"] = b.median([x["p99_ms"] for x in ls])
    rows = []
    names = [name for name, _ in peers]
    for mode in args.modes:
        parts = ["N=%-5d games=%d Interval=%-3d %-6s" % (users, args.games, interval, mode)]
        for name in names:
            m = med[name][mode]
            parts.append("%s %10.0f lines/s %6.1f ns CPU/line" % (name, m["lps"], m["cpu"]))
        if "relay" in med:
            for name in names:
                if name != "relay":
                    parts.append("relay/%s lines/s %.2f CPU/line %.2f" % (
                        name, med["relay"][mode]["lps"] / med[name][mode]["lps"],
                        med["relay"][mode]["cpu"] / med[name][mode]["cpu"]))
        rows.append(" | ".join(parts))
    if args.syscalls:
        rows.append("N=%-5d Interval=%-3d calls/message " % (users, interval) + " | ".join(
            "%s %s" % (name, " ".join("%s=%.1f" % kv for kv in sorted(res[name]["calls"].items())))
            for name in names))
    if args.idle:
        rows.append("N=%-5d Interval=%-3d idle " % (users, interval) + " | ".join(
            "%s %.3f %% of a core" % (name, res[name]["idle"]) for name in names))
    rows.append("N=%-5d Interval=%-3d latency " % (users, interval) + " | ".join(
        "%s p50 %.3f ms p99 %.3f ms" % (name, med[name]["p50"], med[name]["p99"])
        for name in names))
    for row in rows:
        print("median " + row, flush=True)
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--users", default="100,1000,10000")
    ap.add_argument("--intervals", default="0,100")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--lines", type=int, default=200000,
                    help="lines delivered per burst (messages = lines / N)")
    ap.add_argument("--steady-lines", type=int, default=100000,
                    help="lines delivered per steady run (messages = lines / N)")
    ap.add_argument("--latency", type=int, default=20, help="single messages per round")
    ap.add_argument("--threads", type=int, default=4, help="driver threads per peer")
    ap.add_argument("--peers", default="relay,nchan,floor")
    ap.add_argument("--games", type=int, default=1,
                    help="games (channels) the users are spread over; a message is one post to "
                         "each")
    ap.add_argument("--modes", default="burst,steady")
    ap.add_argument("--bulk-lines", type=int, default=5000, help="lines per post in bulk mode")
    ap.add_argument("--bulk-posts", type=int, default=10, help="posts per bulk run")
    ap.add_argument("--idle", type=float, default=0,
                    help="seconds of idle streams measured once per Interval (0: none)")
    ap.add_argument("--rotate", type=int, default=1,
                    help="1: the servers' CPUs rotate among them from round to round")
    ap.add_argument("--syscalls", action="store_true",
                    help="count the servers' system calls per message in one more steady run")
    args = ap.parse_args()
    args.modes = args.modes.split(",")
    wanted = args.peers.split(",")

    print("# FAN-OUT: " + b.machine_facts(), flush=True)
    summary = []
    for users in [int(n) for n in args.users.split(",")]:
        counts = {"bulk": args.bulk_posts,
                  "burst": max(10, min(5000, args.lines // users)),
                  "steady": max(10, min(5000, args.steady_lines // users))}
        servers, others = [], []
        try:
            # The peers without user streams are set up once for every Interval.
            for name in ("nchan", "floor", "flooru"):
                if name not in wanted:
                    continue
                server = (b.start_nginx("nchan.conf") if name == "nchan" else
                          b.start_floor(uring=name == "flooru"))
                servers.append(server)
                d = Driver(name, server, users, threads=args.threads, games=args.games,
                           protocol="floor" if name == "flooru" else None)
                others.append((name, d))
                print("N=%d %s ready: setup %.2f s" % (users, name, d.ready["setup_s"]),
                      flush=True)
            intervals = [int(i) for i in args.intervals.split(",")]
            if "relay" not in wanted:
                summary += measure(users, 0, counts, args, others)
                continue
            relays = [("relay", None, b.SERVER_CPU)]
            if b.BASE_RELAY:
                relays.append(("base", b.BASE_RELAY, b.BASE_CPU))
            started, ours = [], []
            try:
                # One game for every Interval: its users open their streams anew with the next
                # one, which carries on with what comes after (nothing is sent again).
                for name, program, cpu in relays:
                    relay = b.start_relay(program=program, cpu=cpu)
                    started.append(relay)
                    d = Driver(name, relay, users, intervals[0], threads=args.threads,
                               games=args.games, protocol="relay")
                    ours.append((name, d))
                    print("N=%d %s ready: %d users joined in %.2f s (relay CPU %.2f s, %.0f MB "
                          "of game state and joins delivered)" % (
                              users, name, users, d.ready["setup_s"],
                              d.ready["setup_server_cpu_s"], d.ready["setup_bytes"] / 1e6),
                          flush=True)
                for k, interval in enumerate(intervals):
                    if k > 0:
                        for _, d in ours:
                            d.command("interval %d" % interval, "interval")
                    summary += measure(users, interval, counts, args, ours + others)
            finally:
                for _, d in ours:
                    d.close()
                for relay in started:
                    relay.stop()
        finally:
            for _, d in others:
                d.close()
            for server in servers:
                server.stop()
    print("# summary (medians); load average at the end %s" % b.load_average())
    for row in summary:
        print(row)


if __name__ == "__main__":
    main()
