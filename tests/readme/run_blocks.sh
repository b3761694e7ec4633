#!/usr/bin/env bash
# Runs every `sh` command block of README.md as a new user of an install would: in
# order, as written, in one shell that starts clean (no TESSAVIEW_* variable, a home
# and a runtime folder of its own, the device host started by the first program),
# with the build installed where the README installs it ($HOME/tessaview). Blocks
# that begin with "# in the source checkout" are for a checkout and are skipped.
# Fails when a block fails, or when the blocks leave anything outside their home
# and runtime folders: a new entry in / or /dev/shm, or one of this suite's names
# in /tmp.
#   run_blocks.sh BUILD_DIR WORK_DIR README
set -euo pipefail
build=$1 work=$2 readme=$3
rm -rf "$work"
mkdir -p "$work/home" "$work/xdg"
chmod 700 "$work/xdg"
home=$work/home
cmake --install "$build" --prefix "$home/tessaview" >/dev/null

# The blocks, each announced, so a failure names the block it was in.
script=$work/blocks.sh
awk '
  /^```sh[[:space:]]*$/ { inblock = 1; first = 1; n++; buf = ""; next }
  inblock && /^```/ {
    inblock = 0
    if (!skip) { printf "echo \"=== README block %d\" >&2\n%s", n, buf }
    skip = 0
    next
  }
  inblock {
    if (first && $0 ~ /^# in the source checkout/) skip = 1
    first = 0
    buf = buf $0 "\n"
  }
' "$readme" >"$script"
if ! grep -q "README block" "$script"; then
  echo "no command blocks found in $readme" >&2
  exit 1
fi

outside() {
  { ls -A / ; ls -A /dev/shm 2>/dev/null | sed 's|^|/dev/shm/|'
    ls -A /tmp | grep -iE '^(tessaview|COM[0-9])' | sed 's|^|/tmp/|' || true; } | sort
}
before=$(outside)

# The device hosts this run started, found by the runtime folder they serve; ended
# whatever the blocks did.
end_hosts() {
  local f pid
  for f in $(grep -lszxF "XDG_RUNTIME_DIR=$work/xdg" /proc/[0-9]*/environ); do
    pid=${f#/proc/}
    pid=${pid%/environ}
    case "$(readlink "/proc/$pid/exe" 2>/dev/null)" in */tessaview-devhost) kill -TERM "$pid" ;; esac
  done
}
trap end_hosts EXIT

status=0
(cd "$home" && env -i HOME="$home" XDG_RUNTIME_DIR="$work/xdg" PATH=/usr/local/bin:/usr/bin:/bin \
  LANG=C.UTF-8 TERM=dumb bash -e -o pipefail "$script" </dev/null) || status=$?
after=$(outside)
if [ "$status" -ne 0 ]; then
  echo "a README command block failed (exit $status)" >&2
  exit 1
fi
if [ "$before" != "$after" ]; then
  echo "the README's commands left something outside their folders:" >&2
  diff <(echo "$before") <(echo "$after") >&2 || true
  exit 1
fi
# What the blocks made is where the README says it goes.
for made in "$home/.config/tessaview" "$work/xdg/tessaview"; do
  [ -d "$made" ] || { echo "the README's commands made no $made" >&2; exit 1; }
done
echo "every README command block ran"
