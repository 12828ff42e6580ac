#!/usr/bin/env bash
# What the program costs before main(): the shared libraries it names (NEEDED) and loads (ldd),
# and the time from exec to the end of main for a run that only prints its usage (`--port`
# without a value), averaged over ROUNDS rounds of STARTS starts. With a second build folder the
# two are measured in alternating rounds, so both see the same machine load.
#
#   bench/load_bench.sh [BUILD_DIR] [OTHER_BUILD_DIR]     (ROUNDS=4, STARTS=30 by default)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
builds=("${1:-$here/build}")
[ $# -ge 2 ] && builds+=("$2")
rounds=${ROUNDS:-4}
starts=${STARTS:-30}
for b in "${builds[@]}"; do
  [ -x "$b/kivo-video-dizadidoru" ] || { echo "missing $b/kivo-video-dizadidoru (build first)" >&2; exit 1; }
done

for b in "${builds[@]}"; do
  program=$b/kivo-video-dizadidoru
  printf '%s: %d NEEDED, %d loaded (ldd)\n' "$program" \
    "$(readelf -d "$program" | grep -c NEEDED)" "$(ldd "$program" | wc -l)"
done

declare -A times
for round in $(seq "$rounds"); do
  for b in "${builds[@]}"; do
    program=$b/kivo-video-dizadidoru
    start=$(date +%s%N)
    for _ in $(seq "$starts"); do "$program" --port >/dev/null 2>&1 || true; done
    end=$(date +%s%N)
    times[$b]+="$(( (end - start) / starts / 1000 )) "
  done
done
for b in "${builds[@]}"; do
  printf '%s: time to the end of main, µs per start, by round: %s\n' "$b" "${times[$b]}"
done
