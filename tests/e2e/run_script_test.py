#!/usr/bin/env python3
"""scripts/run.sh, the main command, with the programs already built (VINTOR_BIN), started on a
pseudo-terminal of its own as a user's shell would start it: Ctrl-C typed there (the terminal
signals its whole foreground process group), SIGTERM from a supervisor, Ctrl-C twice, and the
terminal closing. Each time the script ends with status 0 and nothing it started stays; one
Ctrl-C or SIGTERM stops the game server first, which removes its game from the relay, then the
relay, without an error line or a word from the shell."""

import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import fcntl
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vintor_process as vp  # noqa: E402

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "run.sh")
TIMEOUT = 20.0  # bound of every wait; the stop itself takes a fraction of a second
CTRL_C = b"\x03"


def take_terminal():
    """In the child, after setsid: the pseudo-terminal on standard input becomes its terminal,
    and Ctrl-C does what it does to a command a user's shell starts (a test run in the background
    inherits it ignored, and a shell script cannot trap a signal ignored from its start)."""
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.signal(signal.SIGQUIT, signal.SIG_DFL)


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except (FileNotFoundError, ProcessLookupError):
        return []


def program(pid):
    """True when the process runs one of the two programs."""
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().startswith("Vintor_")
    except (FileNotFoundError, ProcessLookupError):
        return False


def running(pid):
    """True while the process exists and is not a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


class MainCommand:
    def __init__(self, test):
        self.test = test
        self.dir = tempfile.mkdtemp(prefix="vintor-run-")
        test.addCleanup(shutil.rmtree, self.dir, True)
        self.port = vp.free_port()
        env = dict(os.environ, VINTOR_BIN=vp.BIN, VINTOR_PORT=str(self.port),
                   VINTOR_RUN_DIR=os.path.join(self.dir, "run"),
                   XDG_CONFIG_HOME=os.path.join(self.dir, "config"))
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        self.master, slave = pty.openpty()
        self.proc = subprocess.Popen(["bash", SCRIPT], stdin=slave, stdout=slave, stderr=slave,
                                     env=env, start_new_session=True, preexec_fn=take_terminal)
        os.close(slave)
        test.addCleanup(self.cleanup)
        self.output = b""
        self.open = True
        self.started = []  # every process the script started, its programs among them

    def cleanup(self):
        for pid in self.started + [self.proc.pid]:
            if running(pid):
                os.kill(pid, signal.SIGKILL)
        if self.proc.poll() is None:
            self.proc.wait()
        if self.open:
            os.close(self.master)

    def read(self, wait):
        """Takes what the terminal shows within `wait` seconds; False once nobody holds it."""
        if not self.open:
            return False
        ready = select.select([self.master], [], [], wait)[0]
        if not ready:
            return True
        try:
            data = os.read(self.master, 4096)
        except OSError:  # EIO: every process that had the terminal has ended
            data = b""
        if not data:
            return False
        self.output += data
        return True

    def wait_for(self, text):
        deadline = time.monotonic() + TIMEOUT
        while text not in self.output:
            if time.monotonic() > deadline or not self.read(0.1):
                raise AssertionError("no %r; the terminal shows %r" % (text, self.output))
            self.started = sorted(set(self.started) | set(children(self.proc.pid)))

    def wait_until_running(self):
        self.wait_for(b'has created game "chatroom" (Index=1)')
        self.wait_for(b"chat room is open")
        self.started = sorted(set(self.started) | set(children(self.proc.pid)))
        self.test.assertGreaterEqual(len(self.started), 2, "the relay and the game server")

    def wait_end(self, read_to_the_end=True):
        """The script's status once it and everything it started have ended."""
        deadline = time.monotonic() + TIMEOUT
        while read_to_the_end and self.read(0.1):
            if time.monotonic() > deadline:
                raise AssertionError("the terminal is still held: %r" % self.output)
        status = self.proc.wait(timeout=TIMEOUT)
        vp.wait_for(lambda: not any(running(p) for p in self.started), TIMEOUT,
                    "every process of the script to end")
        return status


def lines_after(output, offset):
    """The lines the terminal showed from offset on, without the echoed ^C."""
    return [l for l in re.split(rb"\r?\n", output[offset:].replace(b"^C", b"")) if l.strip()]


class StoppingTheMainCommand(unittest.TestCase):
    def assert_orderly_stop(self, run, offset):
        after = lines_after(run.output, offset)
        for line in (b"[game]  stop game", b"[relay] 127.0.0.1 has removed game (Index=1)",
                     b"[game]  game removed from relayserver"):
            self.assertIn(line, after, run.output)
        # The relay heard the removal, so it still listened (the two programs' lines reach the
        # terminal through two pipes, in no fixed order between them); nothing else was said.
        for line in after:
            self.assertTrue(line.startswith((b"[game]  ", b"[relay] ")), line)
            self.assertNotIn(b"Server cancelled", line)
            self.assertNotIn(b"Connection refused", line)

    def test_one_ctrl_c_or_sigterm_stops_the_game_then_the_relay(self):
        for how in ("ctrl-c", "sigterm"):
            with self.subTest(how=how):
                run = MainCommand(self)
                run.wait_until_running()
                offset = len(run.output)
                began = time.monotonic()
                if how == "ctrl-c":
                    os.write(run.master, CTRL_C)
                else:
                    run.proc.send_signal(signal.SIGTERM)
                status = run.wait_end()
                print("%s: stopped in %.2f s" % (how, time.monotonic() - began), file=sys.stderr)
                self.assertEqual(status, 0, run.output)
                self.assert_orderly_stop(run, offset)

    def test_ctrl_c_twice_ends_both_at_once(self):
        run = MainCommand(self)
        run.wait_until_running()
        os.write(run.master, CTRL_C + CTRL_C)
        self.assertEqual(run.wait_end(), 0, run.output)
        self.assertNotIn(b"pop_var_context", run.output)

    def test_ctrl_c_as_soon_as_a_program_starts_ends_everything(self):
        run = MainCommand(self)
        # The moment the script has started its first program, before it said anything.
        deadline = time.monotonic() + TIMEOUT
        started = False
        while not started and time.monotonic() < deadline:
            run.started = children(run.proc.pid)
            started = any(program(p) for p in run.started)
        os.write(run.master, CTRL_C)
        self.assertTrue(started, "no program was started")
        self.assertEqual(run.wait_end(), 0, run.output)

    def test_the_terminal_closing_stops_everything(self):
        run = MainCommand(self)
        run.wait_until_running()
        os.close(run.master)  # the terminal hangs up: SIGHUP to the script
        run.open = False
        self.assertEqual(run.wait_end(read_to_the_end=False), 0)


if __name__ == "__main__":
    unittest.main()
