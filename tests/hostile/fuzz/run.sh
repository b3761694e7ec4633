#!/usr/bin/env bash
# Builds the driver-boundary fuzz target with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs it for a bounded time against an in-process
# device host with a grab running beside it.
#   tests/hostile/fuzz/run.sh [seconds]     (default 45; BUILD_DIR overrides the build directory)
# Exits non-zero when the build fails, the host crashes, a sanitizer reports or a
# request never completes.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
seconds=${1:-${FUZZ_SECONDS:-45}}
build=${BUILD_DIR:-$root/build-devhost-fuzz}

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTV_SANITIZE=ON \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "$build" --target fuzz_devhost

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$build/fuzz-artifacts"
# Leaks are not judged per input: the host and the grab beside it keep memory
# across inputs by design. Every other sanitizer report ends the run.
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1} \
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
  "$build/tests/hostile/fuzz_devhost" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
  -detect_leaks=0 -max_len=1024 -len_control=0 -artifact_prefix="$build/fuzz-artifacts/" -print_final_stats=1 "$work/corpus"
