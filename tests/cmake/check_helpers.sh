#!/usr/bin/env bash
# Configures small projects with the build helpers of cmake/Vintor.cmake and checks that a
# missing part stops the configuration with an error naming it, and that a complete one (its
# libraries named in any order of definition) configures.
# Usage: check_helpers.sh SOURCE_DIR
set -euo pipefail
helpers=$(cd "$1" && pwd)/cmake/Vintor.cmake
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# case name | what the project's CMakeLists.txt does after including the helpers | the error
# the configuration must stop with (empty: it must succeed)
cases=(
  "complete|vintor_library(vintor_a a DEPS vintor_b)
vintor_library(vintor_b b)
vintor_library(vintor_shell shell)
vintor_program(prog SOURCES main.cpp LIBS vintor_a)|"
  "folder without sources|vintor_library(vintor_e empty)|vintor_e: src/empty holds no .cpp file"
  "library that needs an undefined one|vintor_library(vintor_a a DEPS vintor_gone)|vintor_a needs the library vintor_gone, which is not defined"
  "program that needs an undefined library|vintor_library(vintor_shell shell)
vintor_library(vintor_a a)
vintor_program(prog SOURCES main.cpp LIBS vintor_a vintor_gone)|prog needs the library vintor_gone, which is not defined"
  "test folder without tests|vintor_tests(empty LIBS vintor_a)|tests/empty holds no *_test.cpp file"
)

for entry in "${cases[@]}"; do
  name=${entry%%|*}
  rest=${entry#*|}
  body=${rest%|*}
  expected=${rest##*|}
  dir="$work/$(echo "$name" | tr ' ' _)"
  mkdir -p "$dir/src/a" "$dir/src/b" "$dir/src/shell" "$dir/src/empty" "$dir/tests/empty"
  for f in a b shell; do echo "int $f() { return 0; }" >"$dir/src/$f/$f.cpp"; done
  echo "int main() { return 0; }" >"$dir/main.cpp"
  printf 'cmake_minimum_required(VERSION 3.25)\nproject(Check LANGUAGES CXX)\ninclude(%s)\n%s\n' \
    "$helpers" "$body" >"$dir/CMakeLists.txt"
  if cmake -S "$dir" -B "$dir/build" >"$dir/log" 2>&1; then
    if [ -n "$expected" ]; then
      echo "FAIL: $name: configured, expected the error \"$expected\"" >&2
      failures=$((failures + 1))
    fi
  elif [ -z "$expected" ]; then
    echo "FAIL: $name: the configuration failed" >&2
    cat "$dir/log" >&2
    failures=$((failures + 1))
  elif ! tr -s ' \n' ' ' <"$dir/log" | grep -qF "$expected"; then
    echo "FAIL: $name: the error does not say \"$expected\"" >&2
    cat "$dir/log" >&2
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ] && echo "every case behaved"
exit $((failures > 0))
