#!/bin/sh
# PING requests per second over keep-alive: starts the relay program in a temporary program
# folder on a free port and runs wrk against POST /ping.
#   bench/ping.sh <folder holding Vintor_RelayServer> [seconds] [connections] [threads]
set -eu
bin=${1:?folder of Vintor_RelayServer}
seconds=${2:-10}
connections=${3:-50}
threads=${4:-4}
here=$(cd "$(dirname "$0")" && pwd)
command -v wrk >/dev/null || { echo "wrk is missing (Debian package wrk)" >&2; exit 1; }
root=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir "$root/home"
printf '%s\r\n' "$port" > "$root/home/data.serverport"
VINTOR_HOME="$root/home" XDG_CONFIG_HOME="$root/config" \
    "$bin/Vintor_RelayServer" -CONSOLE -STARTSERVER > "$root/relay.log" 2>&1 &
relay=$!
trap 'kill $relay 2>/dev/null; wait $relay 2>/dev/null; rm -rf "$root"' EXIT
i=0
until python3 -c "import socket; socket.create_connection(('127.0.0.1',$port),1)" 2>/dev/null; do
    i=$((i + 1)); [ $i -lt 100 ] || { echo "relay did not start" >&2; exit 1; }; sleep 0.05
done
wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency -s "$here/ping.lua" "http://127.0.0.1:$port"
