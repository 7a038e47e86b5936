#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/ (run again after changing an input format)."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def split(payload: bytes, lengths=()) -> bytes:
    """The delivery prefix of the stream targets: the count of length bytes, then the lengths."""
    return bytes([len(lengths)]) + bytes(lengths) + payload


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
}

for target, seeds in SEEDS.items():
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
