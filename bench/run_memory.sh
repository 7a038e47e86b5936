#!/bin/sh
# Memory per idle subscriber: the relay with N idle user streams against nginx's pub/sub module
# with N idle subscribers (default N = 10000), fresh servers in turns. Builds what it needs in
# $BUILD (default build-release).
#   bench/run_memory.sh [--users 10000] [--rounds 2]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/drivers/build.sh"
exec python3 "$here/drivers/memory.py" "$@"
