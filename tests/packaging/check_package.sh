#!/usr/bin/env bash
# Builds the Debian package from a build folder with CPack and checks what an operator gets:
# the control fields and maintainer scripts, every file in its place with its mode, programs
# that run once extracted, units that name the installed programs and pass `systemd-analyze
# verify` without a word and `systemd-analyze security` within the exposure bound, the helper
# that prepares an example game's folder (once, and nothing for other names), and units written
# by `cmake --install --prefix` naming that prefix.
# Usage: check_package.sh BUILD_DIR. Status 77 (skipped) when a tool is not installed.
set -euo pipefail
build=$(cd "$1" && pwd)
for tool in cpack dpkg-deb dpkg-shlibdeps systemd-analyze; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed (scripts/deps.sh --test installs it)"
    exit 77
  fi
done
# The units' overall exposure (systemd-analyze security, in tenths) may not pass this: 2.0 and
# below is what systemd calls OK for a network service.
exposure_bound=20

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  echo "FAIL: cpack" >&2
  exit 1
fi
deb=$(ls "$work"/pkg/vintor_*.deb)
echo "package: $(basename "$deb")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = vintor ] || fail "Package is $(field Package)"
[ "$(field Version)" = 0.1 ] || fail "Version is $(field Version)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture $(field Architecture)"
for lib in libc6 libstdc++6 libssl3; do
  field Depends | tr ',' '\n' | grep -q "^ *$lib\b" || fail "Depends lacks $lib: $(field Depends)"
done
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"

# Maintainer scripts: present, executable, and valid shell.
dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "control script $script missing or not executable"
  sh -n "$work/control/$script" || fail "control script $script is no valid shell"
done
grep -q 'systemd-sysusers vintor.conf' "$work/control/postinst" || fail "postinst creates no user"

# Every file in its place, with its mode; nothing outside /usr.
dpkg-deb -c "$deb" | awk '{print $1, $6}' >"$work/contents"
expect() {  # MODE PATH
  grep -qxF -- "$1 ./$2" "$work/contents" || fail "package lacks $1 ./$2"
}
expect -rwxr-xr-x usr/bin/Vintor_RelayServer
expect -rwxr-xr-x usr/bin/Vintor_GameServer
expect -rwxr-xr-x usr/libexec/vintor/vintor-prepare-game
expect -rw-r--r-- usr/lib/systemd/system/vintor-relay.service
expect -rw-r--r-- usr/lib/systemd/system/vintor-gameserver@.service
expect -rw-r--r-- usr/lib/sysusers.d/vintor.conf
expect -rw-r--r-- usr/share/doc/vintor/README.md
expect -rw-r--r-- usr/share/vintor/examples/README.md
while read -r _ path; do
  case $path in ./usr/*) ;; ./) ;; *) fail "file outside /usr: $path" ;; esac
done <"$work/contents"
grep -q ' ./usr/share/vintor/examples/chatroom.VintorSkript$' "$work/contents" ||
  fail "package lacks the example chatroom"
grep -q ' ./usr/share/vintor/examples/tictactoe.VintorSkript$' "$work/contents" ||
  fail "package lacks the example tictactoe"
grep -q ' ./usr/share/vintor/examples/cards.VintorSkript$' "$work/contents" ||
  fail "package lacks the example cards"
for page in index.html chat.html tictactoe.html cards.html vintor.js; do
  expect -rw-r--r-- "usr/share/vintor/web/$page"
done

root=$work/root
dpkg-deb -x "$deb" "$root"
for program in Vintor_RelayServer Vintor_GameServer; do
  "$root/usr/bin/$program" --help | grep -q "^Usage: $program" || fail "$program --help"
done
grep -qx 'u vintor - "Vintor game servers" /var/lib/vintor' "$root/usr/lib/sysusers.d/vintor.conf" ||
  fail "sysusers file"

units=$root/usr/lib/systemd/system
relay_unit=$units/vintor-relay.service
game_unit=$units/vintor-gameserver@.service
grep -qx 'ExecStart=/usr/bin/Vintor_RelayServer -CONSOLE -STARTSERVER' "$relay_unit" ||
  fail "relay unit ExecStart"
grep -qx 'ExecStart=/usr/bin/Vintor_GameServer -CONSOLE -STARTSERVER' "$game_unit" ||
  fail "game server unit ExecStart"
grep -qx 'ExecStartPre=/usr/libexec/vintor/vintor-prepare-game %S/vintor/games/%i %i /usr/share/vintor/examples' \
  "$game_unit" || fail "game server unit ExecStartPre"
for unit in "$relay_unit" "$game_unit"; do
  for line in User=vintor NoNewPrivileges=yes ProtectSystem=strict PrivateTmp=yes \
              KillSignal=SIGTERM Restart=on-failure; do
    grep -qx "$line" "$unit" || fail "$(basename "$unit") lacks $line"
  done
  grep -q '^LimitNOFILE=[0-9]' "$unit" || fail "$(basename "$unit") sets no descriptor limit"
  grep -q '^StateDirectory=vintor/' "$unit" || fail "$(basename "$unit") has no folder under /var/lib"
  if grep -q '@[A-Z_]*@' "$unit"; then fail "$(basename "$unit") has an unfilled @...@"; fi
done

# systemd-analyze reads the units from the extracted tree, beside the system's own units (the
# targets the units depend on by default), and checks their programs there. Any message fails:
# a misspelt setting is only a warning to it.
cp -rn /usr/lib/systemd/system/. "$units/" 2>/dev/null || true
for unit in vintor-relay.service vintor-gameserver@chatroom.service; do
  if ! out=$(systemd-analyze verify --root="$root" "$unit" 2>&1) || [ -n "$out" ]; then
    fail "systemd-analyze verify $unit: $out"
  fi
  if ! out=$(systemd-analyze security --offline=yes --root="$root" --threshold=$exposure_bound \
             "$unit" 2>&1); then
    fail "systemd-analyze security $unit: $(echo "$out" | tail -1)"
  else
    echo "$unit: $(echo "$out" | grep 'Overall exposure' | sed 's/.*: //')"
  fi
done

# The helper: an example's name gets its script and names once; other names get nothing.
prepare=$root/usr/libexec/vintor/vintor-prepare-game
examples=$root/usr/share/vintor/examples
games=$work/games
mkdir -p "$games/chatroom" "$games/mygame" "$games/dots"
"$prepare" "$games/chatroom" chatroom "$examples"
cmp -s "$games/chatroom/skript/chatroom.VintorSkript" "$examples/chatroom.VintorSkript" ||
  fail "prepare: script not copied"
[ "$(cat "$games/chatroom/data.skriptname")" = $'chatroom\r' ] || fail "prepare: data.skriptname"
[ "$(cat "$games/chatroom/data.gamename")" = $'chatroom\r' ] || fail "prepare: data.gamename"
printf 'my chat\r\n' >"$games/chatroom/data.gamename"
"$prepare" "$games/chatroom" chatroom "$examples"
[ "$(cat "$games/chatroom/data.gamename")" = $'my chat\r' ] || fail "prepare: a prepared folder changed"
"$prepare" "$games/mygame" mygame "$examples"
"$prepare" "$games/dots" "../examples/chatroom" "$examples"
for folder in "$games/mygame" "$games/dots"; do
  [ -z "$(ls -A "$folder")" ] || fail "prepare: touched $folder, of no example"
done

# The extracted relay serves the packaged pages when its web folder names them.
relay_home=$work/relay
mkdir -p "$relay_home"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf '%s\r\n' "$port" >"$relay_home/data.serverport"
printf '%s\r\n' "$root/usr/share/vintor/web" >"$relay_home/data.webfolder"
printf '0\r\n' >"$relay_home/data.journal"
VINTOR_HOME=$relay_home XDG_CONFIG_HOME=$relay_home/.config \
  "$root/usr/bin/Vintor_RelayServer" -CONSOLE -STARTSERVER >"$work/relay.log" 2>&1 &
relay_pid=$!
if ! curl -sf --retry 50 --retry-delay 0 --retry-max-time 20 --retry-connrefused \
       "http://127.0.0.1:$port/web/" -o "$work/index.html" ||
   ! cmp -s "$work/index.html" "$root/usr/share/vintor/web/index.html"; then
  fail "the packaged relay does not serve the packaged pages: $(tail -3 "$work/relay.log")"
fi
kill "$relay_pid" && wait "$relay_pid" || true

# cmake --install with another prefix: the units name the programs under it.
cmake --install "$build" --prefix "$work/inst" >"$work/install.log" 2>&1 || {
  cat "$work/install.log" >&2
  fail "cmake --install"
}
grep -qx "ExecStart=$work/inst/bin/Vintor_RelayServer -CONSOLE -STARTSERVER" \
  "$work/inst/lib/systemd/system/vintor-relay.service" || fail "installed unit names another prefix"
[ -x "$work/inst/bin/Vintor_GameServer" ] || fail "cmake --install: no game server"
[ -f "$work/inst/share/vintor/examples/chatroom.VintorSkript" ] || fail "cmake --install: no examples"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package and units OK"
