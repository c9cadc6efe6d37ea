#!/usr/bin/env bash
# roto-matte at 1080p on two cores: frames per second of the person direct path, the person
# buffered path (temporal smoothing and motion-blur recovery) and the foreground mode, and the
# peak memory of each run.
# Usage: bench/roto/pipeline.sh [build folder] [frames]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build}
frames=${2:-90}
vision="$build/vision/quorvel-vision"
source "$top/scripts/lib/portrait.sh"
photo=$(portraitPhoto)
[[ -n "$photo" ]] || { echo "no portrait photo found (scripts/prepare)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A portrait moving across a textured 1080p background.
ffmpeg -hide_banner -nostdin -loglevel error -y \
  -f lavfi -i "gradients=size=1920x1080:rate=30:speed=0.02" -loop 1 -framerate 30 -i "$photo" \
  -filter_complex "[1:v]scale=900:900[p];[0:v][p]overlay=x='200+6*n':y=120:shortest=1,format=yuv420p" \
  -frames:v "$frames" -c:v libx264 -crf 18 "$work/clip1080.mp4"

run() {
  local name=$1; shift
  local out
  out=$( { /usr/bin/time -f 'peak_rss_kb=%M' taskset -c 0,1 "$vision" roto-matte --input "$work/clip1080.mp4" \
    --output "$work/out.mov" "$@"; } 2>&1 )
  local json rss count ms
  json=$(grep '^{' <<<"$out")
  rss=$(sed -n 's/^peak_rss_kb=//p' <<<"$out")
  count=$(sed -n 's/.*"frame_count":\([0-9]*\).*/\1/p' <<<"$json")
  ms=$(sed -n 's/.*"elapsed_ms":\([0-9]*\).*/\1/p' <<<"$json")
  if [[ -z "$count" || -z "$ms" ]]; then echo "$name: failed: $json"; return; fi
  awk -v n="$name" -v c="$count" -v ms="$ms" -v rss="$rss" \
    'BEGIN { printf "%-34s %4d frames  %7.2f fps  peak %6.1f MB\n", n, c, c * 1000 / ms, rss / 1024 }'
}

echo "roto-matte, 1920x1080, $frames frames, taskset -c 0,1"
run "person, direct, luma matte" --mode person
run "person, direct, prores4444 alpha" --mode person --output-kind prores4444_alpha
run "person, buffered (ts 60, mbr 60)" --mode person --temporal-smoothing 60 --motion-blur-recover 60
run "foreground, direct, luma matte" --mode foreground
