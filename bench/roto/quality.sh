#!/usr/bin/env bash
# Person-mode mattes on real footage, this build beside another in one run: figures against truth
# no matting model produced, contact sheets to look at, and speed and peak memory at 720p, 1080p
# and 4K.
#   edge width   Megamind.avi: area of the 5 %–95 % alpha transition over the 50 % outline's length
#   flicker      Megamind.avi: mean |Δ alpha| between frames where the picture does not change
#   held         Megamind.avi, first shot: marked points on her hand, glass and arm inside the matte
#                (bench/roto/truth/megamind_held.txt, marked by eye)
#   people       vtest.avi: share of walkers found with confidence by OpenCV's HOG detector (every
#                tenth frame) whose body the matte covers at least half of
#   grid         Megamind enlarged to 4K: how much more the alpha bends on the sample lines of a
#                256 × 256 and of a 384 × 224 model than between them (1.0: no grid), and for the
#                foreground mode on those of its 320 × 320 model
# Speed is the median of three runs, the two builds alternating.
# Usage: bench/roto/quality.sh [build folder] [picture folder]
# Settings: QUORVEL_BENCH_BEFORE=<an earlier quorvel-vision> (required: the build to compare
# with), QUORVEL_BENCH_CORES (default 0,1), QUORVEL_BENCH_FRAMES (frames of the speed runs,
# default 60).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build}
pictures=${2:-$top/bench/roto/pictures}
ours="$build/vision/quorvel-vision"
quality="$build/bench/roto/matte_quality"
before=${QUORVEL_BENCH_BEFORE:?set QUORVEL_BENCH_BEFORE to the quorvel-vision to compare with}
cores=${QUORVEL_BENCH_CORES:-0,1}
frames=${QUORVEL_BENCH_FRAMES:-60}
data=/usr/share/doc/opencv-doc/examples/data
truth="$top/bench/roto/truth/megamind_held.txt"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$pictures"

ff() { ffmpeg -hide_banner -nostdin -loglevel error -y "$@"; }

# Megamind enlarged to each height and centred on a 16:9 frame.
for h in 720 1080 2160; do
  w=$((h * 16 / 9))
  ff -i "$data/Megamind.avi" -an -vf "scale=-2:$h:flags=lanczos,pad=$w:$h:(ow-iw)/2:0,format=yuv420p" \
    -c:v libx264 -crf 16 "$work/mm$h.mp4"
done

# matte <binary> <input> <output> [flags...]: runs roto-matte (person mode unless the flags say
# otherwise) pinned to the cores; prints "fps peak_mb".
matte() {
  local binary=$1 input=$2 output=$3 text json rss count ms
  shift 3
  [[ " $* " == *" --mode "* ]] || set -- --mode person "$@"
  text=$( { /usr/bin/time -f 'peak_rss_kb=%M' taskset -c "$cores" "$binary" roto-matte --input "$input" \
    --output "$output" "$@"; } 2>&1 )
  json=$(grep '^{' <<<"$text" || true)
  rss=$(sed -n 's/^peak_rss_kb=//p' <<<"$text")
  count=$(sed -n 's/.*"frame_count":\([0-9]*\).*/\1/p' <<<"$json")
  ms=$(sed -n 's/.*"elapsed_ms":\([0-9]*\).*/\1/p' <<<"$json")
  if [[ -z "$count" || -z "$ms" ]]; then echo "failed failed"; return; fi
  awk -v c="$count" -v ms="$ms" -v rss="$rss" 'BEGIN { printf "%.1f %.0f\n", c * 1000 / ms, rss / 1024 }'
}

echo "person mode, taskset -c $cores; before: $before"
for who in before ours; do
  binary=$ours
  [[ $who == before ]] && binary=$before
  matte "$binary" "$data/Megamind.avi" "$work/$who-megamind.mov" >/dev/null
  matte "$binary" "$data/vtest.avi" "$work/$who-vtest.mov" >/dev/null
  matte "$binary" "$work/mm720.mp4" "$work/$who-720.mov" --max-frames 100 >/dev/null
  matte "$binary" "$work/mm2160.mp4" "$work/$who-2160.mov" --max-frames 100 >/dev/null
  matte "$binary" "$work/mm2160.mp4" "$work/$who-2160-foreground.mov" --max-frames 30 --mode foreground >/dev/null
done

measure() {  # measure <who>: that build's figures, one per line
  local who=$1
  "$quality" edge "$work/$who-megamind.mov"
  "$quality" flicker "$data/Megamind.avi" "$work/$who-megamind.mov"
  "$quality" points "$work/$who-megamind.mov" "$truth"
  "$quality" people "$data/vtest.avi" "$work/$who-vtest.mov" 10
  "$quality" grid "$work/$who-2160.mov" 15 8.4375
  "$quality" grid "$work/$who-2160.mov" 10 9.6429
  "$quality" grid "$work/$who-2160-foreground.mov" 12 6.75
}
names=("edge width, Megamind.avi" "flicker, Megamind.avi" "held hand, glass and arm" "walkers covered, vtest.avi"
  "grid at 4K, 256 x 256 sample lines" "grid at 4K, 384 x 224 sample lines"
  "foreground mode, grid at 4K, 320 x 320 sample lines")
mapfile -t b < <(measure before)
mapfile -t o < <(measure ours)
for i in "${!names[@]}"; do
  printf '%s\n    before: %s\n    ours:   %s\n' "${names[$i]}" "${b[$i]}" "${o[$i]}"
done

# Contact sheets: source, before, ours side by side, frames of every shot.
sheet() {  # sheet <source> <before matte> <our matte> <width> <frames "a b c"> <out.png> [crop]
  local source=$1 before_matte=$2 our_matte=$3 width=$4 list=$5 out=$6 crop=${7:-}
  local select="" n
  for n in $list; do select+="${select:+ + }eq(n\\,$n)"; done
  local pre="format=gray"
  [[ -n "$crop" ]] && pre="crop=$crop,format=gray"
  ff -i "$source" -i "$before_matte" -i "$our_matte" -filter_complex \
    "[0:v]$pre,scale=$width:-2[s];[1:v]$pre,scale=$width:-2[b];[2:v]$pre,scale=$width:-2[o];[s][b][o]hstack=3,select='$select',tile=1x$(wc -w <<<"$list")" \
    -fps_mode passthrough -frames:v 1 -update 1 "$out"
}
sheet "$data/Megamind.avi" "$work/before-megamind.mov" "$work/ours-megamind.mov" 320 "9 69 130 180 240" \
  "$pictures/megamind.png"
sheet "$data/vtest.avi" "$work/before-vtest.mov" "$work/ours-vtest.mov" 384 "100 400 700" "$pictures/vtest.png"
# Her hairline: in the 720p and the 4K frame, at the pixels they have.
sheet "$work/mm720.mp4" "$work/before-720.mov" "$work/ours-720.mov" 320 "30 80" "$pictures/hairline-720p.png" \
  "320:240:280:0"
# The 4K crop at its own pixels, where a model's cells would show.
sheet "$work/mm2160.mp4" "$work/before-2160.mov" "$work/ours-2160.mov" 480 "30 80" "$pictures/hairline-4k.png" \
  "480:360:1200:100"

# Speed and peak memory, direct and buffered, the two builds alternating.
printf '\n%-34s %18s %18s\n' "speed ($frames frames)" "before fps / MB" "ours fps / MB"
for h in 720 1080 2160; do
  for path in direct buffered; do
    extra=()
    [[ $path == buffered ]] && extra=(--temporal-smoothing 60 --motion-blur-recover 60)
    before_runs=() our_runs=()
    for _ in 1 2 3; do
      before_runs+=("$(matte "$before" "$work/mm$h.mp4" "$work/speed.mov" --max-frames "$frames" "${extra[@]}")")
      our_runs+=("$(matte "$ours" "$work/mm$h.mp4" "$work/speed.mov" --max-frames "$frames" "${extra[@]}")")
    done
    before_median=$(printf '%s\n' "${before_runs[@]}" | sort -n | sed -n 2p)
    our_median=$(printf '%s\n' "${our_runs[@]}" | sort -n | sed -n 2p)
    printf '%-34s %18s %18s\n' "${h}p, $path" "${before_median/ / \/ }" "${our_median/ / \/ }"
  done
done
