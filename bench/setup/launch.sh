#!/usr/bin/env bash
# QuorvelSetup from launch to the example backend's page loaded (the page's call back to the
# backend), under Xvfb, and the memory of the app with its web processes at that point.
# Usage: bench/setup/launch.sh [build dir] [runs]
set -euo pipefail
build=${1:-build}
runs=${2:-5}
app="$(cd "$build" && pwd)/setup/QuorvelSetup"
work=$(mktemp -d)
trap 'kill "$xvfb_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
exec 3<> "$work/displayfd"
# -noreset: the server would otherwise reset after each run and turn away the next app meanwhile.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 50); do [ -s "$work/displayfd" ] && break; sleep 0.1; done
DISPLAY=":$(head -n1 "$work/displayfd")"
export DISPLAY NO_AT_BRIDGE=1

rss_tree() {  # resident kB of a process and all its descendants
  local total=0 pid
  for pid in $1 $(pgrep -P "$1" || true); do
    [ "$pid" = "$1" ] || { total=$((total + $(rss_tree "$pid"))); continue; }
    total=$((total + $(awk '/VmRSS/{print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)))
  done
  echo "$total"
}

for i in $(seq "$runs"); do
  export XDG_DATA_HOME="$work/data" QUORVEL_EXAMPLE_BACKEND_EVENTS="$work/events.$i"
  [ "$i" = 1 ] && first="(first run installs the runtime)" || first=""
  start=$(date +%s%N)
  "$app" 2>/dev/null &
  pid=$!
  until grep -q '^hello$' "$QUORVEL_EXAMPLE_BACKEND_EVENTS" 2>/dev/null; do sleep 0.01; done
  end=$(date +%s%N)
  sleep 0.3
  echo "run $i: $(( (end - start) / 1000000 )) ms to page loaded, $(( $(rss_tree "$pid") / 1024 )) MB resident (app, web processes, backend) $first"
  kill -TERM "$pid"; wait "$pid" || true
done
