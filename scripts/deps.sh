#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
set -euo pipefail
need=(g++ cmake ninja-build libasio-dev libssl-dev googletest libgtest-dev libgmock-dev
      libbenchmark-dev python3 curl libhiredis-dev liburing-dev)
# The cluster's parts, started by its tests as they are in scripts/cluster.sh.
[ "${1:-}" = "--test" ] && need+=(redis-server haproxy)
# The JavaScript client's tests (Node's own test runner) and the browser test (Chromium).
[ "${1:-}" = "--test" ] && need+=(nodejs chromium)
[ "${1:-}" = "--test" ] && need+=(clang libclang-rt-14-dev lua5.4 tinyproxy)
# The package check: systemd-analyze for the units, dpkg-shlibdeps for CPack's dependencies.
[ "${1:-}" = "--test" ] && need+=(systemd dpkg-dev)
# promtool, which checks the metrics page's text.
[ "${1:-}" = "--test" ] && need+=(prometheus)
# The desktop front-end (Qt 6 Widgets on GLib and xcb) and its tests on a virtual display: a
# window manager with a notification area, input, screenshots and the clipboard.
[ "${1:-}" = "--test" ] && need+=(qt6-base-dev libglib2.0-dev libxcb1-dev pkg-config xvfb icewm
                                  xdotool xclip x11-utils imagemagick)
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi
