#!/usr/bin/env bash
# Builds the programs and runs the main job: a relay server and a game server running one of the
# example games (chatroom by default; pass "tictactoe" or "cards" for another), both in the
# console. The relay serves the playground and the games' pages to browsers under /web/.
# Ctrl-C stops the game (it is removed from the relay) and ends both programs.
# VINTOR_BIN names a folder of programs already built: then nothing is installed or built.
set -euo pipefail
cd "$(dirname "$0")/.."
game=${1:-chatroom}
port=${VINTOR_PORT:-10101}
[ -f "examples/$game.VintorSkript" ] || { echo "no example game named $game" >&2; exit 2; }
bin=${VINTOR_BIN:-}
if [ -z "$bin" ]; then
  bash scripts/deps.sh
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build --target Vintor_RelayServer Vintor_GameServer
  bin=build/bin
fi
root=${VINTOR_RUN_DIR:-$PWD/run}
mkdir -p "$root/relay" "$root/game/skript"
cp "examples/$game.VintorSkript" "$root/game/skript/"
printf '%s\r\n' "$port" >"$root/relay/data.serverport"
# The relay serves the playground and the example games' pages: clients/web with the JavaScript
# client beside the pages, which import it from their own folder.
rm -rf "$root/web"
mkdir -p "$root/web"
cp clients/web/* clients/js/vintor.js "$root/web/"
printf '%s\r\n' "$root/web" >"$root/relay/data.webfolder"
printf 'localhost:%s\r\n' "$port" >"$root/game/data.relayserver"
printf '%s\r\n' "$game" >"$root/game/data.skriptname"
printf '%s\r\n' "$game" >"$root/game/data.gamename"
# The page to open (no command substitution once the programs run: it would be a process of
# the terminal's group, ended by a Ctrl-C).
# A game without a page of its own is played in the playground.
if [ "$game" = chatroom ]; then page=chat.html
elif [ -f "clients/web/$game.html" ]; then page="$game.html"
else page=; fi
export XDG_CONFIG_HOME=${XDG_CONFIG_HOME:-$root/config}   # keeps the autostart entry here

# Ctrl-C at the terminal reaches every process of its foreground group at once. The programs
# run in process groups of their own (job control), so that only this script hears it and stops
# them in order: the game server first, which removes its game from the relay and ends, then the
# relay. Asked again meanwhile, both end at once (for the game server that is what a second
# signal does). The terminal closing (SIGHUP) stops them too. The handler only sends signals;
# the waiting is done below, where a signal can never be missed. It is in place before the
# programs start: a signal before would end the script alone and leave them running.
asked=0
told=false
relay=
game_pid=
trap 'asked=$((asked + 1))
      if [ -n "$game_pid" ]; then
        if [ "$asked" -gt 1 ]; then kill -TERM "$game_pid" $relay || true
        else kill -TERM "$game_pid" || true; fi
        told=true
      fi 2>/dev/null' INT TERM HUP
# The prefixing filters ignore Ctrl-C and end with their program's output.
set -m
VINTOR_HOME="$root/relay" "$bin/Vintor_RelayServer" -CONSOLE -STARTSERVER </dev/null \
  > >(trap '' INT; exec sed -u 's/^/[relay] /') &
relay=$!
VINTOR_HOME="$root/game" "$bin/Vintor_GameServer" -CONSOLE -STARTSERVER </dev/null \
  > >(trap '' INT; exec sed -u 's/^/[game]  /') &
game_pid=$!
set +m
if [ "$asked" -gt 0 ] && ! $told; then kill -TERM "$game_pid" || true; fi  # asked while starting
# A builtin: a command of its own here would be in the terminal's group and end by the Ctrl-C.
printf '%s\n' "Relay on port $port, game \"$game\". Open in a browser:" \
  "  http://localhost:$port/web/$page   (the playground: http://localhost:$port/web/)" \
  "or join as a player in another terminal:" \
  "  python3 tools/vintor_player.py --relay localhost:$port --game 1 --name anna" \
  "or with curl (see README.md). Ctrl-C stops both programs."
# Until the game server ends: told to by a signal, or on its own.
while kill -0 "$game_pid" 2>/dev/null; do
  wait "$game_pid" || true
done
kill -TERM "$relay" 2>/dev/null || true
while kill -0 "$relay" 2>/dev/null; do
  wait "$relay" || true
done
