"""The console front-end's typed commands: a program whose standard input is a terminal (a
pseudo-terminal here) takes start, stop, options, set and quit as a person types them."""
import os
import pty
import shutil
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vintor_process as vp  # noqa: E402


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


class TypedCommandsTest(unittest.TestCase):
    def start(self, name, settings):
        home = vp.fresh_home()
        self.addCleanup(shutil.rmtree, home, True)
        self.addCleanup(shutil.rmtree, home.rstrip("/") + ".config", True)
        for key, value in settings.items():
            vp.write_setting(home, key, value)
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        proc = subprocess.Popen([vp.program_path(name), "-CONSOLE"], env=vp.environment(home), stdin=slave,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        os.close(slave)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.communicate()))
        self.assertEqual(vp.read_line(proc.stdout), b"Type help for the commands.\n")
        return home, master, proc

    def type(self, master, line):
        os.write(master, line.encode() + b"\n")

    def expect(self, proc, wanted):
        """Reads output lines until one equals wanted; returns the lines read."""
        lines = []
        while True:
            line = vp.read_line(proc.stdout, 10).decode("latin-1").rstrip("\n")
            lines.append(line)
            if line == wanted:
                return lines

    def test_relay_commands(self):
        port = vp.free_port()
        home, master, proc = self.start(vp.RELAY, {"data.serverport": port})
        self.type(master, "start")
        self.expect(proc, "start server on port %d" % port)
        vp.wait_for(lambda: port_open(port), 10, "the relay listening")
        self.type(master, "start")
        self.expect(proc, 'start: not now; the menu offers "stop server"')

        self.type(master, "options")
        shown = self.expect(proc, "  [x] start this program automatically with windows")
        self.assertIn("  Server-Port: %d" % port, shown)
        self.type(master, "set port abc")
        self.expect(proc, "  Server-Port: 10101")
        self.assertEqual(vp.read_file(os.path.join(home, "data.serverport")), b"10101\r\n")
        self.type(master, "autostart off")
        self.expect(proc, "  [ ] start this program automatically with windows")
        self.type(master, "close")

        self.type(master, "stop")
        self.expect(proc, "stop server")
        vp.wait_for(lambda: not port_open(port), 10, "the port closed")
        self.type(master, "dance")
        self.expect(proc, 'unknown command "dance"; type help for the commands')
        self.type(master, "quit")
        out, err = proc.communicate(timeout=20)
        self.assertEqual(proc.returncode, 0, err)

    def test_game_server_commands(self):
        relay = "127.0.0.1:%d" % vp.free_port()  # nothing answers there
        home, master, proc = self.start(vp.GAMESERVER, {"data.relayserver": relay})
        self.type(master, "set game  Chess Night ")
        self.expect(proc, "  Game-Name: Chess Night")
        self.type(master, "start")
        self.expect(proc, 'start game "Chess Night" with skript "standard" on relayserver "%s"' % relay)
        self.type(master, "stop")
        self.expect(proc, "stop game")
        self.type(master, "exit")
        out, err = proc.communicate(timeout=20)
        self.assertEqual(proc.returncode, 0, err)

    def test_input_that_is_not_a_terminal_is_not_read(self):
        home = vp.fresh_home()
        self.addCleanup(shutil.rmtree, home, True)
        self.addCleanup(shutil.rmtree, home.rstrip("/") + ".config", True)
        proc = subprocess.Popen([vp.program_path(vp.RELAY), "-CONSOLE", "-LOG2"], env=vp.environment(home),
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        proc.stdin.write(b"quit\n")
        proc.stdin.flush()
        vp.wait_ready(home)
        time.sleep(0.3)
        self.assertIsNone(proc.poll(), "a pipe carries no commands")
        rc, out, err = vp.stop(proc)
        self.assertEqual(rc, 0, err)
        self.assertNotIn(b"Type help", out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
