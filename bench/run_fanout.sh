#!/bin/sh
# Fan-out, relay user streams against nginx's pub/sub module with one worker: N = 100, 1000 and
# 10000 subscribers, Interval 0 and 100, peers in turns, every line checked at every
# subscriber. Builds what it needs in $BUILD (default build-release).
#   bench/run_fanout.sh [--users 100,1000,10000] [--intervals 0,100] [--rounds 3]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/drivers/build.sh"
exec python3 "$here/drivers/fanout.py" "$@"
