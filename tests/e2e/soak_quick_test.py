#!/usr/bin/env python3
"""The soak and fault driver in its short form (about 200 players for about half a minute,
the faults of the game server's link, a game server and a relay killed and started again), run
against the built programs in VINTOR_BIN, and the driver's own state model and observer checked
against lines whose outcome is known."""

import os
import subprocess
import sys
import unittest

SOAK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "soak")
sys.path.insert(0, SOAK)
import model  # noqa: E402


class SoakQuick(unittest.TestCase):
    def test_quick_soak_passes_every_check(self):
        bin_dir = os.environ.get("VINTOR_BIN", os.path.join(os.getcwd(), "bin"))
        proc = subprocess.run(
            [sys.executable, os.path.join(SOAK, "soak.py"), "--quick",
             "--build", os.path.dirname(os.path.abspath(bin_dir))],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=180)
        out = proc.stdout.decode("utf-8", "replace")
        # The report ends the output; the checks that failed are listed there.
        self.assertEqual(proc.returncode, 0, out[-6000:])
        self.assertIn(" 0 failed", out)


class PlayerModel(unittest.TestCase):
    """The driver compares areas it rebuilt from change lines; its reading must be the
    programs' reading, or a comparison proves nothing."""

    def test_lines_read_as_the_programs_read_them(self):
        table = [
            ("+ USER3", ("+", "USER3", "", model.SET, "", "")),
            ("- USER3", ("-", "USER3", "", model.SET, "", "")),
            ("USER3.USER_NAME = Bob", ("=", "USER3", "USER_NAME", model.SET, "Bob", "")),
            ("GLOBALS.USER_LIST += 3", ("=", "GLOBALS", "USER_LIST", model.ADD, "3", "")),
            ("GLOBALS.USER_LIST -= 3", ("=", "GLOBALS", "USER_LIST", model.REMOVE, "3", "")),
            ("BOARD.PIECES 7 B", ("=", "BOARD", "PIECES", model.SET_END, "B", "7")),
            ("USER3.CAMERA_X =   12", ("=", "USER3", "CAMERA_X", model.SET, "  12", "")),
            ("GLOBALS.GAME_NAME =", None),
            ("+ A.B", None),
            ("* X", None),
            ("nothing", None),
        ]
        for line, expected in table:
            with self.subTest(line=line):
                self.assertEqual(model.read_line(line), expected)

    def test_an_area_follows_every_set_type(self):
        a = model.Area()
        for line in ["+ Chess ", "CHESS.score = 5", "chess.L += 3", "CHESS.L += 4",
                     "CHESS.L -= 3", "CHESS.L -= 9", "CHESS.R -= 3", "CHESS.P 7 B",
                     "CHESS.Q = |A1|B2|C3|", "CHESS.Q 7 B", "CHESS.S = |A1|", "CHESS.S 7 b",
                     "CHESS.T = A1|B2|", "CHESS.T 7 B", "CHESS.U = |a|a|", "CHESS.U -= a",
                     "MISSING.X = 1", "+ CHESS", "+ OTHER", "- OTHER"]:
            a.apply_line(line)
        self.assertEqual(a.objects, {"CHESS": {
            "NAME": "CHESS", "INVISIBLE": "*", "SCORE": "5", "L": "|4|", "R": "", "P": "|B7|",
            "Q": "|A1|B7|C3|", "S": "|A1|b7|", "T": "", "U": "|a|"}})
        # The lenient reading of the game server's side takes a set to empty text as such.
        self.assertIsNone(model.read_line("X.V = "))
        self.assertEqual(model.read_line("X.V = ", lenient=True)[3:5], (model.SET, ""))

    def test_a_removal_order_does_not_decide_equality(self):
        a, b = model.Area(), model.Area()
        for line in ["+ A", "+ X", "+ Y", "A.K = 1", "A.J = 2", "- X"]:
            a.apply_line(line)
        for line in ["+ A", "+ Y", "A.J = 2", "A.K = 1"]:
            b.apply_line(line)
        self.assertNotEqual(a.text(), b.text())
        self.assertEqual(a.canonical(), b.canonical())
        b.apply_line("A.K = 3")
        self.assertEqual(model.diff(a.canonical(), b.canonical()),
                         ["missing: A.K = 1", "extra:   A.K = 3"])


class GameServerObserver(unittest.TestCase):
    """The observer rebuilds the game server's area from its action stream and its posts."""

    def test_joins_posts_and_departures(self):
        import tap
        g = tap.GameServerArea()
        g.action_line("|5|new;anna;X;|")
        g.action_line("5|jump;|new;bob;Y;|")  # no leading "|": still user 5, then a second join
        g.action_line("|7new;carl;Z;|")        # no "|" after the index: nothing
        g.action_line("|6|new;dora|")           # no ";" after the name: an empty digest
        g.posted(b"CHAT.TOPIC = hi\r\n+ CHAT\r\nCHAT.TOPIC = hi\r\nUSER5.LINES = 1\r\n"
                 b"- USER6\r\nnot a change\r\nCHAT.X = \r\nCHAT.LAST = unterminated")
        s = g.area.canonical()
        self.assertEqual(s["USER5"]["USER_NAME"], "bob")
        self.assertEqual(s["USER5"]["USER_ID"], "Y")
        self.assertEqual(s["USER5"]["LINES"], "1")
        self.assertNotIn("USER6", s)
        self.assertEqual(s["GLOBALS"]["USER_LIST"], "|5|5|")
        self.assertEqual(s["GLOBALS"]["USER_INDEXCOUNTER"], "6")
        self.assertEqual(s["CHAT"], {"NAME": "CHAT", "INVISIBLE": "*", "TOPIC": "hi", "X": ""})
        self.assertEqual((g.posts, g.lines, g.rejected, g.empty_sets), (1, 7, 1, 1))

    def test_numbered_posts_and_action_lines_count_once(self):
        # The observer's area must be the game server's: a repetition the relay answers as
        # applied, or a line written again after a broken stream, changes nothing.
        import tap
        g = tap.GameServerArea()
        g.action_line("|5|new;anna;X;|#1")
        g.action_line("|5|new;anna;X;|#1")     # written again: the game server skips it
        g.action_line("|6|new;bob;Y;|#2")
        g.action_line("|7|new;carl;Z;|#5")     # 3 and 4 never came
        g.action_line("|8|new;dora;W;|")        # a plain line counts as it comes
        for number in (1, 2, 2, 1, 3):
            g.posted(b"+ C\r\nC.N += x\r\n", number)
        g.posted(b"C.N += y\r\n")                # unnumbered: applied each time
        s = g.area.canonical()
        self.assertEqual(s["GLOBALS"]["USER_LIST"], "|5|6|7|8|")
        self.assertEqual(s["C"]["N"], "|x|x|x|y|")
        self.assertEqual((g.posts, g.repeated_posts, g.repeated_lines, g.missing_lines,
                          g.handled), (4, 2, 1, 2, 5))
        # Lines that went into a broken stream are owed; one that comes whole is paid.
        g.lost_in_transit(b"|9|say a;|#4\r\n|9|say b;|#6\r\n|9|say c;|#7")
        g.action_line("|9|say b;|#6")
        summary = g.summary()
        self.assertEqual((summary["came_again"], summary["broken_not_again"]), (1, 0))
        g.action_line("|9|say d;|#8")  # 7 skipped: owed and never paid
        self.assertEqual(g.summary()["broken_not_again"], 0)  # 7 had no line end: not owed
        g.lost_in_transit(b"|9|say e;|#9\r\n")
        g.action_line("|9|say f;|#10")
        self.assertEqual(g.summary()["broken_not_again"], 1)


if __name__ == "__main__":
    unittest.main()
