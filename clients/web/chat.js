// The chat room (examples/chatroom.VintorSkript): the topic and the last 20 lines, which the
// game keeps in CHAT.LINE0 .. CHAT.LINE19 (line n in CHAT.LINE<n mod 20>, the newest named by
// CHAT.COUNT), and the user's own message (PRIVATE<n>.MESSAGE, on an object only user n
// receives).
import { act, element, joinForm } from "./common.js";

// The lines the game keeps.
const KEPT_LINES = 20;

function draw(player) {
  const area = player.area;
  document.getElementById("topic").textContent = area.get("CHAT", "TOPIC") ?? "";
  document.getElementById("message").textContent =
    area.get("PRIVATE" + player.userIndex, "MESSAGE") ?? "";
  const count = Number(area.get("CHAT", "COUNT") ?? 0);
  const items = [];
  for (let n = Math.max(1, count - KEPT_LINES + 1); n <= count; n++) {
    const text = area.get("CHAT", "LINE" + (n % KEPT_LINES));
    if (text !== undefined) items.push(element("li", { "data-line": String(n) }, text));
  }
  document.getElementById("lines").replaceChildren(...items);
}

const player = joinForm(/chat/i, (p) => {
  document.getElementById("playing").classList.remove("hidden");
  draw(p);
});
player.on("change", () => draw(player));
player.on("resync", () => draw(player));

const say = document.getElementById("say");
document.getElementById("say-form").addEventListener("submit", (event) => {
  event.preventDefault();
  if (say.value.trim()) act(player, "say " + say.value);
  say.value = "";
});
document.getElementById("set-topic").addEventListener("click", () => {
  if (say.value.trim()) act(player, "topic " + say.value);
  say.value = "";
});
