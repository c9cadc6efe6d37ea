# shellcheck shell=bash
# QuorvelSetup installs its bundled Node.js runtime, starts the example installer backend and shows
# its page. Runs on a private virtual display and saves a screenshot.
set -eu
app="$QUORVEL_BUILD_DIR/setup/QuorvelSetup"
work=$(mktemp -d)
trap 'kill "$app_pid" "$xvfb_pid" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
exec 3<> "$work/displayfd"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 50); do [ -s "$work/displayfd" ] && break; sleep 0.1; done
DISPLAY=":$(head -n1 "$work/displayfd")"
export DISPLAY XDG_DATA_HOME="$work/data" NO_AT_BRIDGE=1
export QUORVEL_EXAMPLE_BACKEND_EVENTS="$work/events"
echo '$ QuorvelSetup   (on a virtual display)'
"$app" 2>"$work/stderr" &
app_pid=$!
for _ in $(seq 200); do grep -q '^hello$' "$work/events" 2>/dev/null && break; sleep 0.1; done
sleep 0.5
shot="${QUORVEL_DEMO_OUT:-/tmp}/quorvel-setup.png"
import -window root "$shot"
echo "runtime installed at: $(readlink -f "$XDG_DATA_HOME/Quorvel/runtime/current")"
echo "backend: $(grep '^args' "$work/events")"
grep -q '^hello$' "$work/events" && echo "the backend's page loaded and called back; screenshot: $shot"
kill -TERM "$app_pid"; wait "$app_pid" || true
grep -q '^stopped' "$work/events" && echo "quitting the app stopped the backend"
echo
