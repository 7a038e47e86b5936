"""The client's model against the cases the relay's model and the JavaScript client are tested
with (clients/cases/changes.json)."""

import json
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import vintor_client as vc  # noqa: E402

with open(os.path.join(HERE, "..", "..", "cases", "changes.json"), encoding="utf-8") as f:
    CASES = json.load(f)


def wire(text):
    """A text of the cases as this client holds texts of the wire."""
    return vc.typed(text)


class SharedCases(unittest.TestCase):
    def test_lines_read_as_their_changes(self):
        self.assertTrue(CASES["read"])
        for c in CASES["read"]:
            change = vc.read_change(wire(c["line"]))
            want = c["change"]
            if want is None:
                self.assertIsNone(change, c["line"])
                continue
            self.assertEqual(change.kind, want["kind"], c["line"])
            self.assertEqual(change.object, wire(want["object"]), c["line"])
            if want["kind"] == "=":
                self.assertEqual((change.name, change.type, change.value, change.rest),
                                 (wire(want["name"]), want["type"], wire(want["value"]),
                                  wire(want["rest"])), c["line"])
            self.assertIsNotNone(vc.read_change(vc.change_line(change)), c["line"])

    def test_texts_split_into_their_change_lines(self):
        for c in CASES["split"]:
            got = [vc.change_line(ch) for ch in vc.read_changes(wire(c["text"]))]
            self.assertEqual(got, [wire(line) for line in c["lines"]], repr(c["text"]))
            # Split anywhere, as a stream brings it.
            text = wire(c["text"])
            for at in range(len(text) + 1):
                first, rest = vc.split_lines(text[:at])
                second, _ = vc.split_lines(rest + text[at:] + "\n")
                lines = [vc.change_line(ch) for ch in map(vc.read_change, first + second) if ch]
                self.assertEqual(lines, got, "%r split at %d" % (text, at))

    def test_lines_applied_give_the_area(self):
        for c in CASES["apply"]:
            area = vc.Area()
            for line in c["lines"]:
                area.apply_line(wire(line))
            self.assertEqual(area.lines(), [wire(line) for line in c["area"]], c["name"])


class Lists(unittest.TestCase):
    def test_membership_and_get_end(self):
        self.assertTrue(vc.list_contains("|1|2|", "2"))
        self.assertTrue(vc.list_contains("1", "1"))
        self.assertFalse(vc.list_contains("|1|2|", "3"))
        self.assertEqual(vc.list_get_end("|A1|B2|", "b"), "2")
        self.assertEqual(vc.list_get_end("A1|B2|", "B"), "")

    def test_texts_of_the_wire(self):
        self.assertEqual(vc.shown(vc.decoded(b"\x80\xe9\x81")), "\u20ac\u00e9\ufffd")
        self.assertEqual(vc.encoded(vc.typed("caf\u00e9 \u20ac \u4e2d")), b"caf\xe9 \x80 ?")
        self.assertEqual(vc.action_body("say hi"), "|say hi;|")
        self.assertEqual(vc.action_body("|move 5;|"), "|move 5;|")


if __name__ == "__main__":
    unittest.main()
