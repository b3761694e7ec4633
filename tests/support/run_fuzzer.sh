#!/usr/bin/env bash
# Builds a fuzz target with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs it for a bounded time; new inputs go to a scratch corpus, seed folders among
# the extra arguments are only read.
#   tests/support/run_fuzzer.sh BUILD_DIR TARGET BINARY SECONDS [libFuzzer flags and seed folders ...]
# BINARY is the target's path below BUILD_DIR. Exits non-zero when the build fails or
# the fuzzer finds a crash, sanitizer report or time-out.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$1 target=$2 binary=$3 seconds=$4
shift 4

# CMAKE_ARGS: more settings of the build (CI gives -DTV_WERROR=ON, as to every stage).
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTV_SANITIZE=ON ${CMAKE_ARGS:-} \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "$build" --target "$target"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$build/fuzz-artifacts"
"$build/$binary" -max_total_time="$seconds" -artifact_prefix="$build/fuzz-artifacts/" \
  -print_final_stats=1 "$work/corpus" "$@"
