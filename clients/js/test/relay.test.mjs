// The client against a real relay started as a process (VINTOR_BIN names the folder of the
// built programs; without it the test is skipped). The test plays the game server itself:
// it creates the game and posts changes with plain requests.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync, existsSync } from "node:fs";
import { createServer, connect } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Player, Relay, RelayError, rejoinByName } from "../vintor.js";

const BIN = process.env.VINTOR_BIN;
const RELAY = BIN ? join(BIN, "Vintor_RelayServer") : "";
const skip = !BIN || !existsSync(RELAY) ? "VINTOR_BIN does not name a folder with Vintor_RelayServer" : false;

const freePort = () => new Promise((resolve) => {
  const s = createServer().listen(0, "127.0.0.1", () => {
    const { port } = s.address();
    s.close(() => resolve(port));
  });
});

const listening = (port) => new Promise((resolve) => {
  const c = connect(port, "127.0.0.1", () => { c.destroy(); resolve(true); });
  c.on("error", () => resolve(false));
});

async function until(what, predicate, ms = 15000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await predicate()) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error("timed out waiting for " + what);
}

async function startRelay(t) {
  const home = mkdtempSync(join(tmpdir(), "vintor-js-"));
  const port = await freePort();
  writeFileSync(join(home, "data.serverport"), port + "\r\n");
  const proc = spawn(RELAY, ["-CONSOLE", "-STARTSERVER"], {
    env: { ...process.env, VINTOR_HOME: home, XDG_CONFIG_HOME: home + ".config", DISPLAY: "" },
    stdio: ["ignore", "ignore", "inherit"],
  });
  t.after(() => {
    proc.kill("SIGKILL");
    rmSync(home, { recursive: true, force: true });
    rmSync(home + ".config", { recursive: true, force: true });
  });
  await until("the relay to listen", () => listening(port));
  return "http://127.0.0.1:" + port;
}

// The game server's side: a game and its posts.
async function newGame(base, name) {
  const a = await fetch(base + "/newgame", { headers: { Game_Name: name } });
  assert.equal(a.statusText, "OK");
  return { index: a.headers.get("Index"), id: a.headers.get("ID") };
}

async function post(base, game, text) {
  const a = await fetch(base + "/data", { method: "POST", headers: { Index: game.index, ID: game.id }, body: text });
  assert.equal(a.statusText, "OK");
}

test("joins, follows the state, acts, and opens a broken stream again with the whole state", { skip }, async (t) => {
  const base = await startRelay(t);
  const relay = new Relay(base);
  const game = await newGame(base, "Chess");
  await post(base, game, "+ BOARD\r\nBOARD.CELLS = ---\r\n+ OLD\r\n");
  assert.deepEqual(await relay.gameList(), [{ index: Number(game.index), users: 0, name: "Chess" }]);

  const player = new Player(relay);
  const changes = [];
  player.on("change", (change, line) => changes.push(line));
  let resyncs = 0;
  player.on("resync", () => resyncs++);
  const { userIndex } = await player.join(Number(game.index), "anna");
  assert.equal(userIndex, 1);
  await until("the state", () => player.area.get("board", "cells") === "---");
  await post(base, game, "BOARD.CELLS 9 X\r\nBOARD.LIST += a\r\n");
  await until("the changes", () => player.area.get("BOARD", "LIST") === "|a|");
  assert.ok(changes.includes("BOARD.LIST += a"));

  // Another stream of the same user ends this one; meanwhile the state changes. The player
  // opens its stream again, asks for the whole state and holds it.
  const thief = await fetch(base + "/data", { headers: { ...player.headers(), Interval: "0" } });
  await post(base, game, "- OLD\r\n+ NEW\r\nNEW.V = 5\r\n");
  await thief.body.cancel();
  await until("the whole state again", () => resyncs === 1 && player.area.get("NEW", "V") === "5");
  assert.equal(player.area.object("OLD"), undefined);
  await post(base, game, "BOARD.CELLS = X--\r\n");
  await until("a change after it", () => player.area.get("BOARD", "CELLS") === "X--");

  // An action reaches the game server's action stream.
  const actions = await fetch(base + "/actions", { headers: { Index: game.index, ID: game.id } });
  await player.act("say hi");
  const reader = actions.body.getReader();
  let seen = "";
  while (!seen.includes("|say hi;|")) seen += new TextDecoder().decode((await reader.read()).value);
  assert.match(seen, /\|1\|new;anna;[0-9a-f]{64};\|/);
  await reader.cancel();

  await player.leave();
  assert.equal(player.ended, true);
  await until("the user's removal request", async () => (await relay.gameList())[0].users === 1);
});

test("a user the game took out ends, and leaving after it is no failure", { skip }, async (t) => {
  const base = await startRelay(t);
  const relay = new Relay(base);
  const game = await newGame(base, "Chat");
  const player = new Player(relay);
  const ends = [];
  player.on("end", (e) => ends.push(e.reason));
  await player.join(Number(game.index), "bob");
  await until("the join", () => player.area.get("GLOBALS", "USER_LIST") === "|1|");
  await post(base, game, "- USER1\r\n");
  await until("the end", () => ends.length === 1);
  assert.equal(player.removed, true);
  assert.deepEqual(ends, ["removed from the game"]);
  await player.leave();

  // A name in Windows-1252 goes out and comes back as it was.
  const other = new Player(relay);
  await other.join(Number(game.index), "J\u00fcrgen \u20ac");
  await until("the name", () => other.area.get("USER2", "USER_NAME") === "J\u00fcrgen \u20ac");
  other.stop();
  await assert.rejects(relay.newUser(99, "x"), (e) => e instanceof RelayError && e.reason === "game not found");
  await assert.rejects(new Player(relay).join(Number(game.index), "a|b"), (e) => e.reason === "invalid user-name");
});

test("a player whose game was made anew joins the game of its name again", { skip }, async (t) => {
  const base = await startRelay(t);
  const relay = new Relay(base);
  const old = await newGame(base, "Lobby");
  await post(base, old, "+ OLDROOM\r\nOLDROOM.V = 1\r\n");
  const player = new Player(relay, { rejoin: rejoinByName("Lobby") });
  const rejoins = [];
  player.on("rejoined", (e) => rejoins.push(e));
  await player.join(Number(old.index), "cleo");
  await until("the first game's state", () => player.area.get("OLDROOM", "V") === "1");

  // The game server lost its game and makes it anew: the player follows it by its name.
  const gone = await fetch(base + "/removegame", { headers: { Index: old.index, ID: old.id } });
  assert.equal(gone.statusText, "OK");
  const made = await newGame(base, "Lobby");
  await post(base, made, "+ ROOM\r\nROOM.V = 2\r\n");
  await until("the new game's state", () => player.area.get("ROOM", "V") === "2");
  assert.equal(player.gameIndex, Number(made.index));
  assert.deepEqual(rejoins, [{ gameIndex: Number(made.index), userIndex: player.userIndex }]);
  assert.equal(player.area.object("OLDROOM"), undefined);
  assert.equal(player.area.get("USER" + player.userIndex, "USER_NAME"), "cleo");
  assert.equal(player.ended, false);
  await player.leave();
});
