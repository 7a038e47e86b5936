"""Fan-out: one publisher, N subscribers holding open streams. Ours: the relay with N users of
one game on user streams (Interval 0 and 100), the driver posting change lines with POST /data
as the game server would. Peer: nginx with one worker and its pub/sub module, N subscribers of
one channel on http-raw-stream. Both peers are set up side by side and measured in turns
(A B A B) within one run; every subscriber must receive every line once and in order.

Per N and Interval it prints medians over the rounds of: lines delivered per second in a burst
(each publish waits for its answer, the burst ends at the last receipt), server CPU time per
delivered line, and publish-to-last-receipt latency of single messages; and the ratios.

  python3 bench/drivers/fanout.py [--users 100,1000,10000] [--intervals 0,100] [--rounds 3]
"""
import argparse
import subprocess
import threading
import time

import benchlib as b


class Driver:
    """bench/drivers/subscribers as a child process that answers one line per command."""

    def __init__(self, peer, server, users, interval=0, threads=4, timeout=600):
        self.peer = peer
        args = ["taskset", "-c", b.CLIENT_CPUS, b.SUBSCRIBERS, "--peer", peer, "--port",
                str(server.port), "--users", str(users), "--interval", str(interval),
                "--threads", str(threads), "--pids", ",".join(map(str, server.pids()))]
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


def measure(users, interval, messages, args, ours, nchan):
    peers = [("relay", ours), ("nchan", nchan)]
    res = {name: {"burst": [], "latency": []} for name, _ in peers}
    for r in range(args.rounds):
        for name, d in peers:
            x = d.command("burst %d" % messages, "burst")
            res[name]["burst"].append(x)
            print("  Interval=%d round %d %-5s burst %5d x %5d: %10.0f lines/s  %7.0f ns CPU/line"
                  % (interval, r + 1, name, messages, users, x["lines_per_s"],
                     x["cpu_ns_per_line"]), flush=True)
        for name, d in peers:
            x = d.command("latency %d" % args.latency, "latency")
            res[name]["latency"].append(x)
            print("  Interval=%d round %d %-5s latency p50 %8.3f ms  p99 %8.3f ms" % (
                interval, r + 1, name, x["p50_ms"], x["p99_ms"]), flush=True)
    med = {}
    for name in res:
        bs, ls = res[name]["burst"], res[name]["latency"]
        med[name] = {
            "lps": b.median([x["lines_per_s"] for x in bs]),
            "cpu": b.median([x["cpu_ns_per_line"] for x in bs]),
            "p50": b.median([x["p50_ms"] for x in ls]),
            "p99": b.median([x["p99_ms"] for x in ls]),
        }
    rl, nc = med["relay"], med["nchan"]
    row = ("N=%-5d Interval=%-3d relay %10.0f lines/s %6.0f ns CPU/line "
           "p50 %8.3f ms p99 %8.3f ms | nchan %10.0f lines/s %6.0f ns CPU/line "
           "p50 %8.3f ms p99 %8.3f ms | ratio lines/s %.2f" % (
               users, interval, rl["lps"], rl["cpu"], rl["p50"], rl["p99"],
               nc["lps"], nc["cpu"], nc["p50"], nc["p99"], rl["lps"] / nc["lps"]))
    print("median " + row, flush=True)
    return row


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--users", default="100,1000,10000")
    ap.add_argument("--intervals", default="0,100")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--lines", type=int, default=200000,
                    help="lines delivered per burst (messages = lines / N)")
    ap.add_argument("--latency", type=int, default=20, help="single messages per round")
    ap.add_argument("--threads", type=int, default=4, help="driver threads per peer")
    args = ap.parse_args()

    print("# FAN-OUT: " + b.machine_facts(), flush=True)
    summary = []
    for users in [int(n) for n in args.users.split(",")]:
        messages = max(10, min(5000, args.lines // users))
        nginx = b.start_nginx("nchan.conf")
        nchan = None
        try:
            nchan = Driver("nchan", nginx, users, threads=args.threads)
            print("N=%d nchan ready: setup %.2f s" % (users, nchan.ready["setup_s"]), flush=True)
            intervals = [int(i) for i in args.intervals.split(",")]
            relay = b.start_relay()
            ours = None
            try:
                # One game for every Interval: its users open their streams anew with the next
                # one, which carries on with what comes after (nothing is sent again).
                ours = Driver("relay", relay, users, intervals[0], threads=args.threads)
                print("N=%d relay ready: %d users joined in %.2f s (relay CPU %.2f s, %.0f MB "
                      "of game state and joins delivered)" % (
                          users, users, ours.ready["setup_s"], ours.ready["setup_server_cpu_s"],
                          ours.ready["setup_bytes"] / 1e6), flush=True)
                for k, interval in enumerate(intervals):
                    if k > 0:
                        ours.command("interval %d" % interval, "interval")
                    summary.append(measure(users, interval, messages, args, ours, nchan))
            finally:
                if ours:
                    ours.close()
                relay.stop()
        finally:
            if nchan:
                nchan.close()
            nginx.stop()
    print("# summary (medians); load average at the end %s" % b.load_average())
    for row in summary:
        print(row)


if __name__ == "__main__":
    main()
