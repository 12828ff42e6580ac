#!/usr/bin/env bash
# The program with a long list, at rest: a start of the web shell with LIST_JOBS jobs (30,000 by
# default, bench/listed_jobs.h: nine in ten done), its resident memory once the start has settled
# (SETTLE seconds after its first answer, the sweep of temporary folders long done), then its
# wake-ups while it sits idle for IDLE seconds (the times its threads went to sleep, their
# voluntary context switches, per second, and the threads that woke). Given several build folders, each is started in turn in every round,
# so all meet the same machine load; each start gets a fresh copy of the same data folder.
#
#   bench/idle_start_bench.sh [BUILD_DIR ...]     (ROUNDS=5, LIST_JOBS=30000, SETTLE=5, IDLE=10)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=("$here/build")
rounds=${ROUNDS:-5}
list_jobs=${LIST_JOBS:-30000}
settle=${SETTLE:-5}
idle=${IDLE:-10}
# The list comes from the first of the builds that has the generator (an older build may have only
# the program), else from this checkout's build.
generator=$here/build/bench/listed_jobs_file
for b in "${builds[@]}"; do
  if [ -x "$b/bench/listed_jobs_file" ]; then generator=$b/bench/listed_jobs_file; break; fi
done
for f in "$generator" "${builds[@]/%//kivo-video-dizadidoru}"; do
  [ -x "$f" ] || { echo "missing $f (build first)" >&2; exit 1; }
done

work=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The data folder every start copies: the tools in place (no setup step), three downloads at a
# time, and the list; the jobs' folders do not exist, as on a disk that is gone.
template=$work/template/.local/share/net.kivo.dizadidoru
mkdir -p "$template/bin"
for tool in /usr/bin/yt-dlp /usr/bin/ffmpeg /usr/bin/ffprobe /usr/local/bin/deno; do ln -sf "$tool" "$template/bin/"; done
echo '{"maxConcurrent":3,"turbo":false,"autostartInitialized":true}' >"$template/settings.json"
"$generator" "$list_jobs" >"$template/jobs.json"

# Voluntary context switches of every thread of $1, one "tid name count" line each (the threads
# bear the program's name, so the id tells them apart).
switches() {
  local task
  for task in /proc/"$1"/task/*; do
    awk -v tid="${task##*/}" '/^Name:/ {name=$2} /^voluntary_ctxt_switches:/ {n = $2} END {print tid, name, n}' \
      "$task/status" 2>/dev/null || true
  done
}

# One start of build $1: prints "rss_kib wakeups_per_s" and leaves the threads that woke in $work/woke.
measure() {
  local home=$work/home line url base token before after rss
  rm -rf "$home"
  mkdir -p "$home"
  cp -a "$work/template/.local" "$home/"
  coproc RUN { exec env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" XDG_DATA_HOME="$home/.local/share" \
      XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run" \
      KIVO_MAKER_SERVER=https://127.0.0.1:1 "$1/kivo-video-dizadidoru" --web-shell 2>/dev/null; }
  pid=$RUN_PID
  read -r -t 120 -u "${RUN[0]}" line
  url=${line#web shell: }
  base=${url%%/\?token=*}
  token=${url##*token=}
  curl -sf -m 120 -X POST -H "X-Kivo-Token: $token" -d '{}' "$base/invoke/get_state" >/dev/null
  sleep "$settle"
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
  switches "$pid" | sort >"$work/before"
  sleep "$idle"
  switches "$pid" | sort >"$work/after"
  # A thread that began meanwhile counts whole; one that ended counts nothing.
  join -a 2 -e 0 -o 2.1,1.3,2.3 "$work/before" "$work/after" | sort -n |
    awk '$3 > $2 {printf "thread %d (%s) %.1f/s\n", ++k, $1 - p, ($3 - $2) / s}' p="$pid" s="$idle" >"$work/woke"
  local woke
  woke=$(join -a 2 -e 0 -o 1.3,2.3 "$work/before" "$work/after" | awk '{n += $2 - $1} END {print n + 0}')
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
  awk -v r="$rss" -v w="$woke" -v s="$idle" 'BEGIN { printf "%d %.1f\n", r, w / s }'
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

for i in "${!builds[@]}"; do : >"$work/runs-$i"; done
for _ in $(seq "$rounds"); do
  for i in "${!builds[@]}"; do
    measure "${builds[$i]}" >>"$work/runs-$i"
    cp "$work/woke" "$work/woke-$i"
  done
done

echo "$list_jobs jobs, median of $rounds starts (load: $(cut -d' ' -f1-3 /proc/loadavg))"
printf '%-60s %14s %16s\n' "build" "RSS after start" "idle wake-ups/s"
for i in "${!builds[@]}"; do
  printf '%-60s %11s kB %16s\n' "${builds[$i]}" "$(cut -d' ' -f1 "$work/runs-$i" | median)" \
    "$(cut -d' ' -f2 "$work/runs-$i" | median)"
  echo "  RSS of each start (kB): $(cut -d' ' -f1 "$work/runs-$i" | tr '\n' ' ')"
  echo "  threads that woke in the last start's $idle s (the n-th thread that woke, its id after the process's):"
  sed 's/^/    /' "$work/woke-$i"
done
