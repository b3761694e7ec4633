#!/usr/bin/env bash
# Runs the driver-boundary fuzz target for a bounded time against an in-process device
# host with a grab running beside it; fails when the host crashes, a sanitizer reports
# or a request never completes.
#   tests/hostile/fuzz/run.sh [seconds]     (default 45; BUILD_DIR overrides the build directory)
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
# Leaks are not judged per input: the host and the grab beside it keep memory across
# inputs by design. Every other sanitizer report ends the run.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
exec "$root/tests/support/run_fuzzer.sh" "${BUILD_DIR:-$root/build-devhost-fuzz}" fuzz_devhost \
  tests/hostile/fuzz_devhost "${1:-${FUZZ_SECONDS:-45}}" -timeout=30 -rss_limit_mb=4096 \
  -detect_leaks=0 -max_len=1024 -len_control=0
