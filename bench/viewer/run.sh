#!/usr/bin/env bash
# The viewer's benchmarks on a private X server of depth 24 (Xvfb, from bench/setup):
# the live view of the mono and of the Bayer port, then the start to a visible window.
#   bench/viewer/run.sh [build dir with -DTV_BUILD_BENCH=ON] [seconds per port] [start rounds]
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
seconds=${2:-10}
rounds=${3:-10}
display=$((400 + RANDOM % 400))
Xvfb ":$display" -screen 0 1920x1200x24 -nolisten tcp >/dev/null 2>&1 & xpid=$!
trap 'kill $xpid 2>/dev/null; wait $xpid 2>/dev/null || true' EXIT
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done
export DISPLAY=":$display" QT_QPA_PLATFORM=xcb
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bench/viewer/live_view_bench" 0 "$seconds"
"$build/bench/viewer/live_view_bench" 1 "$seconds"
"$build/bench/viewer/start_bench" "$rounds"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
