#!/usr/bin/env bash
# Every benchmark in one run, one after the other, with the machine's load before each, so the
# figures of one run can be read side by side. Builds nothing: run scripts/build (or the test
# command) first. Prints figures; asserts nothing. Takes about a quarter of an hour.
#
#   bench/run_all.sh [BUILD_DIR]
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
[ -x "$build/kivo-video-dizadidoru" ] || { echo "missing $build/kivo-video-dizadidoru (build first)" >&2; exit 1; }

load() { printf 'load average %s, %s processors\n' "$(cut -d' ' -f1-3 /proc/loadavg)" "$(nproc)"; }
run() {
  echo
  echo "=== $*"
  load
  "$@" || echo "(exited with $?)"
}

echo "benchmarks of $(git -C "$here" rev-parse --short HEAD 2>/dev/null || echo '?') on $(date -u '+%Y-%m-%d %H:%M UTC')"
run "$build/bench/job_store_bench"
run "$build/bench/queue_bench"
run "$build/bench/router_add_bench"
run "$build/bench/get_state_bench"
run "$build/bench/large_add_bench"
run "$build/bench/engine_output_bench"
run "$build/bench/download_cpu_bench"
run "$build/bench/download_cpu_bench" --aria2c
run "$build/bench/conversion_bench"
run "$here/bench/load_bench.sh" "$build"
run "$here/bench/startup_bench.sh" "$build"
run "$here/bench/idle_start_bench.sh" "$build"
run node "$here/bench/page_bench.mjs"
echo
load
