#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ in a build directory of their own and runs each on its
# seed corpus, at most FUZZ_JOBS at a time. Not part of CI.
#
#   scripts/fuzz.sh [seconds per target] [target ...]     (default: 300 s, every target)
#
# FUZZ_BUILD_DIR  build directory (default: build-fuzz beside the work tree)
# FUZZ_JOBS       targets run at once (default 4)
# FUZZ_RUNS       stop a target after this many executions (as well as after the time)
# New corpus entries go to $FUZZ_BUILD_DIR/corpus/<target>, crashes to .../findings/<target>/.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$(dirname "$root")/build-fuzz}
seconds=${1:-300}
shift || true
jobs=${FUZZ_JOBS:-4}
all_targets=(client_message login_body http_guard http_router viewer_hub json_round_trip video_packet
             video_records annex_b utf8 png_read settings_launch agent_output)
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=("${all_targets[@]}")

packages=(clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-14-dev cmake ninja-build
          nlohmann-json3-dev libboost1.81-dev libssl-dev libspng-dev)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  "${sudo[@]}" apt-get update
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DORVO_FUZZ=ON -DORVO_BUILD_TESTS=OFF -DORVO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target orvo_fuzz_all orvo_fuzz_seeds

"$build/fuzz/orvo_fuzz_seeds" "$build/generated-seeds" >/dev/null

dictionary_of() {
  case $1 in
    client_message | login_body | json_round_trip | video_records | viewer_hub)
      echo "-dict=$root/fuzz/json.dict" ;;
    agent_output)
      echo "-dict=$root/fuzz/agent_output.dict" ;;
    settings_launch)
      echo "-dict=$root/fuzz/settings.dict" ;;
  esac
}

run_target() {
  local target=$1
  local corpus=$build/corpus/$target findings=$build/findings/$target
  mkdir -p "$corpus" "$findings"
  local seeds=()
  [[ -d $root/fuzz/corpus/$target ]] && seeds+=("$root/fuzz/corpus/$target")
  [[ -d $build/generated-seeds/$target ]] && seeds+=("$build/generated-seeds/$target")
  local limits=(-max_total_time="$seconds")
  [[ -n ${FUZZ_RUNS:-} ]] && limits+=(-runs="$FUZZ_RUNS")
  # shellcheck disable=SC2046
  "$build/fuzz/${target}_fuzz" "${limits[@]}" $(dictionary_of "$target") -print_final_stats=1 \
    -artifact_prefix="$findings/" "$corpus" "${seeds[@]}" >"$build/$target.log" 2>&1 || true
}

mkdir -p "$build"
for target in "${targets[@]}"; do
  while [[ $(jobs -rp | wc -l) -ge $jobs ]]; do wait -n || true; done
  echo "fuzzing $target for ${seconds}s"
  run_target "$target" &
done
wait

failed=0
printf '%-18s %14s  %s\n' target executions findings
for target in "${targets[@]}"; do
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/$target.log" | grep -o '[0-9]*$' || true)
  found=$(find "$build/findings/$target" -type f | wc -l)
  [[ $found -eq 0 ]] || failed=1
  printf '%-18s %14s  %s\n' "$target" "${runs:-?}" "$found"
done
exit $failed
