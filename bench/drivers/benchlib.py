"""Helpers shared by the benchmark drivers: starting the relay and nginx pinned to a CPU in
temporary folders, reading their CPU time and memory from /proc, and small statistics.

Environment:
  BUILD        build folder holding bin/Vintor_RelayServer and drivers/subscribers
  SERVER_CPU   the CPU the relay is pinned to (default 2)
  PEER_CPU     the CPU nginx is pinned to (default 3): each server has a CPU of its own, so
               that one's idle work (the relay's flush timers) never takes the other's time
  FLOOR_CPU    the CPU the floor server (drivers/floor.cpp) is pinned to (default 8)
  FLOORU_CPU   the CPU of the floor with batched submission, peer "flooru" (default 6)
  BASE_RELAY   an earlier relay program, measured as the peer "base" beside the relay of BUILD
  BASE_CPU     the CPU it is pinned to (default 7)
  CLIENT_CPUS  the CPUs of the load generators (default 4-7)
"""
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BENCH = os.path.dirname(HERE)
ROOT = os.path.dirname(BENCH)
BUILD = os.path.abspath(os.environ.get("BUILD", os.path.join(ROOT, "build-release")))
SERVER_CPU = os.environ.get("SERVER_CPU", "2")
PEER_CPU = os.environ.get("PEER_CPU", "3")
FLOOR_CPU = os.environ.get("FLOOR_CPU", "8")
FLOORU_CPU = os.environ.get("FLOORU_CPU", "6")
CLIENT_CPUS = os.environ.get("CLIENT_CPUS", "4-7")
RELAY = os.path.join(BUILD, "bin", "Vintor_RelayServer")
SUBSCRIBERS = os.path.join(BUILD, "drivers", "subscribers")
FLOOR = os.path.join(BUILD, "drivers", "floor")
FLOOR_URING = os.path.join(BUILD, "drivers", "floor-uring")
BASE_RELAY = os.environ.get("BASE_RELAY", "")
BASE_CPU = os.environ.get("BASE_CPU", "7")
NCHAN_MODULE = "/usr/lib/nginx/modules/ngx_nchan_module.so"


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port, proc, seconds=20):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("server ended at start (status %s)" % proc.returncode)
        try:
            socket.create_connection(("127.0.0.1", port), 0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("server did not listen on port %d" % port)


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def cpu_ns(pids):
    """CPU time of every thread of the processes, in nanoseconds."""
    total = 0
    for pid in pids:
        try:
            for task in os.listdir("/proc/%d/task" % pid):
                with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                    total += int(f.read().split()[0])
        except OSError:
            pass
    return total


def memory_kib(pids):
    """(Rss, Pss) in KiB, summed over the processes."""
    rss = pss = 0
    for pid in pids:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                key, _, rest = line.partition(":")
                if key == "Rss":
                    rss += int(rest.split()[0])
                elif key == "Pss":
                    pss += int(rest.split()[0])
    return rss, pss


class Server:
    """A server process in a temporary folder, pinned to one CPU."""

    def __init__(self, name, args, port, cwd, cpu, env=None):
        self.name = name
        self.port = port
        self.folder = cwd
        self.out = open(os.path.join(cwd, name + ".out"), "wb")
        self.proc = subprocess.Popen(["taskset", "-c", cpu] + args, cwd=cwd, env=env,
                                     stdout=self.out, stderr=subprocess.STDOUT)
        wait_port(port, self.proc)

    def pids(self):
        """The process and its children (nginx: master and worker)."""
        return [self.proc.pid] + children(self.proc.pid)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()
        shutil.rmtree(self.folder, ignore_errors=True)


def start_relay(settings=None, folder=None, port=None, program=None, cpu=None):
    """The relay program with its console front-end; its log lines (one per request) go to a
    file in its folder. settings: more data.* files of its program folder (name without
    "data." -> value); folder and port: start again where an earlier one ran; program: another
    relay program (an earlier build to compare with); cpu: another CPU than SERVER_CPU."""
    program = program or RELAY
    if not os.access(program, os.X_OK):
        raise RuntimeError("no relay program at %s" % program)
    folder = folder or tempfile.mkdtemp(prefix="vintor-bench-relay-")
    home = os.path.join(folder, "home")
    os.makedirs(home, exist_ok=True)
    port = port or free_port()
    with open(os.path.join(home, "data.serverport"), "w") as f:
        f.write("%d\r\n" % port)
    for key, value in (settings or {}).items():
        with open(os.path.join(home, "data." + key), "w") as f:
            f.write("%s\r\n" % value)
    env = dict(os.environ, VINTOR_HOME=home, XDG_CONFIG_HOME=os.path.join(folder, "config"))
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    return Server("relay", [program, "-CONSOLE", "-STARTSERVER"], port, folder, cpu or SERVER_CPU,
                  env)


def start_nginx(conf_name):
    """nginx in the foreground with one worker, from a config under bench/nginx/."""
    folder = tempfile.mkdtemp(prefix="vintor-bench-nginx-")
    os.mkdir(os.path.join(folder, "tmp"))
    port = free_port()
    with open(os.path.join(BENCH, "nginx", conf_name)) as f:
        conf = f.read().replace("@PORT@", str(port)).replace("@NCHAN@", NCHAN_MODULE)
    with open(os.path.join(folder, conf_name), "w") as f:
        f.write(conf)
    server = Server("nginx", ["nginx", "-p", folder, "-c", conf_name, "-g", "daemon off;"],
                    port, folder, PEER_CPU)
    deadline = time.time() + 5
    while len(server.pids()) < 2 and time.time() < deadline:
        time.sleep(0.05)
    return server


def start_floor(uring=False):
    """The floor server: one thread, one send per stream and line, an echo for PING. uring:
    the sends of one publication submitted together (io_uring)."""
    folder = tempfile.mkdtemp(prefix="vintor-bench-floor-")
    port = free_port()
    if uring:
        return Server("flooru", [FLOOR_URING, "--port", str(port), "--uring"], port, folder,
                      FLOORU_CPU)
    return Server("floor", [FLOOR, "--port", str(port)], port, folder, FLOOR_CPU)


SYSCALLS = ("epoll_wait", "epoll_pwait", "sendto", "writev", "write", "recvfrom", "read",
            "timerfd_settime", "poll", "io_uring_enter")


class SyscallCount:
    """System calls of the server processes while it runs, counted by perf's tracepoints
    (perf stat attached to the processes; nothing is slowed down the way strace would)."""

    def __init__(self, pids):
        events = ",".join("syscalls:sys_enter_" + c for c in SYSCALLS)
        self.proc = subprocess.Popen(
            ["perf", "stat", "-x", ",", "-e", events, "-p", ",".join(map(str, pids))],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        time.sleep(0.3)  # perf attaches before the measured work begins

    def stop(self):
        """Counts by system call name."""
        self.proc.send_signal(signal.SIGINT)
        _, err = self.proc.communicate(timeout=30)
        counts = {}
        for line in err.splitlines():
            fields = line.split(",")
            if len(fields) > 2 and fields[2].startswith("syscalls:sys_enter_"):
                try:
                    counts[fields[2][len("syscalls:sys_enter_"):]] = int(fields[0])
                except ValueError:
                    pass
        return counts


def pin(pids, cpu):
    """Moves every thread of the processes to the CPU."""
    for pid in pids:
        subprocess.run(["taskset", "-a", "-p", "-c", cpu, str(pid)], stdout=subprocess.DEVNULL,
                       check=False)


def median(values):
    return statistics.median(values) if values else float("nan")


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def machine_facts():
    load = load_average()
    model = ""
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return ("nproc %d (%s), load average %s, relay on CPU %s, nginx on CPU %s, floor on CPU %s, "
            "floor with io_uring on CPU %s, clients on CPUs %s" % (
                os.cpu_count(), model, load, SERVER_CPU, PEER_CPU, FLOOR_CPU, FLOORU_CPU,
                CLIENT_CPUS))
