// Tic-tac-toe with the turn clock (examples/tictactoe.VintorSkript): the board from
// BOARD.CELLS, whose turn it is and the seconds left for the move (BOARD.CLOCK, counted down by
// the game once a second), the result; a click on a free cell moves there.
import { act, joinForm } from "./common.js";

const RESULTS = { X: "X wins", O: "O wins", DRAW: "a draw" };

function draw(player) {
  const value = (name) => player.area.get("BOARD", name) ?? "";
  const cells = value("CELLS");
  for (const button of document.querySelectorAll("#board button")) {
    const mark = cells[Number(button.dataset.cell) - 1] ?? "-";
    button.textContent = mark === "-" ? "" : mark;
    button.className = mark === "-" ? "" : mark;
  }
  const role = player.area.get("USER" + player.userIndex, "ROLE") ?? "-";
  document.getElementById("role").textContent = role;
  const playing = value("STATE") === "PLAYING";
  document.getElementById("turn").textContent = playing ? value("TURN") + " to move," : "";
  document.getElementById("clock").textContent = playing ? value("CLOCK") + " s" : "";
  document.getElementById("message").textContent = value("MESSAGE");
  const over = value("STATE") === "OVER";
  document.getElementById("result").textContent = over ? "Result: " + (RESULTS[value("RESULT")] ?? value("RESULT")) : "";
  document.getElementById("own-message").textContent = player.area.get("USER" + player.userIndex, "MESSAGE") ?? "";
  const seconds = document.getElementById("seconds");
  if (document.activeElement !== seconds) seconds.value = value("SECONDS");
}

const player = joinForm(/tic|ttt/i, (p) => {
  document.getElementById("playing").classList.remove("hidden");
  draw(p);
});
player.on("change", () => draw(player));
player.on("resync", () => draw(player));

for (const button of document.querySelectorAll("#board button"))
  button.addEventListener("click", () => act(player, "move " + button.dataset.cell));
document.getElementById("restart").addEventListener("click", () => act(player, "restart"));
document.getElementById("set-seconds").addEventListener("click", () =>
  act(player, "seconds " + document.getElementById("seconds").value));
