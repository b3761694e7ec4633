#!/usr/bin/env bash
# Builds the camera-file fuzz target with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs it for a bounded time over the seed corpus.
#   tests/config/fuzz/run.sh [seconds]     (default 60; BUILD_DIR overrides the build directory)
# Exits non-zero when the build fails or the fuzzer finds a crash, leak or time-out.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
seconds=${1:-${FUZZ_SECONDS:-60}}
build=${BUILD_DIR:-$root/build-config-fuzz}

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTV_SANITIZE=ON \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "$build" --target fuzz_config

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$build/fuzz-artifacts"
# New inputs go to the scratch corpus; the seeds in the tree are only read.
"$build/tests/config/fuzz_config" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$build/fuzz-artifacts/" -print_final_stats=1 \
  "$work/corpus" "$here/corpus"
