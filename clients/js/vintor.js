// A player's client of a Vintor relay server, for browsers and Node (18 or later): the game
// list, joining, the user stream read with fetch and applied to a local copy of the game's area
// by the same rules as the relay's model, an event for every change, actions, leaving, and a
// stream that opens again by itself asking for the whole state (the Resync header).
// One ES module without dependencies.

// ---- the model: change lines and the area they build ---------------------------------------

// The set types of a value change.
export const SET = 1;
export const ADD = 2;
export const REMOVE = 3;
export const SET_END = 4;

// Text on the wire is one byte per character, Windows-1252. The relay upper-cases names by one
// Windows-1252 table: a to z, the accented letters from 0xE0 on (not the division sign, not
// the sharp s), and the four letters of 0x80 to 0x9F that have a capital.
const UPPER_SPECIAL = new Map([
  ["\u0161", "\u0160"], ["\u0153", "\u0152"], ["\u017E", "\u017D"], ["\u00FF", "\u0178"],
]);

function upperChar(c) {
  const code = c.charCodeAt(0);
  if (code >= 0x61 && code <= 0x7A) return String.fromCharCode(code - 32);
  if (code >= 0xE0 && code <= 0xFE && code !== 0xF7) return String.fromCharCode(code - 32);
  return UPPER_SPECIAL.get(c) ?? c;
}

// Upper case by the relay's Windows-1252 table.
export function upper(text) {
  let out = "";
  for (const c of text) out += upperChar(c);
  return out;
}

function trimBlanks(text) {
  let start = 0;
  let end = text.length;
  while (start < end && text[start] === " ") start++;
  while (end > start && text[end - 1] === " ") end--;
  return text.slice(start, end);
}

// The form in which object and value names are stored and compared.
export function normName(name) {
  return upper(trimBlanks(name));
}

// One change line as a change: {kind: "+"} creates an object, {kind: "-"} removes it, and
// {kind: "=", name, type, value, rest} changes one value ("rest" is what follows the key of a
// set end). Null when the line is not a change. Names are taken as written.
export function readChange(line) {
  const s = trimBlanks(line);
  const dot = s.indexOf(".");
  if (dot < 0) {
    const p = s.indexOf(" ");
    if (p < 0) return null;
    const sign = s.slice(0, p);
    if (sign !== "+" && sign !== "-") return null;
    return { kind: sign, object: s.slice(p + 1).replace(/^ +/, "") };
  }
  const object = s.slice(0, dot);
  const t = s.slice(dot + 1);
  const p = t.indexOf(" ");
  if (p < 0) return null;
  const name = t.slice(0, p);
  const u = t.slice(p + 1).replace(/^ +/, "");
  const q = u.indexOf(" ");
  if (q < 0) return null;
  const op = u.slice(0, q);
  const value = u.slice(q + 1);
  const type = op === "=" ? SET : op === "+=" ? ADD : op === "-=" ? REMOVE : SET_END;
  return { kind: "=", object, name, type, value, rest: type === SET_END ? op : "" };
}

// The line of a change.
export function changeLine(change) {
  if (change.kind === "+" || change.kind === "-") return change.kind + " " + change.object;
  const head = change.object + "." + change.name + " ";
  switch (change.type) {
    case SET: return head + "= " + change.value;
    case ADD: return head + "+= " + change.value;
    case REMOVE: return head + "-= " + change.value;
    case SET_END: return head + change.rest + " " + change.value;
    default: return "";
  }
}

// Splits what has arrived of a change list into its lines: a line ends with CR LF or a lone
// CR (a lone LF stays part of its line); blanks around a line are dropped and empty lines
// skipped. Returns the complete lines and the unfinished rest, to be put in front of what
// comes next (a CR at the very end stays in it: its LF may be still on the way).
export function splitLines(text) {
  const lines = [];
  let start = 0;
  for (let i = 0; i < text.length - 1; i++) {
    if (text[i] !== "\r") continue;
    const line = trimBlanks(text.slice(start, i));
    if (line) lines.push(line);
    if (text[i + 1] === "\n") i++;
    start = i + 1;
  }
  return { lines, rest: text.slice(start) };
}

// The changes of a whole change list; text after its last line end is no line.
export function readChanges(text) {
  return splitLines(text + "\n").lines.map(readChange).filter((c) => c !== null);
}

// ---- "|" lists ----

export function listAdd(list, item) {
  return (list === "" ? "|" : list) + item + "|";
}

// Every "|item|" left to right, not overlapping, becomes "|"; letter case counts.
export function listRemove(list, item) {
  return list.split("|" + item + "|").join("|");
}

// Whether item is an element; a plain value is taken as a list of itself.
export function listContains(list, item) {
  let l = list;
  if (!l.endsWith("|")) l += "|";
  if (!l.startsWith("|")) l = "|" + l;
  return l.includes("|" + item + "|");
}

function elements(list) {
  const parts = list.slice(1).split("|");
  parts.pop(); // the text after the last separator is no element
  return parts;
}

// The rest of the first element that begins with key (letter case ignored), else "".
export function listGetEnd(list, key) {
  if (!list.startsWith("|")) return "";
  const k = upper(key);
  for (const e of elements(list)) if (upper(e).startsWith(k)) return e.slice(key.length);
  return "";
}

export function listSetEnd(list, key, rest, ignoreCase) {
  const l = list === "" ? "|" : list;
  if (!l.startsWith("|")) return "";
  const probe = ignoreCase ? upper(key) : key;
  const parts = l.slice(1).split("|");
  for (let i = 0; i < parts.length - 1; i++) {
    if ((ignoreCase ? upper(parts[i]) : parts[i]).startsWith(probe)) {
      parts[i] = key + rest;
      return "|" + parts.join("|");
    }
  }
  return l + key + rest + "|";
}

function applyValue(values, name, type, value, rest) {
  const old = values.get(name);
  if (old !== undefined) {
    if (type === SET) values.set(name, value);
    else if (type === ADD) values.set(name, listAdd(old, value));
    else if (type === REMOVE) values.set(name, listRemove(old, value));
    else if (type === SET_END) values.set(name, listSetEnd(old, value, rest, true));
    return;
  }
  if (type === SET) values.set(name, value);
  else if (type === REMOVE) values.set(name, "");
  else if (type === SET_END) values.set(name, listSetEnd("", value, rest, false));
  else values.set(name, listAdd("", value));
}

// The game state as change lines build it: objects in order, each with its values (a Map in
// the order they were first set). Removing an object moves the last one into its place, as
// the relay's area does.
export class Area {
  constructor() {
    this.objects = [];
  }

  clear() {
    this.objects = [];
  }

  // The object of that name (any case): {name, values}, or undefined.
  object(name) {
    const n = normName(name);
    return this.objects.find((o) => o.name === n);
  }

  // A value's text, or undefined when the object or the value is missing.
  get(objectName, valueName) {
    return this.object(objectName)?.values.get(normName(valueName));
  }

  // Applies a change; false when it changed nothing (a missing object, a name already taken).
  apply(change) {
    if (change.kind === "+") {
      if (this.object(change.object)) return false;
      const name = normName(change.object);
      this.objects.push({ name, values: new Map([["NAME", name], ["INVISIBLE", "*"]]) });
      return true;
    }
    if (change.kind === "-") {
      const n = normName(change.object);
      const at = this.objects.findIndex((o) => o.name === n);
      if (at < 0) return false;
      const last = this.objects.pop();
      if (at < this.objects.length) this.objects[at] = last;
      return true;
    }
    const o = this.object(change.object);
    if (!o) return false;
    applyValue(o.values, normName(change.name), change.type, change.value, change.rest);
    return true;
  }

  // Applies one line; the change, or null when the line is not one.
  applyLine(line) {
    const change = readChange(line);
    if (change) this.apply(change);
    return change;
  }

  // The area's text form: a creation line per object, then a line per value.
  toLines() {
    const lines = [];
    for (const o of this.objects) {
      lines.push("+ " + o.name);
      for (const [k, v] of o.values) lines.push(o.name + "." + k + " = " + v);
    }
    return lines;
  }
}

// ---- the relay ------------------------------------------------------------------------------

// Bytes of the wire as text, and text as bytes: Windows-1252, one byte per character. A
// character it has no byte for is sent as "?".
const HIGH = "\u20AC\u0081\u201A\u0192\u201E\u2026\u2020\u2021\u02C6\u2030\u0160\u2039\u0152" +
  "\u008D\u017D\u008F\u0090\u2018\u2019\u201C\u201D\u2022\u2013\u2014\u02DC\u2122\u0161\u203A" +
  "\u0153\u009D\u017E\u0178";
const TO_BYTE = new Map([...HIGH].map((c, i) => [c, 0x80 + i]));

export function decodeText(bytes) {
  let out = "";
  for (const b of bytes) out += b >= 0x80 && b < 0xA0 ? HIGH[b - 0x80] : String.fromCharCode(b);
  return out;
}

export function encodeText(text) {
  const out = new Uint8Array(text.length);
  let n = 0;
  for (const c of text) {
    const code = c.charCodeAt(0);
    if (c.length === 1 && (code < 0x80 || (code >= 0xA0 && code <= 0xFF))) out[n++] = code;
    else out[n++] = TO_BYTE.get(c) ?? 0x3F;
  }
  return out.slice(0, n);
}

// A text as a header value: fetch sends each character below 256 as its byte, so the text's
// Windows-1252 bytes are given as such characters.
export function headerText(text) {
  return String.fromCharCode(...encodeText(text));
}

// A refusal of the relay: `reason` is its reason text ("game not found", "invalid
// user-data", ...), or what kept the request from being answered.
export class RelayError extends Error {
  constructor(reason) {
    super("relay: " + reason);
    this.name = "RelayError";
    this.reason = reason;
  }
}

// Waits before a broken stream is opened again: the first, and the longest after repeated
// failures (doubling in between), in milliseconds.
export const FIRST_RECONNECT_DELAY_MS = 500;
export const LONGEST_RECONNECT_DELAY_MS = 10000;

// The relay's request protocol: parameters in request headers, results in answer headers,
// success when the status line's reason text is OK. `base` is the relay's address
// ("http://localhost:10101"); empty for the relay that served the page.
export class Relay {
  constructor(base = "", { fetch: fetchFn } = {}) {
    this.base = base.replace(/\/+$/, "");
    this.fetch = fetchFn ?? globalThis.fetch.bind(globalThis);
  }

  url(page) {
    return this.base + page;
  }

  // One request; the answer when its reason text is OK, else a RelayError with the reason.
  async request(method, page, headers = {}, body = undefined, signal = undefined) {
    let answer;
    try {
      answer = await this.fetch(this.url(page), { method, headers, body, signal });
    } catch (e) {
      if (signal?.aborted) throw e;
      throw new RelayError("connection failed: " + (e?.message ?? e));
    }
    const reason = (answer.statusText ?? "").trim();
    if (reason.toUpperCase() !== "OK") {
      answer.body?.cancel?.().catch?.(() => {});
      throw new RelayError(reason || "status " + answer.status);
    }
    return answer;
  }

  // The running games: [{index, users, name}].
  async gameList() {
    const answer = await this.request("GET", "/gamelist", { ResponseContentType: "text/plain" });
    const text = decodeText(new Uint8Array(await answer.arrayBuffer()));
    const games = [];
    for (const line of text.split("\r\n")) {
      const parts = line.split("|");
      if (parts.length < 3) continue;
      games.push({ index: Number(parts[0]), users: Number(parts[1]), name: parts.slice(2).join("|") });
    }
    return games;
  }

  // Joins a game: {userIndex, userId}.
  async newUser(gameIndex, userName) {
    const answer = await this.request("GET", "/newuser", {
      Index: String(gameIndex), User_Name: headerText(userName),
    });
    return {
      userIndex: Number(answer.headers.get("User_Index")),
      userId: answer.headers.get("User_ID") ?? "",
    };
  }
}

// The action body of a typed text: a text beginning with "|" is a list of actions already,
// any other is one action ("say hi" becomes "|say hi;|").
export function actionBody(text) {
  return text.startsWith("|") ? text : "|" + text + ";|";
}

// Waits ms milliseconds, or until the signal aborts.
const sleep = (ms, signal) => new Promise((resolve) => {
  const done = () => {
    clearTimeout(timer);
    signal?.removeEventListener("abort", done);
    resolve();
  };
  const timer = setTimeout(done, ms);
  signal?.addEventListener("abort", done, { once: true });
});

// One user in one game: its local copy of the game's area, kept by the user stream.
//
// Events (player.on(name, handler), which returns a function that takes the handler off):
//   "line"     (line)                   every line of the stream, as it came
//   "change"   (change, line, applied)  every change of the stream; applied: it changed the
//                                       area (not so for a change of a missing object)
//   "resync"   ()                       the area was emptied: the whole state follows
//   "open"     ({resync})               a stream is open
//   "break"    ({reason, delayMs})      the stream broke; it is opened again after delayMs
//   "removed"  ()                       this user's index left GLOBALS.USER_LIST
//   "rejoined" ({gameIndex, userIndex})  joined again (see rejoin below); the whole state follows
//   "end"      ({reason})               the stream will not be opened again
//   "error"    (RelayError)             a request failed
//
// `rejoin(player, reason)` (optional, may be async) is asked when the relay no longer holds the
// game or the user (a relay started without its games, a game made anew by its game server):
// true when it joined again (player.join's fields set: see rejoinByName), null to be asked again
// after the next wait, false to end. Without it the player ends.
export class Player {
  constructor(relay, { interval = 0, rejoin = null } = {}) {
    this.relay = relay;
    this.interval = interval;
    this.rejoin = rejoin;
    this.area = new Area();
    this.gameIndex = 0;
    this.userIndex = 0;
    this.userId = "";
    this.userName = "";
    this.removed = false;
    this.ended = false;
    this.handlers = new Map();
    this.abort = null;
    this.running = null;
  }

  on(name, handler) {
    if (!this.handlers.has(name)) this.handlers.set(name, new Set());
    this.handlers.get(name).add(handler);
    return () => this.handlers.get(name)?.delete(handler);
  }

  emit(name, ...args) {
    for (const h of [...(this.handlers.get(name) ?? [])]) {
      try {
        h(...args);
      } catch (e) {
        console.error(e);
      }
    }
  }

  headers() {
    return { Index: String(this.gameIndex), User_Index: String(this.userIndex), User_ID: this.userId };
  }

  // Joins the game and opens the stream; resolves once joined. A stream of an earlier join
  // is closed.
  async join(gameIndex, userName) {
    const { userIndex, userId } = await this.relay.newUser(gameIndex, userName);
    if (this.abort) this.abort.abort();
    Object.assign(this, { gameIndex, userIndex, userId, userName, removed: false, ended: false });
    this.area.clear();
    this.abort = new AbortController();
    this.running = this.keepStream(this.abort.signal);
    return { userIndex };
  }

  // Posts an action ("move 5", or a whole "|...|" list).
  async act(text) {
    try {
      await this.relay.request("POST", "/action", this.headers(), encodeText(actionBody(text)));
    } catch (e) {
      this.emit("error", e);
      throw e;
    }
  }

  // Leaves the game. A user the game has taken out already (after a "leave" action, say)
  // has left: the relay's "invalid user-data" then is no failure.
  async leave() {
    const wasRemoved = this.removed;
    this.stop("left");
    if (wasRemoved) return;
    try {
      await this.relay.request("GET", "/removeuser", this.headers());
    } catch (e) {
      if (e instanceof RelayError && /^(invalid user-data|game not found)$/i.test(e.reason)) return;
      throw e;
    }
  }

  // Closes the stream for good.
  stop(reason = "stopped") {
    if (this.abort) this.abort.abort();
    this.abort = null;
    if (!this.ended) {
      this.ended = true;
      this.emit("end", { reason });
    }
  }

  async keepStream(signal) {
    let delay = FIRST_RECONNECT_DELAY_MS;
    let resync = false;
    while (!signal.aborted) {
      let reason;
      let refusal = false;
      try {
        await this.streamOnce(signal, resync);
        reason = "the stream ended";
        delay = FIRST_RECONNECT_DELAY_MS;
      } catch (e) {
        if (signal.aborted) return;
        reason = e instanceof RelayError ? e.reason : String(e?.message ?? e);
        refusal = e instanceof RelayError && !reason.startsWith("connection failed");
      }
      if (signal.aborted) return;
      // The relay no longer holds the user or the game: nothing to open again, unless the
      // player joins anew.
      if (refusal && /^(invalid user-data|game not found)$/i.test(reason)) {
        let decision = false;
        if (!this.removed && this.rejoin) {
          try {
            decision = await this.rejoin(this, reason);
          } catch (e) {
            this.emit("error", e);
            decision = null;
          }
          if (signal.aborted) return;
        }
        if (decision === true) {
          // A new user's first stream is its whole state by itself.
          this.area.clear();
          this.removed = false;
          resync = false;
          delay = FIRST_RECONNECT_DELAY_MS;
          this.emit("rejoined", { gameIndex: this.gameIndex, userIndex: this.userIndex });
          continue;
        }
        if (decision !== null) {
          this.stop(this.removed ? "removed from the game" : reason);
          return;
        }
      }
      resync = true;
      this.emit("break", { reason, delayMs: delay });
      await sleep(delay, signal);
      delay = Math.min(delay * 2, LONGEST_RECONNECT_DELAY_MS);
    }
  }

  async streamOnce(signal, resync) {
    const headers = { ...this.headers(), Interval: String(this.interval) };
    if (resync) headers.Resync = "1";
    const answer = await this.relay.request("GET", "/data", headers, undefined, signal);
    if (resync && !["", "0"].includes((answer.headers.get("Resync") ?? "").trim())) {
      this.area.clear();
      this.emit("resync");
    }
    this.emit("open", { resync });
    const ownRemoval = "GLOBALS.USER_LIST -= " + this.userIndex;
    const reader = answer.body.getReader();
    let rest = "";
    try {
      while (true) {
        const { done, value } = await reader.read();
        if (done) break;
        const split = splitLines(rest + decodeText(value));
        rest = split.rest;
        for (const line of split.lines) {
          this.emit("line", line);
          const change = readChange(line);
          if (!change) continue;
          this.emit("change", change, line, this.area.apply(change));
          if (line === ownRemoval) {
            this.removed = true;
            this.emit("removed");
          }
        }
      }
    } finally {
      reader.releaseLock?.();
    }
  }
}

// A rejoin for Player: joins the newest running game named gameName again under the player's
// user name, and waits up to patienceMs for such a game to come back (a game server that makes
// its game anew after the relay lost it); a game that does not come back has ended.
export function rejoinByName(gameName, { patienceMs = 60000 } = {}) {
  let since = null;
  return async (player) => {
    let found;
    try {
      found = (await player.relay.gameList()).filter((g) => g.name === gameName)
        .sort((a, b) => b.index - a.index)[0];
    } catch (e) {
      if (!(e instanceof RelayError)) throw e;
    }
    if (found) {
      try {
        const { userIndex, userId } = await player.relay.newUser(found.index, player.userName);
        Object.assign(player, { gameIndex: found.index, userIndex, userId });
        since = null;
        return true;
      } catch (e) {
        if (!(e instanceof RelayError)) throw e;
        player.emit("error", e);
      }
    }
    since ??= Date.now();
    return Date.now() - since < patienceMs ? null : false;
  };
}
