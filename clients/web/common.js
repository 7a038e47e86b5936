// What every page shares: the relay (the one that served the page, or ?relay=<address>), the
// form that picks a game from the game list and joins it (and the game of the same name again
// when the relay no longer holds it), and the status line.
import { Player, Relay, rejoinByName } from "./vintor.js";

export const params = new URLSearchParams(location.search);
export const relay = new Relay(params.get("relay") ?? "");
// The name of each game of the list shown, by index.
const gameNames = new Map();

export function status(text, error = false) {
  const line = document.getElementById("status");
  line.textContent = text;
  line.classList.toggle("error", error);
}

export function element(tag, attributes = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attributes)) e.setAttribute(k, v);
  for (const c of children) e.append(c);
  return e;
}

// Fills the game list into the form's selection; games whose name `prefer` (a RegExp)
// matches come first, newest first.
export async function listGames(prefer) {
  const select = document.getElementById("games");
  const chosen = select.value;
  try {
    const games = await relay.gameList();
    const preferred = (g) => (prefer && prefer.test(g.name) ? 1 : 0);
    games.sort((a, b) => preferred(b) - preferred(a) || b.index - a.index);
    for (const g of games) gameNames.set(g.index, g.name);
    select.replaceChildren(...games.map((g) =>
      element("option", { value: String(g.index) }, `${g.index}: ${g.name} (${g.users} users)`)));
    if (games.some((g) => String(g.index) === chosen)) select.value = chosen;
    status(games.length ? "" : "no games are running");
  } catch (e) {
    status(e.reason ?? String(e), true);
  }
}

// Wires the join form: a player joins the selected game under the name given, then
// `joined(player)` is called. Returns the player.
export function joinForm(prefer, joined) {
  const player = new Player(relay);
  player.on("error", (e) => status(e.reason ?? String(e), true));
  player.on("break", ({ reason, delayMs }) => status(`${reason}; opening the stream again in ${delayMs / 1000} s`));
  player.on("open", () => status(`playing in game ${player.gameIndex} as user ${player.userIndex}`));
  player.on("rejoined", ({ gameIndex }) => status(`joined game ${gameIndex} of the same name again`));
  player.on("end", ({ reason }) => {
    status(reason === "left" ? "you have left the game" : `the game is over for you: ${reason}`);
    document.getElementById("join-fields").disabled = false;
    document.getElementById("leave").disabled = true;
  });
  document.getElementById("refresh").addEventListener("click", () => listGames(prefer));
  document.getElementById("join-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    const index = Number(document.getElementById("games").value);
    const name = document.getElementById("name").value.trim();
    if (!index || !name) return status("pick a game and give a name", true);
    try {
      status("joining...");
      player.rejoin = gameNames.has(index) ? rejoinByName(gameNames.get(index)) : null;
      await player.join(index, name);
      document.getElementById("join-fields").disabled = true;
      document.getElementById("leave").disabled = false;
      joined(player);
    } catch (e) {
      status(e.reason ?? String(e), true);
    }
  });
  document.getElementById("leave").addEventListener("click", async () => {
    try {
      await player.leave();
    } catch (e) {
      status(e.reason ?? String(e), true);
    }
  });
  const name = params.get("name");
  if (name) document.getElementById("name").value = name;
  listGames(prefer);
  return player;
}

// Posts an action of the player and says so when it is refused.
export async function act(player, text) {
  try {
    await player.act(text);
  } catch {
    // told through the player's "error" event
  }
}
