#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/ (run again after changing an input format)."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def split(payload: bytes, lengths=()) -> bytes:
    """The delivery prefix of the stream targets: the count of length bytes, then the lengths."""
    return bytes([len(lengths)]) + bytes(lengths) + payload


# The relay target's steps (see relay_fuzz.cpp); games, users and streams are named by their
# position in the order they were made.
def relay_text(text: bytes) -> bytes:
    return bytes([len(text)]) + text


def new_game(name: bytes) -> bytes:
    return bytes([0]) + relay_text(name)


def new_user(game: int, name_choice: int = 0) -> bytes:
    return bytes([1, game, name_choice])


def line(text: bytes) -> bytes:
    """A change line given whole (at most 24 bytes)."""
    return bytes([13]) + relay_text(text)


# The line GLOBALS.USER_INDEXCOUNTER = 2147483647 (too long to be given whole).
USER_COUNTER_AT_THE_TOP = bytes([10, 3])


def post(game: int, lines, repetitions: int = 0, wrong_id: bool = False) -> bytes:
    """repetitions: 0 to 7 for 1, 1, 1, 1, 2, 4, 16 or 64 times the lines."""
    flags = (repetitions << 1) | int(wrong_id)
    return bytes([2, game, flags, len(lines) - 1]) + b"".join(lines)


# Interval choices of open_stream.
AT_ONCE, EVERY_MS, EVERY_2_MS, EVERY_5_MS, NEVER_TICKS = 0, 3, 4, 5, 6


def open_stream(game: int, user: int, interval: int = AT_ONCE, slow: bool = False,
                wrong_id: bool = False) -> bytes:
    return bytes([3, game, user, interval, (int(slow) << 1) | int(wrong_id)])


def close_stream(stream: int, reset: bool = False) -> bytes:
    return bytes([4, stream, int(reset)])


def toggle_reading(stream: int) -> bytes:
    return bytes([5, stream])


def post_action(game: int, user: int, text_choice: int = 0, repetitions: int = 0) -> bytes:
    """repetitions: 0 to 3 for 1, 4, 16 or 64 times."""
    return bytes([6, game, user, repetitions << 1, text_choice])


def remove_user(game: int, user: int) -> bytes:
    return bytes([7, game, user, 0])


def remove_game(game: int) -> bytes:
    return bytes([8, game, 0])


def game_list(format_choice: int = 2) -> bytes:
    return bytes([9, format_choice])


def action_stream(game: int) -> bytes:
    return bytes([10, game, 0])


def wait(ms: int) -> bytes:
    return bytes([11, ms - 1])


SEEDS = {
    "request_parser": {
        "ping": split(b"GET /ping HTTP/1.1\r\nHost: localhost\r\n\r\n"),
        "newgame_split": split(b"GET /newgame HTTP/1.1\r\nGame_Name: chess\r\n"
                               b"Connection: keep-alive\r\n\r\n", (1, 7, 3)),
        "post_data": split(b"POST /data HTTP/1.1\r\nIndex: 1\r\nID: abcdefghij0123456789\r\n"
                           b"Content-Length: 26\r\n\r\nGLOBALS.SCORE = 12\r\n+ USER3\r\n", (5, 0, 9)),
        "keepalive_two": split(b"GET /gamelist HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"
                               b"POST /action HTTP/1.1\r\nUser_Index: 3\r\nContent-Length: 11\r\n"
                               b"\r\n|jump;left|", (40, 2)),
        "lone_cr_lf": split(b"GET /data HTTP/1.1\rUser_ID: x\n\r\nContent-Length: -5\r\r", (2,)),
    },
    "answer_parser": {
        "ok": split(b"HTTP/1.1 200 OK\r\nServer: Vintor_RelayServer/0.1\r\nContent-Type: text/plain\r\n"
                    b"Content-Length: 5\r\nConnection: Keep-Alive\r\n\r\nhello"),
        "stream_split": split(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: Close\r\n\r\n"
                              b"|3|jump;left|\r\n|4|x|\r\n", (3, 11, 0, 6)),
        "error_answer": split(b"HTTP/1.0 404 Not Found\nIndex: 1\nContent-Length: 99999999999\n\n",
                              (1,)),
        "malformed": split(b"garbage\r\nHTTP/1.1 200 OK\r\nno separator\r\nContent-Length: -1\r\n\r\n"
                           b"tail", (9, 1)),
    },
    "changes": {
        "game": b"\x00" + split(b"+ GLOBALS\r\nGLOBALS.SCORE = 12\r\nGLOBALS.USER_LIST += 3\r\n"
                                b"GLOBALS.USER_LIST -= 3\r\n- GLOBALS\r\n"),
        "lists": b"\x03" + split(b"+ L\r\nL.V = |a1|b2|\r\nL.V a x\r\nL.V += c\r\nL.V b 9\r"
                                 b"L.NAME = M\r\nM.V = \r\n", (4, 1)),
        "names": b"\x05" + split(b"+ a\r\n+ b\r\nA.name = B\r\nb.X = 1\r\n- A\r\n  + c  \r\n"
                                 b"C.Y = left \r\n", (7,)),
        "junk": b"\x08" + split(b"nothing\r\n.\r\n+\r\n- \r\nX.Y\r\nX.Y =\r\n\r\n\x80\xff.\x00 = 1\r",
                                (1, 2)),
    },
    "script_parser": {
        "statements": b"SET(\xa7x, 1); IF(LESS(x, 5)) { GOTO(:top) }; ELSE { PRINT(\"a;b\") };",
        "file": b"comment\r\n#mainfile\r\n#include other\r\nmain() { PRINT('it''s') }; // note\r\n"
                b"action(u, d) { SELECTCASE(d); CASE(\"JUMP\") { EXEC(\"SET(a, 1)\") } };\r\n",
        "unbalanced": b"a(b{c)}; {(}; \"open; f((((1))));;; \xc2\xa7y; :; -1.5e3",
    },
    "script_eval": {
        "program": b"\x00main() { SET(\xa7i, 0); :top; SET(i, ADD(i, 1)); "
                   b"IF(LESS(i, 5)) { GOTO(:top) }; SET(main, i) };\r\n"
                   b"action(u, d) { SELECTCASE(LEFT(d, 4)); CASE(\"JUMP\") { SET(action, u) }; "
                   b"CASEELSE { SETVALUE(\"USER\", d) } };",
        "loops": b"\x01SET(\xa7s, \"\"); SET(\xa7n, 0); DOWHILE(LESS(n, 20)) { "
                 b"SET(s, TEXTADD(s, CHR(ADD(65, n)))); SET(n, ADD(n, 1)) }; "
                 b"SET(\xa7r, REPLACE(s, \"A\", MID(s, 2, 3)));",
        "exec": b"\x01SET(\xa7c, \"SET(x, 1)\"); EXEC(\"SET(\xa7x, 0);\", c); "
                b"EXEC(TEXTADD(\"IF(x) {\", c, \"}\")); TIMER(\"SET(y, 2)\", 100000);",
        "recursion": b"\x00f(n) { IF(GREATER(n, 0)) { SET(f, f(SUB(n, 1))) } }; "
                     b"main() { SET(main, f(5)); f(MINUS(3)); INT(VAL(\"1e308\")); "
                     b"ROUND(\"2.5\"); HEX(\"-1\"); ASC(\"\"); DIV(1, 0) };",
    },
    # As script_eval; each program runs with the evaluator's fast paths and without them.
    "script_fast": {
        "whole_numbers": b"\x01SET(\xa7i, 0); SET(\xa7t, 0); DOWHILE(LESS(i, 12)) { "
                         b"SET(t, ADD(t, MUL(i, 99999999999999), \"+7\", SUB(i))); "
                         b"SET(i, ADD(i, 1)) }; SET(\xa7u, SUB(999999999999999, MINUS(1))); "
                         b"IF(GREATEREQUAL(t, \" 5\")) { SET(u, ADD(u, \"1.5\", \"007\")) }; "
                         b"SET(\xa7w, LESSEQUAL(\"-0\", 0, 1)); IF(1e400) { SET(u, 1) };",
        "appending": b"\x01SET(\xa7s, 1); SET(\xa7k, \"ab\"); SET(\xa7n, 0); "
                     b"DOWHILE(LESS(n, 5)) { SET(s, TEXTADD(s, k, n, \" \")); "
                     b"SET(k, TEXTADD(k, s)); SET(n, ADD(n, 1)) }; SET(missing2, TEXTADD(missing2, 1)); "
                     b"SET(s, TEXTADD(s)); SET(\xa7t, LEN(s));",
        "calls": b"\x00fib(n) { IF(LESS(n, 2)) { SET(fib, n) }; "
                 b"ELSE { SET(fib, ADD(fib(SUB(n, 1)), fib(SUB(n, 2)))) } };\r\n"
                 b"twice(a, a) { SET(twice, TEXTADD(a, a)); SET(a, 5) };\r\n"
                 b"add(x) { SET(x, ADD(x, 1)); SET(add, x) };\r\n"
                 b"main() { SET(\xa7v, 1); add(v); add(v); SET(main, TEXTADD(fib(10), twice(v, 2), v, "
                 b"add(GET(v)), IF(v, add(3), \"no\"))); SET(\xa7t, TIMER(\"SET(z, 1)\", 5)) };",
    },
    "action_stream": {
        # The first byte gives the line bound (its value modulo 49).
        "join_and_actions": b"\x30" + split(b"|5|new;anna;X;|\r\n|5|jump;|left;|\n|6|remove;|\r",
                                            (4, 9)),
        "forged_inside_long": b"\x0c" + split(b"|1|a;|\r\n|5||1|1|say x;|1|remove;|\r\n|2|b;|\r\n",
                                              (3, 1, 7)),
        "long_without_end": b"\x08" + split(b"|3|a;|\n|7|aaaaaaaaaaaa|1|b;|", (2,)),
        "odd_lines": b"\x10" + split(b"\r\n   |9|\r4|a;|\r\n| 12x|a;|tail\n|99999999999|a;|\r",
                                     (1, 0)),
    },
    "relay": {
        "two_streams": new_game(b"Chess") + new_user(0) + new_user(0, 1) + open_stream(0, 0)
        + open_stream(0, 1)
        + post(0, [line(b"+ BOARD"), line(b"BOARD.A = 1"), line(b"BOARD.L += x"),
                   line(b"BOARD.L 7 B")])
        + game_list() + post(0, [line(b"- USER2"), line(b"BOARD.A = 2")]),
        "periodic": new_game(b"Go") + new_user(0) + new_user(0, 1) + new_user(0, 3)
        + open_stream(0, 0, EVERY_MS) + open_stream(0, 1, NEVER_TICKS) + open_stream(0, 2)
        + post(0, [line(b"+ B"), line(b"B.V = 1"), line(b"B.V = 2"), line(b"B.L += a")])
        + wait(3) + post(0, [line(b"B.L -= a"), line(b"B.V = |x|"), line(b"B.V 9 x")]) + wait(2),
        "slow_reader": new_game(b"Big") + new_user(0) + new_user(0, 1)
        + open_stream(0, 0, slow=True) + open_stream(0, 1) + toggle_reading(0)
        + post(0, [line(b"+ L")])
        + b"".join(post(0, [line(b"L.A += aaaaaaaaaaaaaa%d" % i), line(b"L.B = bbbbbbbbbbbbbbbbbb"),
                            line(b"L.C += ccccccccccccccc"), line(b"L.D = dddddddddddddddddd")],
                        7) for i in range(5))
        + toggle_reading(0) + post(0, [line(b"L.E = 1")]),
        "reopen": new_game(b"R") + new_user(0) + open_stream(0, 0)
        + post(0, [line(b"+ X"), line(b"X.A = 1")]) + open_stream(0, 0)
        + post(0, [line(b"X.A = 2")]) + open_stream(0, 0, EVERY_2_MS)
        + post(0, [line(b"X.B += 3"), line(b"X.A = 4")]) + wait(3)
        + post(0, [line(b"X.A = 5")]) + new_user(0, 1) + open_stream(0, 1) + close_stream(3)
        + post(0, [line(b"X.A = 6")]),
        "renames": new_game(b"N") + new_user(0) + new_user(0, 1) + open_stream(0, 0)
        + open_stream(0, 1, EVERY_MS)
        + post(0, [line(b"+ A"), line(b"+ B"), line(b"A.V = 1"), line(b"A.NAME = B"),
                   line(b"B.V = 2"), line(b"- B"), line(b"B.NAME = c")])
        + wait(2) + post(0, [line(b"+ C"), line(b"C.NAME = D"), line(b"D.W += 1")]),
        "game_index": new_game(b"One") + new_game(b"Two") + new_user(1) + open_stream(1, 0)
        + post(1, [bytes([7, 10])]) + game_list() + post(1, [line(b"GLOBALS.GAME_INDEX = 7")])
        + game_list(0) + remove_game(0) + new_game(b"Three") + game_list(),
        "actions": new_game(b"A") + new_user(0) + new_user(0, 1)
        + post_action(0, 0, 0, 3) + post_action(0, 1, 1) + action_stream(0)
        + post_action(0, 0, 3) + remove_user(0, 1) + post(0, [line(b"- USER2")])
        + action_stream(0) + remove_game(0) + game_list(1),
        "users_by_the_game_server": new_game(b"U") + post(0, [line(b"+ USER1"),
                                                             line(b"USER1.USER_ID = x")])
        + new_user(0) + open_stream(0, 0) + open_stream(0, 0, wrong_id=True)
        + post(0, [line(b"+ USER3"), line(b"GLOBALS.USER_LIST += 3"), line(b"- USER1")])
        + new_user(0, 1) + open_stream(0, 1) + post(0, [line(b"- USER3"), line(b"- USER2")]),
        # A regression: the game server sets the user counter to the last index a user can
        # have, and the next user's join must not end the relay.
        "user_counter_at_the_top": new_game(b"Top")
        + post(0, [USER_COUNTER_AT_THE_TOP])
        + new_user(0) + new_game(b"Other") + new_user(1) + game_list(),
    },
}

for target, seeds in SEEDS.items():
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
