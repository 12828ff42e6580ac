#!/usr/bin/env bash
# Start-up of the desktop window against its floor, a bare GTK + WebKitGTK window loading one
# HTML string (build/bench/webview_floor) that draws the way the program draws (compositing off
# without a GPU): time from process start to "page loaded", and memory
# once started (resident and proportional set size, summed over the program and the web view's
# helper processes). Runs on its own Xvfb display.
# Then a start with an empty list against a start with LIST_JOBS jobs (10,000 by default, 0 skips
# it), each with its tools in place, from process start to the first frame that shows the list,
# and get_state and the command after it through the window's bridge at that length, against
# a bare web view handed the same answer (build/bench/webview_transfer_floor).
# Before that, one add of ADD_JOBS jobs (30,000 by default, 0 skips it) sent by the page into an
# empty list, until the page shows them all, against a fresh load of the same list.
#
#   bench/startup_bench.sh [BUILD_DIR]     (RUNS=7, ADD_JOBS=30000 and LIST_JOBS=10000 by default)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
runs=${RUNS:-7}
program=$build/kivo-video-dizadidoru
floor=$build/bench/webview_floor
list_jobs=${LIST_JOBS:-10000}
for f in "$program" "$floor"; do [ -x "$f" ] || { echo "missing $f (build first)" >&2; exit 1; }; done

work=$(mktemp -d)
xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp >"$work/display" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$work/display")"
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
home=$work/home
mkdir -p "$home"

descendants() {
  local pid=$1 child
  echo "$pid"
  for child in $(ps -o pid= --ppid "$pid" 2>/dev/null); do descendants "$child"; done
}

# kB of one field summed over a process tree; $2 is "rss" or "pss".
tree_kb() {
  local total=0 pid value
  for pid in $(descendants "$1"); do
    if [ "$2" = rss ]; then
      value=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    else
      value=$(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup" 2>/dev/null || echo 0)
    fi
    total=$((total + ${value:-0}))
  done
  echo "$total"
}

# One start: prints "ms rss_kb pss_kb".
measure() {
  local start end line pid
  start=$(date +%s%N)
  coproc RUN { exec env HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
      XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run" KIVO_REPORT_LOAD=1 "$@" 2>/dev/null; }
  pid=$RUN_PID
  while read -r -t 60 -u "${RUN[0]}" line; do
    case $line in *"page loaded"*) break ;; esac
  done
  end=$(date +%s%N)
  sleep 2  # let the start settle before memory is read
  local rss pss
  rss=$(tree_kb "$pid" rss)
  pss=$(tree_kb "$pid" pss)
  for p in $(descendants "$pid" | tac); do kill "$p" 2>/dev/null || true; done
  wait "$pid" 2>/dev/null || true
  echo "$(( (end - start) / 1000000 )) $rss $pss"
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# One start of each first, so both meet warm caches and an existing data folder.
measure "$floor" >/dev/null
measure "$program" >/dev/null
: >"$work/floor"
: >"$work/program"
for _ in $(seq "$runs"); do
  measure "$floor" >>"$work/floor"
  measure "$program" >>"$work/program"
done

report() {
  local name=$1 file=$2
  printf '%-22s %8s ms %10s kB %10s kB\n' "$name" "$(cut -d' ' -f1 "$file" | median)" \
    "$(cut -d' ' -f2 "$file" | median)" "$(cut -d' ' -f3 "$file" | median)"
}
echo "start-up to page loaded, memory after start (median of $runs runs)"
printf '%-22s %11s %13s %13s\n' "" "time" "RSS (tree)" "PSS (tree)"
report "floor (bare web view)" "$work/floor"
report "kivo-video-dizadidoru" "$work/program"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
t_f=$(cut -d' ' -f1 "$work/floor" | median); t_p=$(cut -d' ' -f1 "$work/program" | median)
r_f=$(cut -d' ' -f2 "$work/floor" | median); r_p=$(cut -d' ' -f2 "$work/program" | median)
p_f=$(cut -d' ' -f3 "$work/floor" | median); p_p=$(cut -d' ' -f3 "$work/program" | median)
# Each program start ran right after a floor start: the ratio within each pair, and its median,
# is steadier than the ratio of the medians while the machine's load changes.
pairs=$(paste -d' ' <(cut -d' ' -f1 "$work/program") <(cut -d' ' -f1 "$work/floor") |
  awk '{ printf "%.4f\n", ($2 > 0 ? $1 / $2 : 0) }' | median)
echo "ratio to the floor: time $(ratio "$t_p" "$t_f")x, RSS $(ratio "$r_p" "$r_f")x, PSS $(ratio "$p_p" "$p_f")x (aims: time at most 1.1x, memory at most 1.3x)"
echo "time, median of the pairs' ratios: $(printf '%.2f' "$pairs")x"

# ---- A large add ----
# The page sends one add of ADD_JOBS jobs (30,000 by default, 0 skips it) into an empty list and
# reports when it shows them all, how long its timers and commands waited meanwhile, then loads
# again and reports when it shows the same list afresh (load_report.js, with KIVO_REPORT_ADD).
add_jobs=${ADD_JOBS:-30000}
if [ "$add_jobs" -gt 0 ]; then
  add_home=$work/add
  add_data=$add_home/.local/share/net.kivo.dizadidoru
  mkdir -p "$add_data/bin"
  for tool in /usr/bin/yt-dlp /usr/bin/ffmpeg /usr/bin/ffprobe /usr/local/bin/deno; do ln -sf "$tool" "$add_data/bin/"; done
  echo '{"maxConcurrent":3,"turbo":false,"autostartInitialized":true}' >"$add_data/settings.json"
  coproc ADD { exec env HOME="$add_home" XDG_DATA_HOME="$add_home/.local/share" XDG_CONFIG_HOME="$add_home/.config" \
      XDG_CACHE_HOME="$add_home/.cache" XDG_RUNTIME_DIR="$add_home/run" KIVO_REPORT_LOAD=1 KIVO_REPORT_ADD="$add_jobs" \
      KIVO_MAKER_SERVER=https://127.0.0.1:1 "$program" 2>&1; }
  add_pid=$ADD_PID
  added="" fresh=""
  while read -r -t 600 -u "${ADD[0]}" line; do
    case $line in
      *"kivo-report: add of "*) added=${line##*kivo-report: } ;;
      *"kivo-report: the list loaded afresh"*) fresh=${line##*kivo-report: }; break ;;
    esac
  done
  for p in $(descendants "$add_pid" | tac); do kill "$p" 2>/dev/null || true; done
  wait "$add_pid" 2>/dev/null || true
  echo
  echo "a large add in the window (load: $(cut -d' ' -f1-3 /proc/loadavg))"
  echo "  ${added:-no figures for the add}"
  echo "  ${fresh:-no figures for the fresh load}"
  shown_ms=$(sed -n 's/.* shown after \([0-9]*\) ms.*/\1/p' <<<"$added")
  fresh_ms=$(sed -n 's/.* drawn \([0-9]*\) ms .*/\1/p' <<<"$fresh")
  [ -n "$shown_ms" ] && [ -n "$fresh_ms" ] &&
    echo "  the add against the fresh load: $(ratio "$shown_ms" "$fresh_ms")x (aim: at most about 3x)"
fi

# ---- A start with a long list ----
# The page marks the first frame that shows the list ("list drawn") and measures its get_state;
# with KIVO_REPORT_LOAD the desktop shell puts both on the console, the mark as ms since the epoch.
[ "$list_jobs" -gt 0 ] || exit 0
generator=$build/bench/listed_jobs_file
[ -x "$generator" ] || { echo "missing $generator (build first)" >&2; exit 1; }

# A home whose data folder holds the tools (so the page starts without its setup) and $1 jobs. The
# jobs' pictures point at a loopback port nothing listens on: each fails at once, as on every run.
list_home() {
  local home=$work/list-$1 data
  data=$home/.local/share/net.kivo.dizadidoru
  mkdir -p "$data/bin"
  for tool in /usr/bin/yt-dlp /usr/bin/ffmpeg /usr/bin/ffprobe /usr/local/bin/deno; do ln -sf "$tool" "$data/bin/"; done
  echo '{"maxConcurrent":3,"turbo":false,"autostartInitialized":true}' >"$data/settings.json"
  "$generator" "$1" | sed 's#https://i\.example\.com/#http://127.0.0.1:39/#g' >"$data/jobs.json"
  echo "$home"
}

# One start in home $1 (with $2 rounds of bridge calls once drawn): prints "ms rss_kb pss_kb
# get_state_ms" or, with rounds, the bridge's line.
measure_list() {
  local home=$1 rounds=${2:-0} start line pid drawn="" state="" bridge=""
  start=$(date +%s%N)
  coproc LIST { exec env HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
      XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run" KIVO_REPORT_LOAD=1 KIVO_REPORT_BRIDGE="$rounds" \
      KIVO_MAKER_SERVER=https://127.0.0.1:1 "$program" 2>&1; }  # WebKit writes the console to stderr
  pid=$LIST_PID
  while read -r -t 120 -u "${LIST[0]}" line; do
    case $line in
      *"kivo-report: measure get_state "*) state=${line##*get_state } state=${state%% ms*} ;;
      *"kivo-report: mark list drawn at "*) drawn=${line##* at } ;;
      *"kivo-report: bridge "*) bridge=${line##*kivo-report: } ;;
    esac
    if [ -n "$drawn" ] && { [ "$rounds" -eq 0 ] || [ -n "$bridge" ]; }; then break; fi
  done
  local rss pss
  [ "$rounds" -eq 0 ] && sleep 2  # let the start settle before memory is read
  rss=$(tree_kb "$pid" rss)
  pss=$(tree_kb "$pid" pss)
  for p in $(descendants "$pid" | tac); do kill "$p" 2>/dev/null || true; done
  wait "$pid" 2>/dev/null || true
  if [ "$rounds" -gt 0 ]; then echo "${bridge:-no bridge figures}"; return; fi
  awk -v d="${drawn:-0}" -v s="$start" -v r="$rss" -v p="$pss" -v g="${state:-0}" \
    'BEGIN { printf "%d %d %d %.1f\n", (d > 0 ? d - s / 1e6 : -1), r, p, g }'
}

empty_home=$(list_home 0)
long_home=$(list_home "$list_jobs")
measure_list "$empty_home" >/dev/null
measure_list "$long_home" >/dev/null
: >"$work/empty"
: >"$work/long"
for _ in $(seq "$runs"); do
  measure_list "$empty_home" >>"$work/empty"
  measure_list "$long_home" >>"$work/long"
done
echo
echo "start-up to the list drawn (median of $runs runs; load: $(cut -d' ' -f1-3 /proc/loadavg))"
printf '%-22s %11s %13s %13s %13s\n' "" "time" "RSS (tree)" "PSS (tree)" "get_state"
list_report() {
  printf '%-22s %8s ms %10s kB %10s kB %10s ms\n' "$1" "$(cut -d' ' -f1 "$2" | median)" "$(cut -d' ' -f2 "$2" | median)" \
    "$(cut -d' ' -f3 "$2" | median)" "$(cut -d' ' -f4 "$2" | median)"
}
list_report "empty list" "$work/empty"
list_report "$list_jobs jobs" "$work/long"
list_pairs=$(paste -d' ' <(cut -d' ' -f1 "$work/long") <(cut -d' ' -f1 "$work/empty") |
  awk '{ printf "%.4f\n", ($2 > 0 ? $1 / $2 : 0) }' | median)
echo "$list_jobs jobs against an empty list: time $(ratio "$(cut -d' ' -f1 "$work/long" | median)" \
  "$(cut -d' ' -f1 "$work/empty" | median)")x, median of the pairs' ratios $(printf '%.2f' "$list_pairs")x (aim: at most 1.15x)"
echo "through the window's bridge at $list_jobs jobs: $(measure_list "$long_home" "${BRIDGE_ROUNDS:-7}")"
# Its floor: the same answer handed to a bare web view's page by each road WebKitGTK offers; the
# window's bridge takes the first.
transfer_floor=$build/bench/webview_transfer_floor
if [ -x "$transfer_floor" ]; then
  echo "the floor, a bare web view handed get_state's answer (aim for the bridge: 20 ms):"
  "$transfer_floor" "$list_jobs" "${BRIDGE_ROUNDS:-7}" 2>/dev/null | sed 's/^/  /'
fi
