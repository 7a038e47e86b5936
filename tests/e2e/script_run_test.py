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
        for name, first in (("chatroom", b"host: newobject(Chat)"), ("tictactoe", None),
                            ("cards", b"host: newobject(Table)")):
            path = os.path.join(EXAMPLES, name + ".VintorSkript")
            if not os.path.exists(path):
                continue
            with self.subTest(example=name):
                rc, out, err = run(["-t", "200", path], timeout=30)
                self.assertNotIn(b"Skript-", out)
                self.assertEqual(rc, 0, err)
                if first:
                    self.assertTrue(out.startswith(first + b"\n"), out)


@unittest.skipUnless(os.path.exists(RUNNER), "runner not built")
class CheckAndGameTests(unittest.TestCase):
    def folder(self):
        tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, tmp, True)
        return tmp

    def write(self, folder, name, text):
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(text)
        return path

    def test_a_script_with_linux_line_ends_runs_and_names_its_lines(self):
        tmp = self.folder()
        path = self.write(tmp, "lf.VintorSkript",
                          b"#mainfile\nmain()\n{\n  print('lf');\n  print(missing);\n};\n")
        rc, out, _ = run([path])
        self.assertEqual(rc, 1)
        self.assertEqual(out, b"lf\nSkript-Error: variable missing not found (" + path.encode()
                         + b" line 5, function MAIN: print(missing))\n\n")

    def test_a_syntax_error_is_reported_at_load(self):
        tmp = self.folder()
        path = self.write(tmp, "game.VintorSkript",
                          b"#mainfile\r\nmain() { print('a'; };\r\n")
        rc, out, _ = run([path])
        self.assertEqual(rc, 1)
        self.assertEqual(out.split(b"\n")[0],
                         b"Skript-Error: error in code-syntax (" + path.encode()
                         + b" line 2, function MAIN: \"}\" inside the \"(\" of line 2)")

    def test_check_reports_without_running_and_fails_on_errors(self):
        tmp = self.folder()
        path = self.write(tmp, "game.VintorSkript",
                          b"#mainfile\r\nmain() { print('runs'); prnt('x'); getvalue('a.b', 1); };\r\n"
                          b"spare() { };\r\n")
        rc, out, _ = run(["--check", path])
        self.assertEqual(rc, 1)
        self.assertEqual(out.split(b"\n")[:-1], [
            b"error: unknown command prnt: neither a script function, a built-in nor a game command ("
            + path.encode() + b" line 2, function MAIN: prnt(\"x\"))",
            b"error: invalid count of parameters on getvalue: 2 given, it takes 1 ("
            + path.encode() + b" line 2, function MAIN: getvalue(\"a.b\", 1))",
            b"warning: function SPARE with 0 parameters is never called (" + path.encode()
            + b" line 3: spare())",
            path.encode() + b": 2 errors, 1 warnings"])
        rc, out, _ = run(["--check", os.path.join(tmp, "game")])
        self.assertEqual(rc, 1)
        clean = self.write(tmp, "clean.VintorSkript", b"#mainfile\r\nmain() { print('x'); };\r\n")
        self.assertEqual(run(["--check", clean])[:2], (0, clean.encode() + b": 0 errors, 0 warnings\n"))

    def test_the_examples_pass_the_check_and_their_game_tests(self):
        for script in sorted(glob.glob(os.path.join(EXAMPLES, "*.VintorSkript"))):
            with self.subTest(script=os.path.basename(script)):
                rc, out, _ = run(["--check", script])
                self.assertEqual(rc, 0, out)
        tests = sorted(glob.glob(os.path.join(EXAMPLES, "*.gametest")))
        self.assertTrue(tests)
        for test in tests:
            with self.subTest(test=os.path.basename(test)):
                rc, out, _ = run(["--test", test])
                self.assertEqual(rc, 0, out)
                self.assertIn(b"checks passed", out)

    GAME = (b"#mainfile\r\nmain() { newobject('Game'); setvalue('Game.N', 0); print('ready'); };\r\n"
            b"newuser(user_index, user_name) { setvalue('Game.N', add(getvalue('Game.N'), 1)); "
            b"timer('ring(', user_index, ')', 500); };\r\n"
            b"ring(u) { setvalue(textadd('User', u, '.Rang'), timer()); };\r\n"
            b"removeuser(user_index) { setvalue('Game.N', sub(getvalue('Game.N'), 1)); };\r\n"
            b"action(user_index, data) { if(equal(data, 'FAIL')) { print(div(1, 0)); }; "
            b"if(equal(data, 'LOOP')) { dowhile(1) { }; }; "
            b"if(equal(data, 'DRAW')) { setvalue('Game.Drawn', random(1, 1000000000)); }; "
            b"print(user_index, ':', data); };\r\n")

    def test_a_game_test_reports_its_first_difference(self):
        tmp = self.folder()
        self.write(tmp, "game.VintorSkript", self.GAME)
        cases = [
            (b"script game.VintorSkript\nexpect print ready\njoin 1 anna\nexpect Game.N = 1\n"
             b"wait 499\nexpect User1.Rang =\nwait 1\nexpect User1.Rang = 500\n"
             b"act 1 jump; high\nexpect print 1:JUMP\nleave 1\nexpect no User1\nexpect Game.N = 0\n",
             0, b"t.gametest: 6 steps, 7 checks passed"),
            (b"script game\njoin 1 anna\nexpect Game.N = 2\nexpect Game.N = 1\n",
             1, b"t.gametest line 3: expected Game.N = \"2\", but it is \"1\""),
            (b"script game\nexpect Board.Cells = x\n",
             1, b"t.gametest line 2: expected Board.Cells = \"x\", but there is no object BOARD"),
            (b"script game\njoin 1 anna\nact 1 fail\njoin 2 bert\n",
             1, b"t.gametest line 4: unexpected script error: division by zero on div ("),
            (b"script game\njoin 1 anna\nact 1 fail\nexpect error division by zero on div\n",
             0, b"t.gametest: 3 steps, 1 checks passed"),
            (b"script game\njoin 1 anna\nact 1 loop\nexpect error step budget exceeded\n"
             b"act 1 after\nexpect print 1:AFTER\n",
             0, b"t.gametest: 4 steps, 2 checks passed"),
            # Seeded, RANDOM gives what the standard's 64-bit Mersenne twister gives from 7.
            (b"script game\nseed 7\njoin 1 anna\nact 1 draw\nexpect Game.Drawn = 675311016\n",
             0, b"t.gametest: 4 steps, 1 checks passed"),
            (b"script game\nseed many\n", 2, b"t.gametest line 2: seed needs a whole number"),
            (b"script game\nexpect print nothing\n",
             1, b"t.gametest line 2: expected the script to print \"nothing\", but it printed \"ready\""),
            (b"join 1 anna\n", 2, b"t.gametest line 1: the first step must name the script"),
            (b"script game\njump 1\n", 2, b"t.gametest line 2: unknown step \"jump\""),
            (b"script game\nwait soon\n", 2, b"t.gametest line 2: wait needs milliseconds"),
        ]
        for text, status, first in cases:
            with self.subTest(test=text):
                path = self.write(tmp, "t.gametest", text)
                rc, out, _ = run(["--test", path])
                self.assertEqual(rc, status, out)
                self.assertTrue(out.startswith(tmp.encode() + b"/" + first), out)


if __name__ == "__main__":
    unittest.main()
