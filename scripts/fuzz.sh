#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ in a build directory of their own and runs each on its
# corpus, at most FUZZ_JOBS fuzzer processes at a time, then prints each target's executions,
# executions per second and findings. Exits non-zero when any target found something or did not
# run. The slowest targets run as several processes on one corpus (workers_of below): each
# process takes the others' new entries as it goes, and the table adds up their executions.
#
#   scripts/fuzz.sh [seconds per target] [target ...]     (default: 300 s, every target)
#   scripts/fuzz.sh --check-build                         (CI: does everything build and link?)
#
# --check-build builds the targets and the seeds program without coverage and sanitizers in
# build-fuzz-check inside the work tree, writes the seeds and runs nothing: a quick check, not a
# fuzzing build.
#
# FUZZ_BUILD_DIR  build directory (default: build-fuzz beside the work tree)
# FUZZ_JOBS       fuzzer processes at once (default 4); a target's workers count one each
# FUZZ_RUNS       stop a target after this many executions, its workers' together (as well as
#                 after the time): FUZZ_RUNS=10000000 frees the cores of a target that is done
# The corpus of each target is kept between runs in $FUZZ_BUILD_DIR/corpus/<target> (new entries
# go there, the seeds in fuzz/corpus and those the seeds program writes are read as well);
# findings go to $FUZZ_BUILD_DIR/findings/<target>/ and each process's log to
# $FUZZ_BUILD_DIR/<target>.<n>.log.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$(dirname "$root")/build-fuzz}
check_build=false
instrument=ON
if [[ ${1:-} == --check-build ]]; then
  check_build=true
  instrument=OFF
  build=$root/build-fuzz-check
  shift
fi
seconds=${1:-300}
shift || true
jobs=${FUZZ_JOBS:-4}
# Longest processes first (the CPU time 10 M executions take, over the target's workers), so
# that the quick ones fill the cores left at the end.
all_targets=(desktop_requests viewer_session annex_b clipboard_text agent_output settings_launch
             viewer_hub login_body json_round_trip video_records utf8 update_manifest http_router
             update_headers client_message http_guard png_read video_packet)
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=("${all_targets[@]}")

# clang, libc++ and the libFuzzer runtime are installed there with the project's libraries.
"$root/scripts/setup-deps.sh" >/dev/null

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DORVO_FUZZ=ON -DORVO_FUZZ_INSTRUMENT=$instrument -DORVO_BUILD_TESTS=OFF \
  -DORVO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target orvo_fuzz_all orvo_fuzz_seeds
"$build/fuzz/orvo_fuzz_seeds" "$build/generated-seeds"
$check_build && exit 0

options_of() {
  case $1 in
    client_message | login_body | json_round_trip | video_records) echo "-dict=$root/fuzz/json.dict" ;;
    # 16 steps of the script never need more; longer inputs only lengthen its stray texts.
    viewer_hub) echo "-dict=$root/fuzz/json.dict -max_len=512" ;;
    # Their 48 and 64 steps take 1 to 25 bytes each (stray texts up to 160): a longer input only
    # runs every step with longer texts, at the cost of its whole script.
    desktop_requests | viewer_session) echo "-max_len=1024" ;;
    # Eight access units with their parameter sets fit; the splitter's and writer's limits
    # (65,535-byte parameter sets, 4 GiB samples) are past any input, and every pass is linear.
    annex_b) echo "-max_len=1024" ;;
    # The text rules hold per character (sequences of at most four bytes, NUL) and the route's
    # 1 MiB limit is past any input; every pass over the text is linear.
    clipboard_text) echo "-max_len=1024" ;;
    # Status texts are cut at 240 characters and the 64 KiB line limit is past any input either
    # way: longer inputs only bring more lines of the same kinds.
    agent_output) echo "-dict=$root/fuzz/agent_output.dict -max_len=1024" ;;
    settings_launch) echo "-dict=$root/fuzz/settings.dict" ;;
  esac
}

# Fuzzer processes of a target. More for the targets whose every input carries a fixed setup (a
# live WebSocket session, a desktop service, a packet parse per access unit): they need the most
# CPU time for a given number of executions.
workers_of() {
  local count
  case $1 in
    viewer_session) count=3 ;;
    desktop_requests | annex_b | viewer_hub) count=2 ;;
    *) count=1 ;;
  esac
  echo $((count < jobs ? count : jobs))
}

# One fuzzer process of a target; its log is $build/<target>.<worker>.log.
run_worker() {
  local target=$1 worker=$2 workers=$3
  local corpus=$build/corpus/$target findings=$build/findings/$target
  local seeds=()
  [[ -d $root/fuzz/corpus/$target ]] && seeds+=("$root/fuzz/corpus/$target")
  [[ -d $build/generated-seeds/$target ]] && seeds+=("$build/generated-seeds/$target")
  local limits=(-max_total_time="$seconds" -timeout=60)
  [[ -n ${FUZZ_RUNS:-} ]] && limits+=(-runs=$(((FUZZ_RUNS + workers - 1) / workers)))
  # shellcheck disable=SC2046
  "$build/fuzz/${target}_fuzz" "${limits[@]}" $(options_of "$target") -print_final_stats=1 \
    -artifact_prefix="$findings/" "$corpus" "${seeds[@]}" >"$build/$target.$worker.log" 2>&1 || true
}

mkdir -p "$build"
for target in "${targets[@]}"; do
  workers=$(workers_of "$target")
  while [[ $(($(jobs -rp | wc -l) + workers)) -gt $jobs ]]; do wait -n || true; done
  mkdir -p "$build/corpus/$target" "$build/findings/$target"
  # The logs of an earlier run, whatever its number of processes, would be added up too.
  rm -f "$build/$target".*log
  echo "fuzzing $target for ${seconds}s, $workers process(es)"
  for ((worker = 1; worker <= workers; ++worker)); do
    run_worker "$target" "$worker" "$workers" &
  done
done
wait

# A statistic of a target, added up over its workers' logs; empty when a log lacks it.
stat_of() {
  local total=0 log value
  for log in "$build/$2".*.log; do
    value=$(grep -o "stat::$1: *[0-9]*" "$log" | grep -o '[0-9]*$' || true)
    [[ -n $value ]] || return 0
    total=$((total + value))
  done
  echo "$total"
}

failed=0
printf '%-18s %14s %10s  %s\n' target executions exec/s findings
for target in "${targets[@]}"; do
  runs=$(stat_of number_of_executed_units "$target")
  rate=$(stat_of average_exec_per_sec "$target")
  # Slow units are reported, not counted: crashes, leaks, time-outs and memory exhaustion are.
  found=$(find "$build/findings/$target" -type f \( -name 'crash-*' -o -name 'leak-*' \
            -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  [[ $found -eq 0 && -n $runs ]] || failed=1
  printf '%-18s %14s %10s  %s\n' "$target" "${runs:-?}" "${rate:-?}" "$found"
done
exit $failed
