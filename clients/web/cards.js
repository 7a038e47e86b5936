// The card game (examples/cards.VintorSkript): the table that everyone sees (TABLE: the top
// card, the seats with how many cards each holds, whose turn it is) and the player's own hand,
// HAND<seat>, which the relay sends to this player alone. A click on a card plays it.
import { act, element, joinForm } from "./common.js";

const SUITS = { C: "\u2663", D: "\u2666", H: "\u2665", S: "\u2660" };

// "TH" is shown as 10 of hearts.
function label(card) {
  return (card[0] === "T" ? "10" : card[0]) + (SUITS[card[1]] ?? card[1] ?? "");
}

function draw(player) {
  const area = player.area;
  const table = (name) => area.get("TABLE", name) ?? "";
  const seat = area.get("USER" + player.userIndex, "SEAT") ?? "0";
  const playing = table("STATE") === "PLAYING";
  const myTurn = playing && table("TURN") === String(player.userIndex);
  document.getElementById("role").textContent = seat === "0" ? "watch" : "sit at seat " + seat;
  document.getElementById("turn").textContent = myTurn ? "It is your turn." : "";

  const rows = [element("tr", {}, element("th", {}, "Seat"), element("th", {}, "Player"),
                        element("th", {}, "Cards"))];
  for (let s = 1; s <= 4; s++) {
    const user = table("SEAT" + s);
    if (user === "0" || user === "") continue;
    const name = (area.get("USER" + user, "USER_NAME") ?? "user " + user) +
      (playing && table("TURN") === user ? " (to play)" : "");
    rows.push(element("tr", {}, element("td", {}, String(s)), element("td", {}, name),
                      element("td", {}, table("HELD" + s))));
  }
  document.getElementById("seats").replaceChildren(...rows);

  const top = table("TOP");
  const topCard = document.getElementById("top");
  topCard.textContent = top.length === 2 ? label(top) : "-";
  topCard.className = "card " + (top[1] ?? "");
  topCard.dataset.card = top;
  document.getElementById("stock").textContent = "(" + table("STOCK") + " in the stock)";
  document.getElementById("message").textContent = table("MESSAGE");

  const hand = seat === "0" ? "" : area.get("HAND" + seat, "CARDS") ?? "";
  const cards = hand.split("|").filter((c) => c.length === 2);
  document.getElementById("hand").replaceChildren(...cards.map((card) => {
    const button = element("button", { class: "card " + card[1], "data-card": card }, label(card));
    button.disabled = !myTurn;
    button.addEventListener("click", () => act(player, "play " + card));
    return button;
  }));
  document.getElementById("own-message").textContent =
    seat === "0" ? "" : area.get("HAND" + seat, "MESSAGE") ?? "";
  document.getElementById("draw").disabled = !myTurn;
  document.getElementById("deal").classList.toggle("hidden", table("STATE") !== "OVER" || seat === "0");
}

const player = joinForm(/card/i, (p) => {
  document.getElementById("playing").classList.remove("hidden");
  draw(p);
});
player.on("change", () => draw(player));
player.on("resync", () => draw(player));

document.getElementById("draw").addEventListener("click", () => act(player, "draw"));
document.getElementById("deal").addEventListener("click", () => act(player, "deal"));
