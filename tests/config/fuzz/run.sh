#!/usr/bin/env bash
# Runs the camera-file fuzz target for a bounded time over the seed corpus.
#   tests/config/fuzz/run.sh [seconds]     (default 60; BUILD_DIR overrides the build directory)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
exec "$root/tests/support/run_fuzzer.sh" "${BUILD_DIR:-$root/build-config-fuzz}" fuzz_config \
  tests/config/fuzz_config "${1:-${FUZZ_SECONDS:-60}}" -timeout=10 -rss_limit_mb=2048 "$here/corpus"
