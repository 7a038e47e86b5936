#!/usr/bin/env python3
"""scripts/cluster.sh 2 with the programs already built (VINTOR_BIN), started on a
pseudo-terminal of its own as a user's shell would start it: it prints the one address to use,
the example games are listed through that address, and Ctrl-C stops
everything it started (the game servers first, which remove their games), with status 0."""

import glob
import os
import pty
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import vintor_process as vp  # noqa: E402
from gameserver_games_test import RelayClient  # noqa: E402
from run_script_test import CTRL_C, TIMEOUT, children, running, take_terminal  # noqa: E402

SCRIPT = os.path.join(HERE, "..", "..", "scripts", "cluster.sh")
# The script starts a game server for each example game.
GAMES = sorted(os.path.basename(f)[:-len(".VintorSkript")]
               for f in glob.glob(os.path.join(HERE, "..", "..", "examples", "*.VintorSkript")))
HAVE_PARTS = (shutil.which("redis-server") and
              (shutil.which("haproxy") or os.access("/usr/sbin/haproxy", os.X_OK)))


def free_ports(count):
    """A port whose next count - 1 ports are free as well."""
    while True:
        base = vp.free_port()
        try:
            for p in range(base, base + count):
                with socket.socket() as s:
                    s.bind(("127.0.0.1", p))
            return base
        except OSError:
            continue


def descendants(pid):
    out = []
    for child in children(pid):
        out += [child] + descendants(child)
    return out


@unittest.skipUnless(HAVE_PARTS, "haproxy or redis-server is not installed "
                     "(scripts/deps.sh --test installs both)")
class ClusterScript(unittest.TestCase):
    def test_starts_everything_prints_the_address_and_ctrl_c_stops_it(self):
        folder = tempfile.mkdtemp(prefix="vintor-cluster-run-")
        self.addCleanup(shutil.rmtree, folder, True)
        front = free_ports(3)
        env = dict(os.environ, VINTOR_BIN=vp.BIN, VINTOR_PORT=str(front),
                   VINTOR_REDIS_PORT=str(vp.free_port()),
                   VINTOR_RUN_DIR=os.path.join(folder, "run"),
                   XDG_CONFIG_HOME=os.path.join(folder, "config"))
        env.pop("DISPLAY", None)
        master, slave = pty.openpty()
        proc = subprocess.Popen(["bash", SCRIPT, "2"], stdin=slave, stdout=slave, stderr=slave,
                                env=env, start_new_session=True, preexec_fn=take_terminal)
        os.close(slave)
        started = set()

        def cleanup():
            for pid in list(started) + [proc.pid]:
                if running(pid):
                    os.kill(pid, signal.SIGKILL)
            if proc.poll() is None:
                proc.wait()
            os.close(master)
        self.addCleanup(cleanup)
        shown = [b""]

        def read_until(predicate, what):
            deadline = time.monotonic() + TIMEOUT
            while not predicate():
                if time.monotonic() > deadline:
                    raise AssertionError("no %s; the terminal shows %r" % (what, shown[0]))
                if select.select([master], [], [], 0.1)[0]:
                    try:
                        data = os.read(master, 4096)
                    except OSError:
                        data = b""
                    if not data:
                        raise AssertionError("the terminal closed: %r" % shown[0])
                    shown[0] += data
                started.update(descendants(proc.pid))

        address = b"The one address to use: 127.0.0.1:%d" % front
        read_until(lambda: address in shown[0], "address")
        read_until(lambda: shown[0].count(b"game created") == len(GAMES), "every game created")
        client = RelayClient(front)
        vp.wait_for(lambda: sorted(n for _, _, n in client.games()) == GAMES,
                    TIMEOUT, "every example game in the list through the front")
        started.update(descendants(proc.pid))
        names = set()
        relay_cpus = []
        for pid in started:
            try:
                with open("/proc/%d/comm" % pid) as f:
                    name = f.read().strip()
                with open("/proc/%d/status" % pid) as f:
                    cpus = re.search(r"^Cpus_allowed_list:\s*(\S+)", f.read(), re.M).group(1)
            except OSError:
                continue
            names.add(name)
            if name == "Vintor_RelaySer":
                relay_cpus.append(cpus)
        for part in ("redis-server", "haproxy", "Vintor_RelaySer", "Vintor_GameServ"):
            self.assertIn(part, names)
        # Each relay on a CPU of its own.
        self.assertEqual(len(relay_cpus), 2)
        for cpus in relay_cpus:
            self.assertRegex(cpus, r"^\d+$")
        if (os.cpu_count() or 1) > 2:
            self.assertNotEqual(relay_cpus[0], relay_cpus[1])

        os.write(master, CTRL_C)
        read_until(lambda: shown[0].count(b"game removed from relayserver") == len(GAMES),
                   "every game removed")
        self.assertEqual(proc.wait(timeout=TIMEOUT), 0)
        vp.wait_for(lambda: not any(running(p) for p in started), TIMEOUT,
                    "every process of the script to end")
        self.assertNotRegex(shown[0].decode("latin-1"), re.compile(r"syntax error|line \d+:"))


if __name__ == "__main__":
    unittest.main()
