#!/usr/bin/env bash
# The viewer's benchmarks on a private X server of depth 24 (Xvfb, from bench/setup):
# the live view of the mono and of the Bayer port, then the start to a visible window.
#   bench/viewer/run.sh [build dir with -DTV_BUILD_BENCH=ON] [seconds per port] [start rounds]
#                       [build dir of the code before]
# With a fourth directory the live view of each port alternates, run by run, between
# that tree ("before") and the first ("after"), each with its own libraries, for as
# many rounds as TV_BENCH_LIVE_ROUNDS says (default 3); the start is not measured then.
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
seconds=${2:-10}
rounds=${3:-10}
before=${4:+$(cd "$4" && pwd)}
display=$((400 + RANDOM % 400))
Xvfb ":$display" -screen 0 1920x1200x24 -nolisten tcp >/dev/null 2>&1 & xpid=$!
trap 'kill $xpid 2>/dev/null; wait $xpid 2>/dev/null || true' EXIT
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done
export DISPLAY=":$display" QT_QPA_PLATFORM=xcb
# A tree's own libraries first: its programs' run paths name absolute build folders.
live() {
  local tree=$1 port=$2 d libs=""
  for d in moviemaker nuvgrb platform/ui platform/dshow platform/win32; do
    libs+="${libs:+:}$tree/$d"
  done
  LD_LIBRARY_PATH=$libs "$tree/bench/viewer/live_view_bench" "$port" "$seconds"
}
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ -n "$before" ]; then
  for port in 0 1; do
    for _ in $(seq "${TV_BENCH_LIVE_ROUNDS:-3}"); do
      for tree in "$before" "$build"; do
        [ "$tree" = "$before" ] && which=before || which=after
        echo "$which, load $(cut -d' ' -f1 /proc/loadavg): $(live "$tree" "$port" 2>&1 | grep processor)"
      done
    done
  done
else
  live "$build" 0
  live "$build" 1
  "$build/bench/viewer/start_bench" "$rounds"
fi
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
