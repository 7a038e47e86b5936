#!/usr/bin/env python3
"""The operator's settings on the built programs: the relay's listen address (data.listenaddress)
and the times in front of console lines (data.consoletimestamps) and log.txt lines
(data.logfiletimestamps). Without them every line and the listening stay as they always were."""

import datetime
import os
import re
import shutil
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vintor_process as vp  # noqa: E402

TIMEOUT = 20.0
EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")
STAMP = re.compile(rb"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d) (.*)$", re.S)


def reaches(host, port):
    """True when a PING to the relay at host:port is answered."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    try:
        with socket.socket(family, socket.SOCK_STREAM) as s:
            s.settimeout(TIMEOUT)
            s.connect((host, port))
            s.sendall(b"POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")
            return s.recv(64).startswith(b"HTTP/1.")
    except ConnectionRefusedError:
        return False


def parse_stamp(text):
    return datetime.datetime.strptime(text.decode(), "%Y-%m-%dT%H:%M:%S.%f%z")


class Program:
    """One program started in its own folder with the given settings; its output once ended."""

    def __init__(self, test, name, settings, args=("-STARTSERVER",)):
        self.home = vp.fresh_home()
        test.addCleanup(shutil.rmtree, self.home, True)
        test.addCleanup(shutil.rmtree, self.home.rstrip("/") + ".config", True)
        for key, value in settings.items():
            vp.write_setting(self.home, key, value)
        if name == vp.GAMESERVER:
            os.mkdir(os.path.join(self.home, "skript"))
            shutil.copy(os.path.join(EXAMPLES, "chatroom.VintorSkript"),
                        os.path.join(self.home, "skript"))
            vp.write_setting(self.home, "data.skriptname", "chatroom")
        self.proc = vp.start(name, self.home, ["-LOG2", *args])
        test.addCleanup(self.kill)
        self.printed = b""

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        for pipe in (self.proc.stdout, self.proc.stderr):
            pipe.close()

    def read_until(self, text):
        while text not in self.printed:
            self.printed += vp.read_line(self.proc.stdout, TIMEOUT)

    def stop(self):
        code, out, err = vp.stop(self.proc)
        self.printed += out
        return code, err

    def log(self):
        return vp.read_file(os.path.join(self.home, "log.txt")) or b""


class ListenAddress(unittest.TestCase):
    def start_relay(self, address):
        port = vp.free_port()
        settings = {"data.serverport": port}
        if address is not None:
            settings["data.listenaddress"] = address
        relay = Program(self, vp.RELAY, settings)
        relay.read_until(b"start server on port %d\n" % port)
        return relay, port

    def test_the_relay_answers_on_the_given_address_only(self):
        # (setting, where a client gets an answer, where its connection is refused)
        cases = [
            (None, ["127.0.0.1", "127.0.0.2", "::1"], []),
            ("", ["127.0.0.1", "127.0.0.2", "::1"], []),
            ("127.0.0.1", ["127.0.0.1"], ["127.0.0.2", "::1"]),
            ("  127.0.0.2 ", ["127.0.0.2"], ["127.0.0.1", "::1"]),
            ("::1", ["::1"], ["127.0.0.1"]),
            ("[::1]", ["::1"], ["127.0.0.1"]),
        ]
        for address, reached, refused in cases:
            with self.subTest(address=address):
                relay, port = self.start_relay(address)
                vp.wait_for(lambda: reaches(reached[0], port), TIMEOUT, "the relay listening")
                for host in reached:
                    self.assertTrue(reaches(host, port), host)
                for host in refused:
                    self.assertFalse(reaches(host, port), host)
                code, err = relay.stop()
                self.assertEqual(code, 0, err)
                lines = relay.printed.split(b"\n")
                shown = (address or "").strip().encode()
                if shown:
                    self.assertIn(b"listening on " + shown + b" only", lines)
                else:
                    self.assertFalse([l for l in lines if l.startswith(b"listening on")], lines)
                stored = vp.read_file(os.path.join(relay.home, "data.listenaddress"))
                self.assertEqual(stored, (address or "").encode() + b"\r\n")

    def test_an_address_that_is_none_listens_nowhere_and_says_so(self):
        for address in ("localhost", "10.0.0.300", "198.51.100.7"):
            with self.subTest(address=address):
                relay, port = self.start_relay(address)
                relay.read_until(b"cannot listen on address " + address.encode() + b"\n")
                self.assertIn(b"cannot listen on port %d\n" % port, relay.printed)
                for host in ("127.0.0.1", "::1"):
                    self.assertFalse(reaches(host, port), host)
                # Never on another address instead: it would face more than was asked.
                self.assertNotIn(b"listening on", relay.printed)


class Timestamps(unittest.TestCase):
    def run_program(self, name, settings):
        """Starts the program, waits for its start-up, stops it; (stdout lines, log.txt lines)."""
        before = datetime.datetime.now(datetime.timezone.utc)
        program = Program(self, name, settings)
        vp.wait_ready(program.home)
        code, err = program.stop()
        self.assertEqual(code, 0, err)
        after = datetime.datetime.now(datetime.timezone.utc)
        self.window = (before - datetime.timedelta(seconds=1), after + datetime.timedelta(seconds=1))
        out = program.printed.split(b"\n")
        log = program.log().split(b"\r\n")
        self.assertEqual(out[-1], b"")
        self.assertEqual(log[-1], b"")
        return out[:-1], log[:-1]

    def assert_stamped(self, lines):
        """Every line begins with a time within the run; returns the lines without it."""
        texts, times = [], []
        for line in lines:
            m = STAMP.match(line)
            self.assertIsNotNone(m, line)
            times.append(parse_stamp(m.group(1)))
            texts.append(m.group(2))
        for t in times:
            self.assertTrue(self.window[0] <= t <= self.window[1], (t, self.window))
        self.assertEqual(times, sorted(times))
        return texts

    def test_lines_carry_the_time_only_where_asked(self):
        port = vp.free_port()
        base = {vp.RELAY: {"data.serverport": port},
                vp.GAMESERVER: {"data.relayserver": "127.0.0.1:%d" % port}}
        first_line = {vp.RELAY: b"start server on port %d" % port,
                      vp.GAMESERVER: b'start game "unnamed game" with skript "chatroom" on '
                                     b'relayserver "127.0.0.1:%d"' % port}
        for name in (vp.RELAY, vp.GAMESERVER):
            plain_out, plain_log = self.run_program(name, base[name])
            with self.subTest(program=name, stamps="none"):
                self.assertEqual(plain_out[0], first_line[name])
                self.assertEqual(plain_log[0], b"Programmstart")
                self.assertFalse([l for l in plain_out + plain_log if STAMP.match(l)])
            for console, log_file in ((1, 0), (0, 1), (1, 1)):
                with self.subTest(program=name, console=console, log_file=log_file):
                    settings = dict(base[name], **{"data.consoletimestamps": console,
                                                   "data.logfiletimestamps": log_file})
                    out, log = self.run_program(name, settings)
                    out = self.assert_stamped(out) if console else out
                    log = self.assert_stamped(log) if log_file else log
                    self.assertFalse([l for l in out + log if STAMP.match(l)])
                    # Behind the times, the lines are those of a run without them.
                    self.assertEqual(out[0], first_line[name])
                    self.assertEqual(log[0], b"Programmstart")
                    self.assertEqual(log[-1], b"Exit")
                    self.assertIn(b"Log: " + first_line[name], log)


if __name__ == "__main__":
    unittest.main()
