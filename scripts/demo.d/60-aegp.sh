# shellcheck shell=bash
# The commands are shown as a user would type them, unexpanded.
# shellcheck disable=SC2016
# QuorvelAEGP inside the simulated After Effects: the plug-in publishes its port and token,
# then answers /health, /capture-frame and /render-queue over loopback; quitting the host
# removes the discovery file.
set -u
build="$QUORVEL_BUILD_DIR"
simhost="$build/aegp/quorvel-aegp-simhost"
plugin="$build/aegp/QuorvelAEGP.so"
work=$(mktemp -d)
pid=""
cleanup() {
  if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then kill -TERM "$pid"; wait "$pid" 2>/dev/null; fi
  exec 3>&- 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/fixture.json" <<'JSON'
{"projects": [{"active_item_id": 1, "most_recent_comp_id": 1, "items": [
   {"id": 1, "type": "comp", "name": "Main", "width": 1920, "height": 1080, "world_bits": 16,
    "bg_color": [1, 0, 0], "frame_duration": [1, 30], "current_time": [45, 30]},
   {"id": 2, "type": "comp", "name": "Titles", "width": 1280, "height": 720},
   {"id": 3, "type": "footage", "name": "clip.mov", "width": 1920, "height": 1080}]}],
 "render_queue": {"state": 0, "items": [
   {"comp_id": 1, "status": 2, "output_paths": ["/renders/main.mov", ""]},
   {"comp_id": 2, "status": 6, "output_paths": ["/renders/titles.mov"]},
   {"comp_id": null, "status": 5, "output_paths": []}]}}
JSON

mkdir -p "$work/home"
mkfifo "$work/control"
HOME="$work/home" QUORVEL_AE_AEGP_PORT=0 "$simhost" --plugin "$plugin" --fixture "$work/fixture.json" \
  <"$work/control" >"$work/host.log" &
pid=$!
exec 3>"$work/control"   # the host runs until this is closed or it is told "quit"
for _ in $(seq 100); do [[ -s "$work/host.log" ]] && break; sleep 0.05; done

discovery="$work/home/.quorvel/ae-aegp.json"
echo "QuorvelAEGP loaded in the simulated host; discovery file $(stat -c '%a' "$discovery") $discovery:"
jq -c '.token = (.token[0:8] + "...")' "$discovery"
port=$(jq -r .port "$discovery")
token=$(jq -r .token "$discovery")
ask() { curl -sS -H "Authorization: Bearer $token" "$@"; echo; }

echo '$ curl http://127.0.0.1:$port/health'
ask "http://127.0.0.1:$port/health"
echo '$ curl http://127.0.0.1:$port/health   (without the token)'
curl -sS "http://127.0.0.1:$port/health"; echo
echo '$ curl -X POST -d '"'"'{"max_dimension":1024,"time_sec":2}'"'"' http://127.0.0.1:$port/capture-frame'
ask -X POST -d '{"max_dimension":1024,"time_sec":2}' "http://127.0.0.1:$port/capture-frame" >"$work/capture.json"
jq -c '.image_base64 = (.image_base64[0:24] + "...")' "$work/capture.json"
jq -r .image_base64 "$work/capture.json" | base64 -d >"$work/frame.jpg"
echo "decoded: $(file -b "$work/frame.jpg" 2>/dev/null || stat -c '%s bytes' "$work/frame.jpg")"
echo '$ curl -X POST -d '"'"'{"comp_id":3}'"'"' http://127.0.0.1:$port/capture-frame   (a footage item)'
ask -X POST -d '{"comp_id":3}' "http://127.0.0.1:$port/capture-frame"
echo '$ curl http://127.0.0.1:$port/render-queue'
ask "http://127.0.0.1:$port/render-queue"

echo quit >&3
exec 3>&-
wait "$pid"
pid=""
echo "host quit: $(tail -n 1 "$work/host.log" | jq -c '{death_calls, suites_held, faults}')"
[[ -e "$discovery" ]] && echo "discovery file still present" || echo "discovery file removed"
echo
