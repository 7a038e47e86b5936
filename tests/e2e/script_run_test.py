"""The script runner for game authors, run as a process on the script fixtures and examples."""
import glob
import os
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(os.path.dirname(HERE), "script", "fixtures")
EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(HERE)), "examples")
RUNNER = os.path.join(os.environ.get("VINTOR_BIN", "bin"), "vintor_script_run")


def run(args, timeout=60):
    proc = subprocess.run([RUNNER, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          stdin=subprocess.DEVNULL, timeout=timeout)
    return proc.returncode, proc.stdout, proc.stderr


def expectations(path):
    """The lines a fixture expects, from its "// expect" comments."""
    out = []
    with open(path, "rb") as f:
        for raw in f.read().split(b"\r\n"):
            at = raw.find(b"// expect")
            if at < 0:
                continue
            rest = raw[at + 9:]
            for tag, prefix in ((b" error:", b"Skript-Error: "), (b" failure:", b"Skript-Failure: "),
                                (b":", b"")):
                if rest.startswith(tag):
                    rest = rest[len(tag):]
                    if rest.startswith(b" "):
                        rest = rest[1:]
                    out.append(prefix + rest.replace(b"{dir}", FIXTURES.encode()))
                    break
    return out


@unittest.skipUnless(os.path.exists(RUNNER), "runner not built")
class ScriptRunnerTest(unittest.TestCase):
    def test_every_fixture_prints_what_it_expects(self):
        files = sorted(glob.glob(os.path.join(FIXTURES, "*.VintorSkript")))
        self.assertTrue(files)
        for path in files:
            with self.subTest(fixture=os.path.basename(path)):
                expected = expectations(path)
                rc, out, err = run([path])
                self.assertEqual(out.split(b"\n")[:-1], expected, err)
                reported = any(e.startswith(b"Skript-") for e in expected)
                self.assertEqual(rc, 1 if reported else 0)

    def test_path_without_extension_and_other_extension(self):
        rc, out, _ = run([os.path.join(FIXTURES, "order")])
        self.assertEqual(rc, 0)
        self.assertIn(b"timer code\n", out)
        tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, tmp, True)
        with open(os.path.join(tmp, "game.txt"), "wb") as f:
            f.write(b"#mainfile\r\nmain() { print('txt'); };\r\n")
        self.assertEqual(run(["-e", ".txt", os.path.join(tmp, "game.txt")])[:2], (0, b"txt\n"))
        self.assertEqual(run(["--extension", "", os.path.join(tmp, "game.txt")])[:2], (0, b"txt\n"))

    def test_calls_after_main_with_parameters(self):
        tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, tmp, True)
        with open(os.path.join(tmp, "game.VintorSkript"), "wb") as f:
            f.write(b"#mainfile\r\nmain() { print('main'); };\r\n"
                    b"action(user_index, data) { print(user_index, ' did ', data); setvalue('A.B', data); };\r\n")
        path = os.path.join(tmp, "game")
        rc, out, _ = run(["-c", "action", "-a", "3", "-a", "JUMP", "--call", "newuser", "-a", "4",
                          "-a", "anna", path])
        self.assertEqual(rc, 0)
        self.assertEqual(out, b"main\n3 did JUMP\nhost: setvalue(A.B, JUMP)\nhost: newuser(4, anna)\n")
        rc, out, _ = run(["-n", "-q", "-c", "action", "-a", "1", "-a", "X", path])
        self.assertEqual((rc, out), (0, b"1 did X\n"))

    def test_missing_script_is_reported(self):
        rc, out, _ = run(["/nonexistent/folder/game"])
        self.assertEqual(rc, 1)
        self.assertEqual(out, b'Skript-Error: skript-file "/nonexistent/folder/game.VintorSkript" not found\n'
                              b"Skript-Error: main-function not found\n")

    def test_time_limit_ends_an_endless_timer_chain(self):
        tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, tmp, True)
        with open(os.path.join(tmp, "loop.VintorSkript"), "wb") as f:
            f.write(b"#mainfile\r\ntick() { print('tick'); timer('tick();', 20); };\r\nmain() { tick(); };\r\n")
        rc, out, _ = run(["-t", "300", os.path.join(tmp, "loop")], timeout=30)
        self.assertEqual(rc, 0)
        ticks = out.split(b"\n")[:-1]
        self.assertGreaterEqual(len(ticks), 3)
        self.assertLess(len(ticks), 40)
        self.assertTrue(all(t == b"tick" for t in ticks))

    def test_bad_usage(self):
        for args in ([], ["-x", "a"], ["a", "b"], ["-a", "1", "a"], ["-t", "soon", "a"], ["-c"]):
            with self.subTest(args=args):
                rc, out, err = run(args)
                self.assertEqual(rc, 2)
                self.assertIn(b"usage:", err)
        rc, out, _ = run(["--help"])
        self.assertEqual(rc, 0)
        self.assertIn(b"usage:", out)

    def test_examples_run_their_main(self):
        for name, first in (("chatroom", b"host: newobject(Chat)"), ("tictactoe", None)):
            path = os.path.join(EXAMPLES, name + ".VintorSkript")
            if not os.path.exists(path):
                continue
            with self.subTest(example=name):
                rc, out, err = run(["-t", "200", path], timeout=30)
                self.assertNotIn(b"Skript-", out)
                self.assertEqual(rc, 0, err)
                if first:
                    self.assertTrue(out.startswith(first + b"\n"), out)


if __name__ == "__main__":
    unittest.main()
