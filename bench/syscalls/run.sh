#!/usr/bin/env bash
# Client-side syscalls per grabbed frame and of an idle open handle, counted by
# strace on the client alone (the device host runs apart, uncounted).
#   bench/syscalls/run.sh [build dir with -DTV_BUILD_BENCH=ON]
# Per frame: the difference between a grab of 600 frames and one of 200, divided by
# 400, so start-up and shut-down cancel out. The client's own callback only counts
# (it wakes the main thread once, at the last frame).
# Idle: the same client opening the card without grabbing, once closing at once
# and once after keeping its handle open and idle for 5 s; the difference is the
# idle cost (the main thread's one sleep included).
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
client=$build/bench/syscalls/grab_frames
host=$build/platform/kernel/tessaview-devhost
dir=$(mktemp -d)
trap 'kill $hostpid 2>/dev/null; wait $hostpid 2>/dev/null || true; rm -rf "$dir"' EXIT
mkdir -m 700 "$dir/run" "$dir/state"
export TESSAVIEW_STATE_DIR=$dir/state TESSAVIEW_RUNTIME_DIR=$dir/run TESSAVIEW_DEVHOST=off
"$host" & hostpid=$!
for _ in $(seq 100); do [ -S "$dir/run/devhost.sock" ] && break; sleep 0.1; done

calls() {  # frames idle-seconds -> total syscalls of the client and its threads
  strace -f -c -o "$dir/count" "$client" "$1" "$2" >/dev/null
  awk '$NF == "total" { print $4 + 0 }' "$dir/count"
}
echo "calls by kind for 600 frames:"
strace -f -c -o "$dir/kinds" "$client" 600 0 >/dev/null
head -n 14 "$dir/kinds"
few=$(calls 200 0)
many=$(calls 600 0)
echo "syscalls: 200 frames $few, 600 frames $many; per frame $(( (many - few) / 400 ))"
short=$(calls 0 0)
idle=$(calls 0 5)
echo "idle open handle: $(( idle - short )) syscalls in 5 s"
