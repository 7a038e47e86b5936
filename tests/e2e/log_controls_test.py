#!/usr/bin/env python3
"""A game and a user whose names hold terminal control sequences, created on the real relay:
the relay's console output and its log.txt (LOG2) show the control characters escaped, so no
raw ESC or BEL reaches the operator's terminal and every log line stays one line."""

import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vintor_process as vp  # noqa: E402

TIMEOUT = 20.0
# Sets the terminal's title, rings its bell and clears the screen; then a backspace and DEL.
GAME_NAME = b"\x1b]0;owned\x07\x1b[2J\x08\x7fchess \x80"
USER_NAME = b"bob\x1b[31m\x1b[?1049h"
GAME_SHOWN = b"\\x1b]0;owned\\x07\\x1b[2J\\x08\\x7fchess \x80"
USER_SHOWN = b"bob\\x1b[31m\\x1b[?1049h"


def request(port, page, headers):
    """One GET with raw header bytes; returns the answer's head as (status line, headers)."""
    head = b"GET /" + page + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    for name, value in headers:
        head += name + b": " + value + b"\r\n"
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as sock:
        sock.sendall(head + b"\r\n")
        answer = b""
        while b"\r\n\r\n" not in answer:
            chunk = sock.recv(4096)
            if not chunk:
                break
            answer += chunk
    lines = answer.split(b"\r\n\r\n", 1)[0].split(b"\r\n")
    return lines[0], dict(line.split(b": ", 1) for line in lines[1:] if b": " in line)


def controls_in(data):
    """The control bytes in data other than the line ends that part its lines."""
    return sorted({b for b in data if (b < 0x20 or b == 0x7F) and b not in (0x0D, 0x0A)})


class ControlCharactersInNames(unittest.TestCase):
    def setUp(self):
        self.home = vp.fresh_home()
        self.port = vp.free_port()
        vp.write_setting(self.home, "data.serverport", self.port)
        self.proc = vp.start(vp.RELAY, self.home, ["-STARTSERVER", "-LOG2"])

    def tearDown(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()

    def listening(self):
        if self.proc.poll() is not None:
            raise AssertionError("relay ended at start")
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT).close()
            return True
        except OSError:
            return False

    def test_console_and_log_file_show_them_escaped(self):
        printed = b""
        vp.wait_for(self.listening, TIMEOUT, "the relay listening on port %d" % self.port)
        status, headers = request(self.port, b"newgame", [(b"Game_Name", GAME_NAME)])
        self.assertEqual(status, b"HTTP/1.1 200 OK")
        index = headers[b"Index"]
        status, _ = request(self.port, b"newuser", [(b"Index", index), (b"User_Name", USER_NAME)])
        self.assertEqual(status, b"HTTP/1.1 200 OK")
        while b"has created user" not in printed:
            printed += vp.read_line(self.proc.stdout, TIMEOUT)

        code, out, err = vp.stop(self.proc)
        self.assertEqual(code, 0, err)
        printed += out
        log = vp.read_file(os.path.join(self.home, "log.txt")) or b""

        game_line = b' has created game "' + GAME_SHOWN + b'" (Index=' + index + b")"
        user_line = (b' has created user "' + USER_SHOWN + b'" (Index=1) in game "' + GAME_SHOWN +
                     b'" (Index=' + index + b")")
        for where, data, end in (("console", printed, b"\n"), ("log.txt", log, b"\r\n")):
            with self.subTest(where=where):
                self.assertEqual(controls_in(data), [], data)
                lines = data.split(end)
                self.assertTrue(any(line.endswith(game_line) for line in lines), data)
                self.assertTrue(any(line.endswith(user_line) for line in lines), data)
        self.assertEqual(controls_in(err), [], err)
        # The console line is the log file's line without its "Log: ".
        self.assertIn(b"Log: 127.0.0.1" + game_line + b"\r\n", log)
        self.assertIn(b"127.0.0.1" + game_line + b"\n", printed)


if __name__ == "__main__":
    unittest.main()
