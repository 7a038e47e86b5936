// The playground: any game's state as a table of objects and values that follows every change,
// the raw stream, and actions typed by hand.
import { act, element, joinForm } from "./common.js";

// Lines of the raw stream kept on the page.
const SHOWN_LINES = 500;

const tbody = document.querySelector("#state tbody");
const stream = document.getElementById("stream");
let drawn = false;

function draw(player) {
  drawn = false;
  const rows = [];
  for (const o of player.area.objects) {
    let first = true;
    for (const [name, value] of o.values) {
      const row = element("tr", { "data-object": o.name, "data-value": name });
      if (first) row.append(element("th", { rowspan: String(o.values.size), class: "object" }, o.name));
      row.append(element("td", {}, name), element("td", { class: "text" }, value));
      rows.push(row);
      first = false;
    }
  }
  tbody.replaceChildren(...rows);
}

const player = joinForm(null, (p) => {
  document.getElementById("playing").classList.remove("hidden");
  stream.textContent = "";
  draw(p);
});
// Many changes come at once: the table is drawn again once per frame at most.
const redraw = () => {
  if (drawn) return;
  drawn = true;
  requestAnimationFrame(() => draw(player));
};
player.on("change", redraw);
player.on("resync", redraw);
player.on("line", (line) => {
  const lines = (stream.textContent + line + "\n").split("\n");
  stream.textContent = lines.slice(Math.max(0, lines.length - 1 - SHOWN_LINES)).join("\n");
  stream.scrollTop = stream.scrollHeight;
});
document.getElementById("action-form").addEventListener("submit", (event) => {
  event.preventDefault();
  const input = document.getElementById("action");
  if (input.value.trim()) act(player, input.value);
  input.value = "";
});
