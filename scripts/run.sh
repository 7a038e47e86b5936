#!/usr/bin/env bash
# Builds the programs and runs the main job: a relay server and a game server running one of the
# example games (chatroom by default; pass "tictactoe" for the other), both in the console.
# Ctrl-C stops the game (it is removed from the relay) and ends both programs.
set -euo pipefail
cd "$(dirname "$0")/.."
game=${1:-chatroom}
port=${VINTOR_PORT:-10101}
[ -f "examples/$game.VintorSkript" ] || { echo "no example game named $game" >&2; exit 2; }
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target Vintor_RelayServer Vintor_GameServer
root=${VINTOR_RUN_DIR:-$PWD/run}
mkdir -p "$root/relay" "$root/game/skript"
cp "examples/$game.VintorSkript" "$root/game/skript/"
printf '%s\r\n' "$port" >"$root/relay/data.serverport"
printf 'localhost:%s\r\n' "$port" >"$root/game/data.relayserver"
printf '%s\r\n' "$game" >"$root/game/data.skriptname"
printf '%s\r\n' "$game" >"$root/game/data.gamename"
export XDG_CONFIG_HOME=${XDG_CONFIG_HOME:-$root/config}   # keeps the autostart entry here

VINTOR_HOME="$root/relay" build/bin/Vintor_RelayServer -CONSOLE -STARTSERVER > >(sed -u 's/^/[relay] /') &
relay=$!
VINTOR_HOME="$root/game" build/bin/Vintor_GameServer -CONSOLE -STARTSERVER > >(sed -u 's/^/[game]  /') &
game_pid=$!
stop() {
  trap - INT TERM
  kill -TERM "$game_pid" 2>/dev/null || true
  wait "$game_pid" 2>/dev/null || true
  kill -TERM "$relay" 2>/dev/null || true
  wait "$relay" 2>/dev/null || true
}
trap stop INT TERM
cat <<MSG
Relay on port $port, game "$game". Join as a player in another terminal:
  python3 tools/vintor_player.py --relay localhost:$port --game 1 --name anna
or with curl (see README.md). Ctrl-C stops both programs.
MSG
wait "$game_pid" || true
stop
