#!/bin/sh
# The relay's journal: PING, posts and fan-out with the journal off and in each sync mode, in
# turns within one run; the restart time of 100 games of 1000 objects; the journal's size
# against the state's while a game keeps changing. Builds what it needs in $BUILD (default
# build-release).
#   bench/run_journal.sh [--seconds S] [--rounds R] [--soak-seconds S] [--only throughput,restart,size]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/drivers/build.sh"
exec python3 "$here/drivers/journal.py" "$@"
