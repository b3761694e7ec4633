#!/usr/bin/env bash
# What a user of an install meets when something is wrong, through the installed
# programs in a clean shell (no TESSAVIEW_* variable, a home and runtime folder of
# their own): each refusal says why and what to change, classes can be registered,
# a mistake in machine.ini reaches the program, and a device host that stops,
# however it stops, leaves the programs' handles failing with error 109.
#   installed_programs.sh BUILD_DIR WORK_DIR
set -uo pipefail
build=$1 work=$2
rm -rf "$work"
mkdir -p "$work/home" "$work/xdg"
chmod 700 "$work/xdg"
home=$work/home
prefix=$home/tessaview
cmake --install "$build" --prefix "$prefix" >/dev/null || exit 1
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }
run() { (cd "$home" && env -i HOME="$home" XDG_RUNTIME_DIR="$work/xdg" PATH="$prefix/bin:/usr/bin:/bin" \
  LANG=C.UTF-8 TESSAVIEW_DEVHOST_IDLE_MS=1000 "$@"); }
# The device hosts of this run: those serving its runtime folder. One grep over
# every process's environment, as a scan that starts programs per process is slow.
hosts() {
  local f pid
  for f in $(grep -lszxF "XDG_RUNTIME_DIR=$work/xdg" /proc/[0-9]*/environ); do
    pid=${f#/proc/}
    pid=${pid%/environ}
    case "$(readlink "/proc/$pid/exe" 2>/dev/null)" in */tessaview-devhost) echo "$pid" ;; esac
  done
}
end_hosts() { for pid in $(hosts); do kill -"${1:-TERM}" "$pid" 2>/dev/null; done; }
wait_no_host() { for _ in $(seq 200); do [ -z "$(hosts)" ] && return 0; sleep 0.05; done; return 1; }
trap end_hosts EXIT
expect() {  # expect NAME PATTERN TEXT: TEXT matches the extended regex PATTERN
  grep -qE -- "$2" <<<"$3" || fail "$1: expected /$2/ in: $3"
}

# Registered classes: none on a fresh install, every one after tessaview-regsvr.
chromafold=D5D72AB3-533B-47F3-8A31-FFA4D56A749B
out=$(run propframe --list $chromafold 2>&1) && fail "propframe found an unregistered class: $out"
expect "unregistered class" "0x80040154" "$out"
out=$(run tessaview-regsvr 2>&1) || fail "tessaview-regsvr: $out"
expect "tessaview-regsvr" "registered .*Chromafold.so" "$out"
out=$(run propframe --list $chromafold 2>&1) || fail "propframe after registering: $out"
# A module path relative to the install works from any folder; one that does not
# load says why.
out=$(run propframe --list --module lib/tessaview/Chromafold.so $chromafold 2>&1) ||
  fail "propframe --module from the home folder: $out"
out=$(run propframe --list --module lib/tessaview/NoSuch.so $chromafold 2>&1) &&
  fail "propframe loaded a missing module"
expect "missing module" "cannot load lib/tessaview/NoSuch.so: .*No such file" "$out"

# A mistake in machine.ini reaches the user of the program that started the host.
mkdir -p "$home/.config/tessaview"
printf '[card]\n[port0]\nwidht = 640\n' >"$home/.config/tessaview/machine.ini"
out=$(printf 'ReadConf 0 0x8\nquit\n' | run TessaviewConsole 2>&1)
expect "bad machine.ini" 'machine.ini: line 3: unknown camera setting "widht"' "$out"
[ -z "$(hosts)" ] || fail "a host with a bad machine.ini keeps running"
rm "$home/.config/tessaview/machine.ini"

# The runner programs name the cause of a refused open.
mkfifo "$work/fifo.cxf"
head -c 1100000 /dev/zero >"$work/big.cxf"
while IFS='|' read -r setup pattern; do
  out=$(run imaq-run grab 1 "$setup" 1 "$work/imaq" 2>&1) && fail "imaq-run took $setup"
  expect "imaq-run $setup" "$pattern" "$out"
done <<EOT
MONO9|"MONO9" is no format of device 1 \(RGB24, MONO8, MONO10, MONO12\)
$work/none.cxf|no camera file $work/none.cxf: No such file
$work/fifo.cxf|fifo.cxf is not a regular file
$work/big.cxf|big.cxf has 1100000 bytes; a camera file has at most 1 MiB
EOT
out=$(run hacq-run port=5 1 "$work/hacq" 2>&1) && fail "hacq-run opened port 5"
expect "hacq-run port=5" "error 5399: port=5 is no port of the card" "$out"
out=$(run hacq-run bits_per_channel=9 1 "$work/hacq" 2>&1) && fail "hacq-run took 9 bits"
expect "hacq-run 9 bits" "error 5301: bits_per_channel=9 does not suit color_space=gray" "$out"

# An old-style camera file named without a folder is the working folder's, also when
# the Windows folder of the state folder has one of that name.
printf '[Camera]\nManufacturer=Mine\n[Video]\nXRes=320\nYRes=240\nBitDepth=8\n' >"$home/small.cam"
for other in no yes; do
  if [ $other = yes ]; then
    mkdir -p "$home/.config/tessaview/c/Windows"
    printf '[Camera]\nManufacturer=OTHER\n[Video]\nXRes=111\nYRes=480\n' \
      >"$home/.config/tessaview/c/Windows/small.cam"
  fi
  rm -rf "$work/bare"
  out=$(run imaq-run grab 1 small.cam 1 "$work/bare" 2>&1) ||
    fail "imaq-run small.cam (Windows folder's: $other): $out"
  [ "$(head -c 15 "$work/bare/frame0000.pgm" 2>/dev/null | tr '\n' ' ')" = "P5 320 240 255 " ] ||
    fail "imaq-run small.cam (Windows folder's: $other) wrote no 320 x 240 frame: $out"
done
rm -rf "$home/small.cam" "$home/.config/tessaview/c/Windows/small.cam"

# While a console holds port 0, the runners name the held port, not the set-up.
mkfifo "$work/console.in"
run TessaviewConsole <"$work/console.in" >"$work/console.out" 2>&1 &
console=$!
exec 7>"$work/console.in"
printf 'InitDMA 0\n' >&7
for _ in $(seq 400); do grep -q "InitDMA Ok" "$work/console.out" && break; sleep 0.05; done
grep -q "InitDMA Ok" "$work/console.out" || fail "the console did not take port 0: $(cat "$work/console.out")"
out=$(run imaq-run grab 1 MONO8 1 "$work/held" 2>&1) && fail "imaq-run grabbed from a held port"
expect "imaq-run held port" "openDevice: Error: Bad port" "$out"
expect "imaq-run held port" "device 1 \\(the card's port 0\\) is held by another program" "$out"
grep -q "camera set-up" <<<"$out" && fail "imaq-run blamed the set-up of a held port: $out"
out=$(run hacq-run port=-1 1 "$work/hacq" 2>&1) && fail "hacq-run port=-1 opened a held port 0"
expect "hacq-run port=-1" "error 5312: .*port 0 \(port=-1 takes the first free instance slot's port" "$out"
out=$(run hacq-run port=1 1 "$work/hacq" 2>&1) || fail "hacq-run port=1 beside a held port 0: $out"
# While the console keeps its host: every answer of the control channel is a line,
# the card's own ones included.
for command in "device 0 help" "device 0 bogus" "list"; do
  last=$( (run tessaview-devhost ctl $command 2>&1; echo "[$?]") | tail -c 5 | od -An -c | tr -d ' ')
  case "$last" in *'\n['[01]']\n') ;; *) fail "ctl $command does not end its answer with a newline ($last)" ;; esac
done
printf 'quit\n' >&7
exec 7>&-
wait "$console"

# A host that stops, by SIGTERM or by SIGKILL: the console's handle fails with 109
# and no new host takes it over.
end_hosts KILL
wait_no_host || fail "hosts did not end"
for signal in TERM KILL; do
  out=$( (printf 'InitDMA 0\nPrepare 0 640 480 8 0 1\nSnap 0 1\n'; sleep 3
          end_hosts $signal; sleep 3
          printf 'Snap 0 1\nReadConf 0 0x8\nquit\n') | run TessaviewConsole 2>&1)
  expect "SIG$signal: the first snap" "^Snap OK" "$out"
  expect "SIG$signal: a snap after the host stopped" "Snap Failed.*GetLastError = 109" "$out"
  expect "SIG$signal: a request after the host stopped" "ReadConf .*GetLastError = 109" "$out"
  [ -z "$(hosts)" ] || fail "SIG$signal: a new host was started for the old handle"
  wait_no_host
done

[ "$failures" -eq 0 ] && echo "all installed-program checks passed"
exit $((failures != 0))
