"""Game state as a player holds it: change lines read into an area of objects and values.

A user rebuilds the game state from the lines of its user stream; the observer of the game
server rebuilds the game server's area from the lines the game server posts. Both apply the
same rules as the programs: names upper-cased and trimmed, the four set types with their list
forms, creation and removal of objects. Text is one byte per character (latin-1 here).
"""

from sys import intern

SET, ADD, REMOVE, SET_END = 1, 2, 3, 4
CREATE, DELETE = "+", "-"


def norm(name):
    return name.strip(" ").upper()


def read_line(line, lenient=False):
    """One change line as (kind, object, value name, set type, value, rest), or None.

    kind is CREATE, DELETE or "=" for a value change. With lenient, a value set to empty text
    (written with nothing after its operator, which the relay's reader drops) reads as such.
    """
    s = line.strip(" ")
    dot = s.find(".")
    if dot < 0:
        p = s.find(" ")
        if p < 0:
            return None
        op = s[:p]
        if op != "+" and op != "-":
            return None
        return (op, s[p + 1:].lstrip(" "), "", SET, "", "")
    obj = s[:dot]
    t = s[dot + 1:]
    p = t.find(" ")
    if p < 0:
        return None
    name = t[:p]
    u = t[p + 1:].lstrip(" ")
    q = u.find(" ")
    if q < 0:
        if lenient and u in ("=", "+=", "-="):
            return ("=", obj, name, {"=": SET, "+=": ADD, "-=": REMOVE}[u], "", "")
        return None
    o = u[:q]
    value = u[q + 1:]
    if o == "=":
        return ("=", obj, name, SET, value, "")
    if o == "+=":
        return ("=", obj, name, ADD, value, "")
    if o == "-=":
        return ("=", obj, name, REMOVE, value, "")
    return ("=", obj, name, SET_END, value, o)


def list_add(lst, item):
    return (lst or "|") + item + "|"


def list_remove(lst, item):
    return lst.replace("|" + item + "|", "|")


def list_set_end(lst, key, rest, ignore_case):
    if lst == "":
        lst = "|"
    if not lst.startswith("|"):
        return ""
    parts = lst[1:].split("|")
    probe = key.upper() if ignore_case else key
    for i in range(len(parts) - 1):  # the text after the last separator is no element
        element = parts[i].upper() if ignore_case else parts[i]
        if element.startswith(probe):
            parts[i] = key + rest
            return "|" + "|".join(parts)
    return lst + key + rest + "|"


def set_value(values, name, set_type, value, rest):
    """A value change on one object's values (a dict in first-set order)."""
    old = values.get(name)
    if old is not None:
        if set_type == SET:
            values[name] = value
        elif set_type == ADD:
            values[name] = list_add(old, value)
        elif set_type == REMOVE:
            values[name] = list_remove(old, value)
        elif set_type == SET_END:
            values[name] = list_set_end(old, value, rest, True)
    elif set_type == SET:
        values[name] = value
    elif set_type == REMOVE:
        values[name] = ""
    elif set_type == SET_END:
        values[name] = list_set_end("", value, rest, False)
    else:
        values[name] = list_add("", value)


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
                values = self.objects.get(s[:dot].strip(" ").upper())
                if values is not None:
                    # Players of one game hold the same texts: one copy serves them all.
                    values[intern(s[dot + 1:p].upper())] = intern(s[p + 3:])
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
