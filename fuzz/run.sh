#!/usr/bin/env bash
# Builds the fuzz targets with clang into build-fuzz/, replays every seed corpus, then fuzzes each
# target for the given number of seconds (default 20; all targets at once). Exits non-zero when any
# input crashes, leaks, hangs or breaks a target's checks; the input is kept under
# build-fuzz/artifacts/ and the log under build-fuzz/logs/. New interesting inputs go to
# build-fuzz/scratch/, never into fuzz/corpus/.
# VINTOR_FUZZ_BUILD names another build folder for all of these (one per engineer at work).
#   fuzz/run.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "usage: fuzz/run.sh [seconds]" >&2; exit 2; }

build=${VINTOR_FUZZ_BUILD:-build-fuzz}
CC=clang CXX=clang++ cmake -S fuzz -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build"

# target:dictionary:longest input
targets=(
  request_parser:http:40000
  answer_parser:http:40000
  changes:changes:8192
  script_parser:script:4096
  script_eval:script:2048
  script_fast:script:2048
  relay:changes:4096
  action_stream:actions:4096
  journal:journal:8192
)

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:symbolize=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p "$build/logs" "$build/artifacts"
common=(-rss_limit_mb=2048 -timeout=10 -print_final_stats=0)

status=0
fail() {
  echo "FAILED: $1 (log: $2)" >&2
  tail -n 40 "$2" >&2
  status=1
}

# Replay: every seed once.
for entry in "${targets[@]}"; do
  IFS=: read -r name dict len <<<"$entry"
  log="$build/logs/$name.replay.log"
  if ! "$build/fuzz_$name" "${common[@]}" -runs=0 -max_len="$len" \
      -artifact_prefix="$build/artifacts/$name-" "fuzz/corpus/$name" >"$log" 2>&1; then
    fail "replay of fuzz/corpus/$name" "$log"
  fi
done
[ "$status" -eq 0 ] || exit "$status"

# Fuzzing: all targets side by side for the same time.
pids=()
for entry in "${targets[@]}"; do
  IFS=: read -r name dict len <<<"$entry"
  mkdir -p "$build/scratch/$name"
  "$build/fuzz_$name" "${common[@]}" -max_total_time="$seconds" -max_len="$len" \
    -dict="fuzz/dict/$dict.dict" -artifact_prefix="$build/artifacts/$name-" \
    "$build/scratch/$name" "fuzz/corpus/$name" >"$build/logs/$name.log" 2>&1 &
  pids+=("$!")
done
i=0
for entry in "${targets[@]}"; do
  IFS=: read -r name dict len <<<"$entry"
  if ! wait "${pids[$i]}"; then fail "fuzzing $name" "$build/logs/$name.log"; fi
  i=$((i + 1))
done
[ "$status" -eq 0 ] && echo "fuzz: every target ran ${seconds}s without a finding"
exit "$status"
