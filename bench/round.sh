#!/usr/bin/env bash
# One round of the README's goals: every row with the 1-minute load average at its
# start, TMPDIR's file system and the CPU placement, medians of alternated rounds.
#   bench/round.sh [build dir with -DTV_BUILD_BENCH=ON] [rounds] [rows...]
# Rows: demosaic unpack chromafold jpeg series requests cardsim twoports movie
# syscalls idle dib viewer (all when none is named).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
b=$(cd "${1:-build-bench}" && pwd)
n=${2:-7}
shift 2 2>/dev/null || shift $#
rows=("$@")
[ ${#rows[@]} -eq 0 ] && rows=(demosaic unpack chromafold jpeg series requests cardsim twoports movie syscalls idle dib viewer)
alt="$here/alternate.py --rounds $n"
export OMP_WAIT_POLICY=PASSIVE
head() { echo; echo "== $1 | $(date +%H:%M:%S) | load $(cut -d' ' -f1 /proc/loadavg) | TMPDIR ${TMPDIR:-/tmp} on $(df -T "${TMPDIR:-/tmp}" | awk 'NR==2{print $2}') | $2"; }
aggr=(--benchmark_min_time=0.2)
for row in "${rows[@]}"; do
  case $row in
  demosaic)
    head demosaic unpinned
    $alt --field real_time --field cpu_time \
      --ratio BM_OpenCV_Bayer_8u/1/real_time BM_CFAToRGB_8u/1/real_time \
      --ratio BM_OpenCV_Bayer_8u/8/real_time BM_CFAToRGB_8u/8/real_time \
      -- "$b/bench/imaging/bench_imaging" '--benchmark_filter=(CFAToRGB_8u|OpenCV_Bayer_8u)/' "${aggr[@]}"
    head "demosaic, one thread" "taskset -c 5"
    taskset -c 5 $alt --field real_time --field cpu_time \
      --ratio BM_OpenCV_Bayer_8u/1/real_time BM_CFAToRGB_8u/1/real_time \
      -- "$b/bench/imaging/bench_imaging" '--benchmark_filter=(CFAToRGB_8u|OpenCV_Bayer_8u)/1/' "${aggr[@]}" ;;
  unpack)
    head "12-bit 2-tap unpack" unpinned
    $alt --field real_time --field cpu_time \
      --ratio BM_MemcpyOfRaw/1/real_time BM_Unpack/1/1/real_time \
      -- "$b/bench/unpack/bench_unpack" '--benchmark_filter=BM_(Unpack/1/1|MemcpyOfRaw/1)/' "${aggr[@]}" ;;
  chromafold)
    head chromafold unpinned
    $alt --field real_time --field cpu_time \
      --ratio BM_Chromafold/8/1/real_time BM_SdkUnpackFourChannels/8/1/real_time \
      --ratio BM_Chromafold/12/1/real_time BM_SdkUnpackFourChannels/12/1/real_time \
      --ratio BM_Chromafold/8/8/real_time BM_SdkUnpackFourChannels/8/8/real_time \
      --ratio BM_Chromafold/12/8/real_time BM_SdkUnpackFourChannels/12/8/real_time \
      -- "$b/bench/chromafold/bench_chromafold" "${aggr[@]}" ;;
  jpeg)
    head "JPEG against a bare encode" unpinned
    $alt --field ratio --field bare_ms --field real_time \
      -- "$b/bench/unpack/bench_unpack" '--benchmark_filter=BM_JpegSaveAgainstBare' "${aggr[@]}" ;;
  series)
    head "series saves" unpinned
    $alt --field ratio_goal --field ratio_floor --field hot_ms --field floor_ms --field real_time \
      -- "$b/bench/unpack/bench_unpack" '--benchmark_filter=BM_SaveSeries' "${aggr[@]}" ;;
  requests)
    head requests unpinned
    $alt --field p50_us --field p99_us --ratio BM_SdkGetGrabStat/real_time BM_TwoProcessPingPongReference/real_time -- "$b/bench/devhost/sdk_request_bench" "${aggr[@]}"
    head requests "taskset -c 2,3 (both processes)"
    taskset -c 2,3 $alt --field p50_us --field p99_us --ratio BM_SdkGetGrabStat/real_time BM_TwoProcessPingPongReference/real_time -- "$b/bench/devhost/sdk_request_bench" "${aggr[@]}" ;;
  cardsim)
    head "card model" unpinned
    $alt --field real_time --field cpu_time -- "$b/bench/cardsim/bench_cardsim" '--benchmark_filter=CardFrame|Memcpy' "${aggr[@]}" ;;
  twoports)
    head "two ports" unpinned
    for i in 1 2 3; do "$b/bench/devhost/two_port_grab_bench" 2>/dev/null | grep BM_; done ;;
  movie)
    head "movie writer" unpinned
    TV_BENCH_ROUNDS=$n TV_BENCH_DIR=${TMPDIR:-/tmp} "$b/bench/movie/bench_movie" 2>/dev/null | grep BM_ ;;
  syscalls)
    head syscalls unpinned
    "$here/syscalls/run.sh" "$b" 2>&1 | tail -4 ;;
  idle)
    head "idle host" unpinned
    "$b/bench/devhost/idle_host_bench" 2>/dev/null | grep BM_ ;;
  dib)
    head "Bayer unpack to DIB" unpinned
    $alt --field real_time -- "$b/bench/unpack/bench_unpack" '--benchmark_filter=BM_ConvertPixels2DIB/3/8' "${aggr[@]}" ;;
  viewer)
    head viewer unpinned
    "$here/viewer/run.sh" "$b" 10 7 2>&1 | grep -v QStandardPaths ;;
  esac
done
