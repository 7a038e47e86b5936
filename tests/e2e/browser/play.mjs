// The browser side of tests/e2e/browser_test.py: headless Chromium driven with playwright-core
// through its DevTools protocol. Two pages join the tic-tac-toe game and play it to the end by
// clicking the board; two more play a turn of the card game; a page of the playground follows
// a chat that two players of the JavaScript client (in Node) hold. Screenshots of the pages are taken and read back: the board
// must show each mark in its cell. Exits non-zero with the reason on the first failure.
//
// Environment: RELAY_URL (the relay, serving the pages under /web/), CHROMIUM (the browser),
// PLAYWRIGHT (the folder of the playwright-core package), SHOTS (where screenshots go),
// CLIENT (clients/js/vintor.js).
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { writeFileSync } from "node:fs";
import { join as joinPath } from "node:path";
import { pathToFileURL } from "node:url";
import { inflateSync } from "node:zlib";

const { chromium } = createRequire(import.meta.url)(process.env.PLAYWRIGHT);
const { Player, Relay } = await import(pathToFileURL(process.env.CLIENT).href);
const RELAY = process.env.RELAY_URL;
const SHOTS = process.env.SHOTS;
// Waits of the page for what the game does, in milliseconds.
const WAIT = 30000;

// ---- reading a screenshot -----------------------------------------------------------------

// A PNG as {width, height, pixel(x, y) -> [r, g, b]}: 8-bit RGB or RGBA, not interlaced, as
// Chromium writes them.
function readPng(buffer) {
  assert.equal(buffer.readUInt32BE(0), 0x89504e47, "not a PNG");
  let at = 8;
  let width = 0;
  let height = 0;
  let channels = 0;
  const data = [];
  while (at < buffer.length) {
    const length = buffer.readUInt32BE(at);
    const type = buffer.toString("latin1", at + 4, at + 8);
    const body = buffer.subarray(at + 8, at + 8 + length);
    if (type === "IHDR") {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      assert.equal(body[8], 8, "bit depth");
      channels = { 2: 3, 6: 4 }[body[9]];
      assert.ok(channels, "colour type " + body[9]);
      assert.equal(body[12], 0, "interlaced");
    } else if (type === "IDAT") {
      data.push(body);
    }
    at += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const pixels = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x++) {
      const a = x >= channels ? pixels[y * stride + x - channels] : 0;
      const b = y > 0 ? pixels[(y - 1) * stride + x] : 0;
      const c = x >= channels && y > 0 ? pixels[(y - 1) * stride + x - channels] : 0;
      let v = line[x];
      if (filter === 1) v += a;
      else if (filter === 2) v += b;
      else if (filter === 3) v += (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a);
        const pb = Math.abs(p - b);
        const pc = Math.abs(p - c);
        v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      pixels[y * stride + x] = v & 0xff;
    }
  }
  return {
    width, height,
    pixel: (x, y) => [...pixels.subarray(y * stride + x * channels, y * stride + x * channels + 3)],
  };
}

// The mark a cell of the screenshot shows by its colours: X is drawn red, O blue (style.css),
// a free cell is white.
function markIn(png, box) {
  let red = 0;
  let blue = 0;
  for (let y = Math.ceil(box.y); y < box.y + box.height; y++) {
    for (let x = Math.ceil(box.x); x < box.x + box.width; x++) {
      const [r, g, b] = png.pixel(x, y);
      if (r > 180 && g < 80 && b < 80) red++;
      if (b > 180 && r < 60 && g < 120) blue++;
    }
  }
  const area = box.width * box.height;
  if (red > area * 0.05 && blue === 0) return "X";
  if (blue > area * 0.05 && red === 0) return "O";
  if (red === 0 && blue === 0) return "-";
  return "?";
}

// Takes a screenshot of the page and tells the cells it shows, row by row.
async function boardInScreenshot(page, name) {
  // The boxes are the viewport's: the board is brought into it and the viewport taken.
  await page.locator("#board").scrollIntoViewIfNeeded();
  const shot = await page.screenshot();
  writeFileSync(joinPath(SHOTS, name + ".png"), shot);
  const png = readPng(shot);
  let cells = "";
  for (let cell = 1; cell <= 9; cell++) {
    const box = await page.locator(`#board button[data-cell="${cell}"]`).boundingBox();
    cells += markIn(png, box);
  }
  return cells;
}

// ---- the pages ----------------------------------------------------------------------------

// Opens a page and joins the game of that name. With `from`, the page is loaded from that
// address and speaks to the relay at RELAY as a page of another origin.
async function join(page, file, gameName, name, from = "") {
  const query = from ? `&relay=${encodeURIComponent(RELAY)}` : "";
  await page.goto(`${from || RELAY}/web/${file}?name=${name}${query}`);
  const option = page.locator("#games option", { hasText: `: ${gameName} (` });
  await option.first().waitFor({ state: "attached", timeout: WAIT });
  await page.selectOption("#games", await option.first().getAttribute("value"));
  await page.click("#join");
  await page.locator("#playing:not(.hidden)").waitFor({ timeout: WAIT });
}

const text = (page, selector) => page.locator(selector).textContent();

async function until(what, predicate) {
  const end = Date.now() + WAIT;
  while (Date.now() < end) {
    if (await predicate()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error("timed out waiting for " + what);
}

async function cellsOf(page) {
  let cells = "";
  for (let cell = 1; cell <= 9; cell++)
    cells += (await text(page, `#board button[data-cell="${cell}"]`)) || "-";
  return cells;
}

async function ticTacToe(browser) {
  const x = await (await browser.newContext()).newPage();
  const o = await (await browser.newContext()).newPage();
  for (const page of [x, o]) page.on("pageerror", (e) => { throw e; });
  await join(x, "tictactoe.html", "ttt", "xena");
  await until("X's seat", async () => (await text(x, "#role")) === "X");
  // Time enough for every move whatever the machine's load; set before the round starts.
  await x.fill("#seconds", "300");
  await x.click("#set-seconds");
  await until("the time per move", async () => (await x.inputValue("#seconds")) === "300");
  await join(o, "tictactoe.html", "ttt", "otto");
  await until("O's seat", async () => (await text(o, "#role")) === "O");
  await until("the round", async () => (await text(x, "#turn")) === "X to move,");
  // The turn clock counts down on both pages.
  const clock = Number.parseInt(await text(x, "#clock"), 10);
  assert.ok(clock > 0 && clock <= 300, "clock " + clock);
  await until("the clock to count down", async () => Number.parseInt(await text(o, "#clock"), 10) < clock);

  let expected = "---------";
  for (const [page, mark, cell] of [[x, "X", 1], [o, "O", 4], [x, "X", 2], [o, "O", 5], [x, "X", 3]]) {
    await page.click(`#board button[data-cell="${cell}"]`);
    expected = expected.slice(0, cell - 1) + mark + expected.slice(cell);
    for (const p of [x, o]) await until(`${mark} in cell ${cell}`, async () => (await cellsOf(p)) === expected);
  }
  for (const p of [x, o]) {
    await until("the result", async () => (await text(p, "#result")) === "Result: X wins");
    assert.equal(await text(p, "#message"), "X wins");
  }
  assert.equal(await boardInScreenshot(x, "tictactoe-x"), "XXXOO----");
  assert.equal(await boardInScreenshot(o, "tictactoe-o"), "XXXOO----");
  console.log("tic-tac-toe played to the end: XXXOO----, X wins, on both pages and screenshots");
}

// Two pages play the card game: each shows its own five cards; the player to move plays one
// that goes on the top card (or draws), and the other page shows the card on the table.
async function cardGame(browser) {
  const a = await (await browser.newContext()).newPage();
  const b = await (await browser.newContext()).newPage();
  for (const page of [a, b]) page.on("pageerror", (e) => { throw e; });
  await join(a, "cards.html", "cards", "anna");
  await until("anna's seat", async () => (await text(a, "#role")) === "sit at seat 1");
  await join(b, "cards.html", "cards", "bert");
  const hand = (page) => page.locator("#hand button");
  for (const p of [a, b]) await until("five cards in each hand", async () => (await hand(p).count()) === 5);
  await until("anna's turn", async () => (await text(a, "#turn")) === "It is your turn.");
  assert.equal(await text(b, "#turn"), "");
  assert.equal(await b.locator("#hand button:enabled").count(), 0);

  const top = await a.locator("#top").getAttribute("data-card");
  const cards = await hand(a).evaluateAll((buttons) => buttons.map((e) => e.dataset.card));
  const playable = cards.find((c) => c[0] === top[0] || c[1] === top[1]);
  if (playable) {
    await a.click(`#hand button[data-card="${playable}"]`);
    await until("the played card on bert's table", async () =>
      (await b.locator("#top").getAttribute("data-card")) === playable);
    await until("four cards in anna's hand", async () => (await hand(a).count()) === 4);
  } else {
    await a.click("#draw");
    await until("six cards in anna's hand", async () => (await hand(a).count()) === 6);
  }
  await until("bert's turn", async () => (await text(b, "#turn")) === "It is your turn.");
  await until("anna's cards to wait", async () => (await a.locator("#hand button:enabled").count()) === 0);
  for (const [page, name] of [[a, "cards-anna"], [b, "cards-bert"]])
    writeFileSync(joinPath(SHOTS, name + ".png"), await page.screenshot());
  console.log(`the card game was played in two pages: anna ${playable ? "played " + playable : "drew"}`);
}

async function playgroundFollowsAChat(browser) {
  const page = await (await browser.newContext()).newPage();
  page.on("pageerror", (e) => { throw e; });
  // Loaded under the relay's other name, the page is of another origin than the relay it
  // plays on: every request is a cross-origin one, with the browser's preflight.
  const other = RELAY.replace("127.0.0.1", "localhost");
  assert.notEqual(other, RELAY);
  await join(page, "index.html", "chat", "watcher", other);
  const cell = (object, value) => page.locator(`#state tr[data-object="${object}"][data-value="${value}"] td.text`);
  // A value's text in the table as it is now; null while the table has no such row.
  const read = (object, value) => page.evaluate(([o, v]) =>
    document.querySelector(`#state tr[data-object="${o}"][data-value="${v}"] td.text`)?.textContent ?? null,
  [object, value]);
  // The chat's newest line (named by CHAT.COUNT) is the one of the given text.
  const newest = async (line) => {
    const count = await read("CHAT", "COUNT");
    return count !== null && (await read("CHAT", "LINE" + (Number(count) % 20))) === line;
  };
  await until("the watcher's join in the table", () => newest("* watcher has joined"));

  // Two players of the JavaScript client, in Node, hold the chat.
  const relay = new Relay(RELAY);
  const games = await relay.gameList();
  const chat = games.find((g) => g.name === "chat");
  const anna = new Player(relay);
  const bob = new Player(relay);
  await anna.join(chat.index, "anna");
  await until("anna's join in the table", () => newest("* anna has joined"));
  await bob.join(chat.index, "bob");
  await until("bob's join in the table", () => newest("* bob has joined"));
  let n = Number(await read("CHAT", "COUNT"));
  for (const [who, words] of [[anna, "hello"], [bob, "hi anna"], [anna, "how are you"]]) {
    await who.act("say " + words);
    n += 1;
    const line = `${who === anna ? "anna" : "bob"}: ${words.toUpperCase()}`;
    await until(`"${line}" in the table`, async () =>
      (await read("CHAT", "COUNT")) === String(n) && newest(line));
  }
  assert.notEqual(await page.evaluate(() => location.origin), new URL(RELAY).origin);
  await page.locator("#stream", { hasText: "CHAT.LINE" + (n % 20) + " = anna: HOW ARE YOU" }).waitFor({ timeout: WAIT });
  // The screenshot shows the table: its rows are drawn in the page's text colour.
  await cell("CHAT", "LINE" + (n % 20)).scrollIntoViewIfNeeded();
  const shot = await page.screenshot();
  writeFileSync(joinPath(SHOTS, "playground.png"), shot);
  const png = readPng(shot);
  const box = await cell("CHAT", "LINE" + (n % 20)).boundingBox();
  let ink = 0;
  for (let y = Math.ceil(box.y); y < box.y + box.height; y++)
    for (let x = Math.ceil(box.x); x < box.x + box.width; x++) if (png.pixel(x, y)[0] < 100) ink++;
  assert.ok(ink > 20, "the table's cell holds no text in the screenshot");
  await anna.leave();
  await bob.leave();
  console.log(`the playground's table followed the chat to line ${n}, as a page of ${await page.evaluate(() => location.origin)}`);
}

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM,
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
});
try {
  await ticTacToe(browser);
  await cardGame(browser);
  await playgroundFollowsAChat(browser);
} finally {
  await browser.close();
}
