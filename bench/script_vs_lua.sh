#!/bin/sh
# Runs the script engine's workloads (bench/script_bench.cpp) and the same programs in Lua 5.4
# and prints the time of each and their ratio.
#   bench/script_vs_lua.sh [path/to/script_bench]
# Build the benchmark first, in a Release build:
#   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVINTOR_BENCH=ON
#   ninja -C build-release script_bench
set -eu
BENCH=${1:-build-release/bench/script_bench}
LUA=${LUA:-lua5.4}
[ -x "$BENCH" ] || { echo "no benchmark program at $BENCH" >&2; exit 1; }
command -v "$LUA" >/dev/null || { echo "$LUA not found" >&2; exit 1; }

ours=$("$BENCH" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_format=json 2>/dev/null)

# Each Lua workload runs five times in one process; the best time counts.
lua_ms() {
    "$LUA" -e "
local function best(f)
  local b = math.huge
  for _ = 1, 5 do local t = os.clock(); f(); b = math.min(b, os.clock() - t) end
  return b * 1000
end
local w = {}
w.count = function() local i = 0; while i < 1000000 do i = i + 1 end; assert(i == 1000000) end
local function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end
w.fib = function() assert(fib(22) == 17711) end
w.text = function()
  local s, k = '', 0
  while k < 10000 do s = s .. 'x'; k = k + 1 end
  assert(#s == 10000)
end
print(string.format('%.3f', best(w['$1'])))"
}

printf '%s\n' "$ours" | python3 -c '
import json, subprocess, sys
data = json.load(sys.stdin)
median = {b["run_name"]: b["real_time"] for b in data["benchmarks"] if b.get("aggregate_name") == "median"}
rows = [("counting loop to 1000000 (DOWHILE)", "BM_CountingLoop", "count"),
        ("recursive fib(22)", "BM_RecursiveFib22", "fib"),
        ("10000-character text, piece by piece", "BM_TextBuilding", "text")]
lua = sys.argv[1:]
print("%-40s %12s %12s %8s" % ("workload", "script ms", "lua ms", "ratio"))
for (title, name, _), lua_ms in zip(rows, lua):
    ms = median[name]
    print("%-40s %12.2f %12.2f %7.1fx" % (title, ms, float(lua_ms), ms / float(lua_ms)))
' "$(lua_ms count)" "$(lua_ms fib)" "$(lua_ms text)"
