#!/bin/sh
# PING and fan-out through HAProxy with 1, 2, 4 and 8 relays, each on a CPU of its own, against
# one relay reached directly (bench/drivers/cluster.py). Builds what it needs in $BUILD
# (default build-release); installs haproxy and redis-server when missing.
#   bench/run_cluster.sh [--relays 1,2,4,8] [--seconds S] [--rounds R] [--users U]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/drivers/build.sh"
if ! command -v redis-server >/dev/null || ! { command -v haproxy >/dev/null || [ -x /usr/sbin/haproxy ]; }; then
    SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq haproxy redis-server >/dev/null
fi
exec python3 "$here/drivers/cluster.py" "$@"
