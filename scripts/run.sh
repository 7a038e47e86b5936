#!/usr/bin/env bash
# Builds the programs and starts the relay server in the console, serving at once.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build
home=${VINTOR_HOME:-$PWD/run/relay}
mkdir -p "$home"
echo "Relay program folder: $home"
VINTOR_HOME="$home" exec build/bin/Vintor_RelayServer -CONSOLE -STARTSERVER "$@"
