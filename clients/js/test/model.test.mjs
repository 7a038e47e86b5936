// The client's model against the cases the relay's model and the Python client are tested with.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import {
  Area, readChange, readChanges, changeLine, splitLines, listContains, listGetEnd,
  decodeText, encodeText, actionBody,
} from "../vintor.js";

const cases = JSON.parse(readFileSync(fileURLToPath(new URL("../../cases/changes.json", import.meta.url)), "utf8"));

test("lines read as their changes", () => {
  assert.ok(cases.read.length > 0);
  for (const c of cases.read) {
    const change = readChange(c.line);
    if (c.change === null) {
      assert.equal(change, null, c.line);
      continue;
    }
    const want = { ...c.change };
    if (want.kind === "=") assert.deepEqual(change, want, c.line);
    else assert.deepEqual(change, { kind: want.kind, object: want.object }, c.line);
    assert.equal(readChange(changeLine(change)) !== null, true, c.line);
  }
});

test("texts split into their change lines", () => {
  for (const c of cases.split) assert.deepEqual(readChanges(c.text).map(changeLine), c.lines, JSON.stringify(c.text));
});

test("lines applied give the area", () => {
  for (const c of cases.apply) {
    const area = new Area();
    for (const line of c.lines) area.applyLine(line);
    assert.deepEqual(area.toLines(), c.area, c.name);
  }
});

test("a stream split at every point gives the same lines", () => {
  for (const c of cases.split) {
    const whole = readChanges(c.text).map(changeLine);
    for (let at = 0; at <= c.text.length; at++) {
      const first = splitLines(c.text.slice(0, at));
      const second = splitLines(first.rest + c.text.slice(at) + "\n");
      const lines = [...first.lines, ...second.lines].map(readChange).filter(Boolean).map(changeLine);
      assert.deepEqual(lines, whole, JSON.stringify(c.text) + " split at " + at);
    }
  }
});

test("membership and get end read lists as the relay does", () => {
  assert.equal(listContains("|1|2|", "2"), true);
  assert.equal(listContains("1", "1"), true);
  assert.equal(listContains("|1|2|", "3"), false);
  assert.equal(listGetEnd("|A1|B2|", "b"), "2");
  assert.equal(listGetEnd("A1|B2|", "B"), "");
  assert.equal(listGetEnd("|A1|B2|", "X"), "");
});

test("Windows-1252 on the wire, both ways", () => {
  const bytes = Uint8Array.from([0x41, 0x80, 0x8A, 0x9F, 0xE9, 0x81, 0xFF]);
  const text = decodeText(bytes);
  assert.equal(text, "A\u20AC\u0160\u0178\u00E9\u0081\u00FF");
  assert.deepEqual(encodeText(text), bytes);
  assert.deepEqual(encodeText("a\u4E2Db"), Uint8Array.from([0x61, 0x3F, 0x62]));
});

test("typed texts become action bodies", () => {
  assert.equal(actionBody("say hi"), "|say hi;|");
  assert.equal(actionBody("|move 5;|move 6;|"), "|move 5;|move 6;|");
});
