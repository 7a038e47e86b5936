#!/bin/sh
# PING over keep-alive, relay against nginx with one worker (wrk, servers and clients pinned to
# separate CPUs, peers in turns). Builds what it needs in $BUILD (default build-release).
#   bench/run_ping.sh [--seconds S] [--rounds R] [--connections 100,1000]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/drivers/build.sh"
exec python3 "$here/drivers/ping.py" "$@"
