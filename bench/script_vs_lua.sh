#!/bin/sh
# Runs the script engine's workloads (bench/script_bench.cpp) and the same programs in Lua 5.4
# and prints the best time of each and their ratio. Both sides run in turns for a few rounds,
# and the best time of every workload counts, so that a busy machine disturbs the figures less.
#   bench/script_vs_lua.sh [path/to/script_bench] [rounds]
# Build the benchmark first, in a Release build:
#   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVINTOR_BENCH=ON
#   ninja -C build-release script_bench
set -eu
BENCH=${1:-build-release/bench/script_bench}
ROUNDS=${2:-5}
LUA=${LUA:-lua5.4}
[ -x "$BENCH" ] || { echo "no benchmark program at $BENCH" >&2; exit 1; }
# Lua 5.4 from Debian, installed with the test tools when it is missing.
if [ "$LUA" = lua5.4 ] && ! command -v "$LUA" >/dev/null; then
    bash "$(dirname "$0")/../scripts/deps.sh" --test
fi
command -v "$LUA" >/dev/null || { echo "$LUA not found" >&2; exit 1; }

LUA_PROGRAM='
local function best(f)
  local b = math.huge
  for _ = 1, 3 do local t = os.clock(); f(); b = math.min(b, os.clock() - t) end
  return b * 1000
end
local function count() local i = 0; while i < 1000000 do i = i + 1 end; assert(i == 1000000) end
local function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end
local function text()
  local s, k = "", 0
  while k < 10000 do s = s .. "x"; k = k + 1 end
  assert(#s == 10000)
end
print(string.format("BM_CountingLoop %.3f", best(count)))
print(string.format("BM_RecursiveFib22 %.3f", best(function() assert(fib(22) == 17711) end)))
print(string.format("BM_TextBuilding %.3f", best(text)))
'

out=$(mktemp)
trap 'rm -f "$out"' EXIT
i=0
while [ "$i" -lt "$ROUNDS" ]; do
    "$BENCH" --benchmark_repetitions=3 --benchmark_format=json 2>/dev/null |
        python3 -c '
import json, sys
for b in json.load(sys.stdin)["benchmarks"]:
    if b.get("run_type") == "iteration":
        print("script", b["run_name"], b["real_time"])' >>"$out"
    "$LUA" -e "$LUA_PROGRAM" | sed 's/^/lua /' >>"$out"
    i=$((i + 1))
done

python3 - "$out" <<'PY'
import sys
best = {}
for line in open(sys.argv[1]):
    side, name, ms = line.split()
    key = (side, name)
    best[key] = min(best.get(key, float("inf")), float(ms))
rows = [("counting loop to 1000000 (DOWHILE)", "BM_CountingLoop"),
        ("recursive fib(22)", "BM_RecursiveFib22"),
        ("10000-character text, piece by piece", "BM_TextBuilding")]
print("%-40s %12s %12s %8s" % ("workload (best time)", "script ms", "lua ms", "ratio"))
for title, name in rows:
    ours, lua = best[("script", name)], best[("lua", name)]
    print("%-40s %12.2f %12.2f %7.1fx" % (title, ours, lua, ours / lua))
PY
