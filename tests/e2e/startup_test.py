"""Start-up, settings files, signals and the program folder, tested on the built programs."""
import os
import shutil
import signal
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vintor_process as vp  # noqa: E402

RELAY_FILES = {
    "data.maxgamescount": b"100\r\n",
    "data.serverport": b"10101\r\n",
    "proxyserver": b"\r\n",
    "proxyport": b"0\r\n",
}
GAME_FILES = {
    "data.relayserver": b"localhost:10101\r\n",
    "data.skriptname": b"standard\r\n",
    "data.gamename": b"unnamed game\r\n",
    "data.senddatainterval": b"100\r\n",
    "proxyserver": b"\r\n",
    "proxyport": b"0\r\n",
}


class StartupTest(unittest.TestCase):
    def setUp(self):
        self.home = vp.fresh_home()
        self.addCleanup(shutil.rmtree, self.home, True)
        self.addCleanup(shutil.rmtree, self.home.rstrip("/") + ".config", True)

    def path(self, name):
        return os.path.join(self.home, name)

    def run_once(self, name, args=(), sig=signal.SIGTERM):
        if os.path.exists(self.path("log.txt")):
            os.remove(self.path("log.txt"))  # readiness is read from this run's log
        proc = vp.start(name, self.home, ["-LOG2", *args])
        vp.wait_ready(self.home)
        return vp.stop(proc, sig)

    def test_first_start_creates_settings_files_and_autostart(self):
        for name, files in ((vp.RELAY, RELAY_FILES), (vp.GAMESERVER, GAME_FILES)):
            with self.subTest(program=name):
                home = vp.fresh_home()
                self.addCleanup(shutil.rmtree, home, True)
                self.addCleanup(shutil.rmtree, home.rstrip("/") + ".config", True)
                proc = vp.start(name, home, ["-LOG2"])
                vp.wait_ready(home)
                rc, out, err = vp.stop(proc)
                self.assertEqual(rc, 0, err)
                for f, content in files.items():
                    self.assertEqual(vp.read_file(os.path.join(home, f)), content, f)
                counter = os.path.join(home, name + ".v0.1.startcounter")
                self.assertEqual(vp.read_file(counter), b"1\r\n")
                entry = vp.read_file(os.path.join(home.rstrip("/") + ".config", "autostart", name + ".desktop"))
                self.assertIsNotNone(entry)
                self.assertIn(b"-BACKGROUND -STARTSERVER", entry)
                self.assertIn(vp.program_path(name).encode(), entry)
                log = vp.read_file(os.path.join(home, "log.txt"))
                self.assertTrue(log.startswith(b"Programmstart\r\nfirst start\r\n"), log)
                self.assertTrue(log.endswith(b"Unloading now...\r\nExit\r\n"), log)

    def test_second_start_counts_and_keeps_hand_edited_values(self):
        rc, _, err = self.run_once(vp.RELAY)
        self.assertEqual(rc, 0, err)
        entry = os.path.join(self.home.rstrip("/") + ".config", "autostart", vp.RELAY + ".desktop")
        os.remove(entry)
        port = vp.free_port()
        with open(self.path("data.serverport"), "wb") as f:
            f.write(b"%d\r\nignored\r\n" % port)
        rc, out, err = self.run_once(vp.RELAY, ["-STARTSERVER"])
        self.assertEqual(rc, 0, err)
        self.assertEqual(vp.read_file(self.path(vp.RELAY + ".v0.1.startcounter")), b"2\r\n")
        self.assertFalse(os.path.exists(entry), "a later start must not register again")
        self.assertIn(b"start server on port %d\n" % port, out)

    def test_sigint_and_sigterm_end_with_status_zero(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig):
                # A relay address nothing listens on: the start must not reach anyone's relay.
                relay = "127.0.0.1:%d" % vp.free_port()
                vp.write_setting(self.home, "data.relayserver", relay)
                # A start without its script ends the program at once: this one has one.
                os.makedirs(self.path("skript"), exist_ok=True)
                with open(self.path(os.path.join("skript", "standard.VintorSkript")), "wb") as f:
                    f.write(b"#mainfile\r\nmain() { };\r\n")
                rc, out, err = self.run_once(vp.GAMESERVER, ["-STARTSERVER"], sig)
                self.assertEqual(rc, 0, err)
                lines = out.decode().splitlines()
                self.assertIn('start game "unnamed game" with skript "standard" on relayserver "%s"' % relay, lines)
                self.assertTrue(vp.read_file(self.path("log.txt")).endswith(b"Exit\r\n"))

    def test_log_lines_reach_standard_output_while_running(self):
        port = vp.free_port()
        vp.write_setting(self.home, "data.serverport", port)
        proc = vp.start(vp.RELAY, self.home, ["-STARTSERVER"])
        try:
            self.assertEqual(vp.read_line(proc.stdout), b"start server on port %d\n" % port)
        finally:
            rc, _, err = vp.stop(proc)
        self.assertEqual(rc, 0, err)

    def test_debug_switch_writes_log_lines_and_lists_to_standard_error(self):
        rc, out, err = self.run_once(vp.RELAY, ["-DEBUG"])
        self.assertEqual(rc, 0, err)
        lines = err.decode("utf-8", "replace").splitlines()
        self.assertIn("Programmstart", lines)
        self.assertIn("Unloading now...", lines)
        self.assertIn("Klasse\tAnzahl", lines)
        self.assertIn("Prozess\tDurchschnitt\tLängste\tAnzahl\tGesammt", lines)

    def test_unwritable_program_folder_fails_clearly(self):
        folder = self.path("locked")
        os.mkdir(folder)
        os.chmod(folder, stat.S_IRUSR | stat.S_IXUSR)
        self.addCleanup(os.chmod, folder, stat.S_IRWXU)
        if os.access(folder, os.W_OK):
            folder = "/proc/vintor-cannot-write-here"  # privileged run: permission bits do not stop it
        for name in (vp.RELAY, vp.GAMESERVER):
            with self.subTest(program=name):
                proc = subprocess.run([vp.program_path(name), "-CONSOLE"], env=vp.environment(folder),
                                      capture_output=True, timeout=20)
                self.assertEqual(proc.returncode, 1)
                self.assertIn(b"program folder", proc.stderr)
                self.assertTrue(b"not writable" in proc.stderr or b"cannot create" in proc.stderr, proc.stderr)
                self.assertEqual(proc.stdout, b"")

    def test_help(self):
        for name in (vp.RELAY, vp.GAMESERVER):
            for flag in ("--help", "-h"):
                with self.subTest(program=name, flag=flag):
                    proc = subprocess.run([vp.program_path(name), flag], env=vp.environment(self.home),
                                          capture_output=True, timeout=20)
                    self.assertEqual(proc.returncode, 0)
                    self.assertIn(b"Usage: " + name.encode(), proc.stdout)
                    self.assertIn(b"STARTSERVER", proc.stdout)
        self.assertEqual(os.listdir(self.home), [], "--help must not touch the program folder")


if __name__ == "__main__":
    unittest.main()
