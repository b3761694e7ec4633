#!/usr/bin/env bash
# Runs the registry-hive and profile fuzz target for a bounded time over the seed corpus.
#   tests/win32/fuzz/run.sh [seconds]     (default 60; BUILD_DIR overrides the build directory)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
exec "$root/tests/support/run_fuzzer.sh" "${BUILD_DIR:-$root/build-hive-fuzz}" fuzz_hive \
  tests/win32/fuzz_hive "${1:-${FUZZ_SECONDS:-60}}" -timeout=10 -rss_limit_mb=2048 "$here/corpus"
