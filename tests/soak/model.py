"""Game state as a player holds it: change lines read into an area of objects and values.

A user rebuilds the game state from the lines of its user stream; the observer of the game
server rebuilds the game server's area from the lines the game server posts. Both apply the
same rules as the programs, those of the Python client (clients/python/vintor_client.py):
names upper-cased and trimmed, the four set types with their list forms, creation and removal
of objects. Text is one byte per character (latin-1 here). What is the soak's own: an area kept
by name for comparisons, and its canonical form and differences.
"""

import os
import sys
from sys import intern

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "clients", "python"))
# The rules are the Python client's: the names, the reading of a line, the list operations and
# the four set types.
from vintor_client import (ADD, CREATE, DELETE, REMOVE, SET, SET_END, list_add,  # noqa: E402,F401
                           list_remove, list_set_end, norm, set_value)
import vintor_client  # noqa: E402


def read_line(line, lenient=False):
    """One change line as (kind, object, value name, set type, value, rest), or None.

    kind is CREATE, DELETE or "=" for a value change. With lenient, a value set to empty text
    (written with nothing after its operator, which the relay's reader drops) reads as such.
    """
    return vintor_client.read_change(line, lenient)


class Area:
    """Objects by name, each a dict of values in the order they were first set."""

    __slots__ = ("objects",)

    def __init__(self):
        self.objects = {}

    def new_object(self, name):
        n = norm(name)
        if n in self.objects:
            return None
        values = self.objects[n] = {"NAME": n, "INVISIBLE": "*"}
        return values

    def remove_object(self, name):
        return self.objects.pop(norm(name), None) is not None

    def set_value(self, obj, name, set_type, value, rest=""):
        values = self.objects.get(norm(obj))
        if values is not None:
            set_value(values, norm(name), set_type, value, rest)

    def get(self, obj, name, default=None):
        values = self.objects.get(norm(obj))
        if values is None:
            return default
        return values.get(norm(name), default)

    def apply(self, change):
        kind, obj, name, set_type, value, rest = change
        if kind == "=":
            values = self.objects.get(norm(obj))
            if values is not None:
                set_value(values, norm(name), set_type, value, rest)
        elif kind == CREATE:
            self.new_object(obj)
        else:
            self.remove_object(obj)

    def apply_line(self, line, lenient=False):
        """Applies one line; False when it is not a change. (The common value change is
        read inline: a player applies every line of its stream.)"""
        s = line.strip(" ")
        dot = s.find(".")
        if dot > 0:
            p = s.find(" ", dot)
            if p > 0 and s[p + 1:p + 3] == "= ":
                values = self.objects.get(norm(s[:dot]))
                if values is not None:
                    # Players of one game hold the same texts: one copy serves them all.
                    values[intern(norm(s[dot + 1:p]))] = intern(s[p + 3:])
                return True
        change = read_line(s, lenient)
        if change is None:
            return False
        self.apply(change)
        return True

    def canonical(self, skip=()):
        """Objects and values sorted by name: the state without the order that queue
        compaction may legitimately change. skip holds (object, value) pairs to leave out."""
        out = {}
        for name, values in self.objects.items():
            out[name] = {k: v for k, v in values.items() if (name, k) not in skip}
        return out

    def text(self):
        """The area's text form: one creation line per object, then one line per value."""
        lines = []
        for name, values in self.objects.items():
            lines.append("+ " + name)
            for k, v in values.items():
                lines.append("%s.%s = %s" % (name, k, v))
        return "".join(line + "\r\n" for line in lines)


def sees(values, user_index):
    """Whether user user_index receives an object with these values: every user when it has no
    VISIBLETO value, an empty one or "*", otherwise the users its "|" list names (each entry, trimmed,
    the user index in decimal)."""
    visible_to = values.get("VISIBLETO", "").strip(" ")
    return visible_to in ("", "*") or any(e.strip(" ") == str(user_index) for e in visible_to.split("|"))


def seen_by(state, user_index):
    """A canonical state as user user_index holds it: the objects it sees (GLOBALS always)."""
    return {o: v for o, v in state.items() if o == "GLOBALS" or sees(v, user_index)}


def canonical_text(state):
    """The text form of a canonical state, objects and values in name order."""
    lines = []
    for name in sorted(state):
        lines.append("+ " + name)
        for k in sorted(state[name]):
            lines.append("%s.%s = %s" % (name, k, state[name][k]))
    return lines


def diff(expected, actual, limit=12):
    """The lines by which two canonical states differ, at most limit of them."""
    a = set(canonical_text(expected))
    b = set(canonical_text(actual))
    out = ["missing: " + line for line in sorted(a - b)]
    out += ["extra:   " + line for line in sorted(b - a)]
    return out[:limit] + (["... %d more" % (len(out) - limit)] if len(out) > limit else [])
