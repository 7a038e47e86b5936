#!/usr/bin/env python3
"""The relay program's answers for browsers, set by its settings files: data.corsorigin (by
default every origin; requests without Origin answered as ever) and data.webfolder (a folder in
the program folder served under /web/, nothing outside it)."""

import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vintor_process as vp  # noqa: E402
from gameserver_games_test import GameServerCase, wait  # noqa: E402


def ask(port, head):
    """One raw request (the target exactly as written) and the whole answer."""
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(head.encode("latin-1") + b"Connection: close\r\n\r\n")
        answer = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return answer.decode("latin-1")
            answer += chunk


def header(answer, name):
    for line in answer.split("\r\n\r\n", 1)[0].split("\r\n")[1:]:
        key, _, value = line.partition(": ")
        if key.lower() == name.lower():
            return value
    return None


class BrowserAnswers(GameServerCase):
    def relay(self, settings):
        port = vp.free_port()
        home = self.home()
        vp.write_setting(home, "data.serverport", port)
        for key, value in settings.items():
            vp.write_setting(home, key, value)
        return port, home

    def start(self, port, home):
        _, out = self.launch(vp.RELAY, home)

        wait(lambda: vp.listening(port), 15, "the relay to listen")
        return out

    def test_web_folder_that_is_no_folder_is_said_at_start(self):
        port, home = self.relay({"data.webfolder": "no-such-folder"})
        out = self.start(port, home)
        out.wait("web folder %s is not a folder: every page under /web/ is 404 Not Found"
                 % os.path.join(home, "no-such-folder"))
        self.assertTrue(ask(port, "GET /web/ HTTP/1.1\r\n").startswith("HTTP/1.1 404 Not Found\r\n"))

    def test_web_folder_in_the_program_folder_and_nothing_beside_it(self):
        port, home = self.relay({"data.webfolder": "web"})
        os.mkdir(os.path.join(home, "web"))
        with open(os.path.join(home, "web", "index.html"), "w") as f:
            f.write("<p>pages</p>")
        os.symlink(os.path.join(home, "data.serverport"), os.path.join(home, "web", "port.txt"))
        out = self.start(port, home)
        out.wait("web folder %s served at http://localhost:%d/web/"
                 % (os.path.join(home, "web"), port))
        page = ask(port, "GET /web/ HTTP/1.1\r\n")
        self.assertTrue(page.startswith("HTTP/1.1 200 OK\r\n"), page)
        self.assertEqual(header(page, "Content-Type"), "text/html; charset=utf-8")
        self.assertTrue(page.endswith("<p>pages</p>"))
        for target in ("/web/../data.serverport", "/web/%2e%2e/data.serverport",
                       "/web/port.txt", "/web/..%2fdata.serverport"):
            refused = ask(port, "GET %s HTTP/1.1\r\n" % target)
            self.assertTrue(refused.startswith("HTTP/1.1 404 Not Found\r\n"), target + refused)
            self.assertNotIn(str(port), refused.split("\r\n\r\n", 1)[1], target)

    def test_cross_origin_answers_by_default_and_none_without_origin(self):
        port, home = self.relay({})
        self.start(port, home)
        self.assertEqual(vp.read_file(os.path.join(home, "data.corsorigin")), b"*\r\n")
        self.assertEqual(vp.read_file(os.path.join(home, "data.webfolder")), b"\r\n")
        preflight = ask(port, "OPTIONS /newuser HTTP/1.1\r\nOrigin: http://pages.example\r\n"
                              "Access-Control-Request-Method: GET\r\n"
                              "Access-Control-Request-Headers: index, user_name\r\n")
        self.assertTrue(preflight.startswith("HTTP/1.1 200 OK\r\n"), preflight)
        self.assertEqual(header(preflight, "Access-Control-Allow-Origin"), "*")
        self.assertIn("User_Name", header(preflight, "Access-Control-Allow-Headers"))
        refused = ask(port, "GET /newuser HTTP/1.1\r\nOrigin: http://pages.example\r\n"
                            "Index: 7\r\nUser_Name: anna\r\n")
        self.assertTrue(refused.startswith("HTTP/1.1 200 game not found\r\n"), refused)
        self.assertEqual(header(refused, "Access-Control-Allow-Origin"), "*")
        plain = ask(port, "GET /newuser HTTP/1.1\r\nIndex: 7\r\nUser_Name: anna\r\n")
        self.assertNotIn("Access-Control", plain)
        self.assertTrue(ask(port, "GET /web/ HTTP/1.1\r\n").startswith(
            "HTTP/1.1 200 bad command\r\n"))

    def test_listed_origins_only(self):
        port, home = self.relay({"data.corsorigin": "http://pages.example"})
        self.start(port, home)
        mine = ask(port, "GET /gamelist HTTP/1.1\r\nOrigin: http://pages.example\r\n")
        self.assertEqual(header(mine, "Access-Control-Allow-Origin"), "http://pages.example")
        other = ask(port, "OPTIONS /data HTTP/1.1\r\nOrigin: http://other.example\r\n"
                          "Access-Control-Request-Method: GET\r\n")
        self.assertTrue(other.startswith("HTTP/1.1 200 invalid header\r\n"), other)
        self.assertNotIn("Access-Control", other)


if __name__ == "__main__":
    unittest.main()
