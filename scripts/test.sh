#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test, then
# builds the Release configuration (what scripts/run.sh, the package and the benchmarks use, with
# the optimised paths the checked build leaves out) and runs the tests again on it, then the
# fuzzers. A warning in our code fails any of the builds.
# BUILD_DIR names the checked build's folder (default build-test), RELEASE_BUILD_DIR the Release
# one (default: that name with -release appended).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --test
build=${BUILD_DIR:-build-test}
release=${RELEASE_BUILD_DIR:-$build-release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVINTOR_SANITIZE=ON >/dev/null
cmake --build "$build"
(
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 300
)
# The benchmarks are built (not run) so that they stay free of warnings too.
cmake -S . -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVINTOR_SANITIZE=OFF \
  -DVINTOR_BENCH=ON >/dev/null
cmake --build "$release"
ctest --test-dir "$release" --output-on-failure -j "$(nproc)" --timeout 300
# Replays every fuzz corpus under ASan+UBSan (clang, libFuzzer) and fuzzes each target briefly.
bash fuzz/run.sh 20
