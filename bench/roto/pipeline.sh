#!/usr/bin/env bash
# roto-matte at 1080p on two cores: frames per second of the person direct path, the person
# buffered path (temporal smoothing and motion-blur recovery) and the foreground mode, and the
# peak memory of each run (median of the repeats), after FFmpeg's own decoding of the clip on the
# same cores as the floor.
# Usage: bench/roto/pipeline.sh [build folder] [frames]
# Settings: QUORVEL_BENCH_BEFORE=<an earlier quorvel-vision> runs that build beside this one,
# alternating, and prints how closely this build's mattes agree with it (and, for the subject,
# how much its own matte flickers); QUORVEL_BENCH_CORES (default 0,1); QUORVEL_BENCH_REPEAT
# (default 3); QUORVEL_BENCH_CLIP (default: a portrait moving over a 1080p gradient, made here).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build}
frames=${2:-90}
vision="$build/vision/quorvel-vision"
agreement="$build/bench/roto/matte_agreement"
before=${QUORVEL_BENCH_BEFORE:-}
cores=${QUORVEL_BENCH_CORES:-0,1}
repeat=${QUORVEL_BENCH_REPEAT:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

clip=${QUORVEL_BENCH_CLIP:-}
if [[ -z "$clip" ]]; then
  source "$top/scripts/lib/portrait.sh"
  photo=$(portraitPhoto)
  [[ -n "$photo" ]] || { echo "no portrait photo found (scripts/prepare)" >&2; exit 1; }
  # A portrait moving across a textured 1080p background.
  clip="$work/clip1080.mp4"
  ffmpeg -hide_banner -nostdin -loglevel error -y \
    -f lavfi -i "gradients=size=1920x1080:rate=30:speed=0.02" -loop 1 -framerate 30 -i "$photo" \
    -filter_complex "[1:v]scale=900:900[p];[0:v][p]overlay=x='200+6*n':y=120:shortest=1,format=yuv420p" \
    -frames:v "$frames" -c:v libx264 -crf 18 "$clip"
fi

# One run of `binary`: prints "fps peak_mb", leaves its matte in `out`.
once() {
  local binary=$1 out=$2; shift 2
  local text json rss count ms
  text=$( { /usr/bin/time -f 'peak_rss_kb=%M' taskset -c "$cores" "$binary" roto-matte --input "$clip" \
    --output "$out" --max-frames "$frames" "$@"; } 2>&1 )
  json=$(grep '^{' <<<"$text" || true)
  rss=$(sed -n 's/^peak_rss_kb=//p' <<<"$text")
  count=$(sed -n 's/.*"frame_count":\([0-9]*\).*/\1/p' <<<"$json")
  ms=$(sed -n 's/.*"elapsed_ms":\([0-9]*\).*/\1/p' <<<"$json")
  if [[ -z "$count" || -z "$ms" ]]; then echo "failed"; return; fi
  awk -v c="$count" -v ms="$ms" -v rss="$rss" 'BEGIN { printf "%.2f %.1f\n", c * 1000 / ms, rss / 1024 }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# The peer's floor on the same cores: FFmpeg decoding the clip to BGRA frames and dropping them,
# which every roto-matte run does before anything else.
peerDecode() {
  local start end
  start=$(date +%s%N)
  taskset -c "$cores" ffmpeg -hide_banner -nostdin -loglevel error -i "$clip" -frames:v "$frames" \
    -vf format=bgra -f null - || { echo failed; return; }
  end=$(date +%s%N)
  awk -v c="$frames" -v ns=$((end - start)) 'BEGIN { printf "%.2f\n", c * 1e9 / ns }'
}

run() {
  local name=$1 subject=$2; shift 2
  local ours=() theirs=() oursMb=() r result
  for ((r = 0; r < repeat; r++)); do
    result=$(once "$vision" "$work/ours.mov" "$@"); ours+=("${result% *}"); oursMb+=("${result#* }")
    if [[ -n "$before" ]]; then result=$(once "$before" "$work/before.mov" "$@"); theirs+=("${result% *}"); fi
  done
  local fps mb
  fps=$(printf '%s\n' "${ours[@]}" | median)
  mb=$(printf '%s\n' "${oursMb[@]}" | median)
  if [[ -n "$before" ]]; then
    printf '%-34s %7s fps (before %7s)  peak %6s MB\n' "$name" "$fps" "$(printf '%s\n' "${theirs[@]}" | median)" "$mb"
    if [[ -x "$agreement" ]]; then
      echo "    agreement with before: $("$agreement" "$work/before.mov" "$work/ours.mov")"
      if [[ "$subject" == subject ]]; then
        echo "    before against itself one frame on: $("$agreement" --self "$work/before.mov")"
        echo "    ours against itself one frame on:   $("$agreement" --self "$work/ours.mov")"
      fi
    fi
  else
    printf '%-34s %7s fps  peak %6s MB\n' "$name" "$fps" "$mb"
  fi
}

echo "roto-matte, $(ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=s=x:p=0 "$clip"), $frames frames, taskset -c $cores, median of $repeat"
peer=()
for ((r = 0; r < repeat; r++)); do peer+=("$(peerDecode)"); done
printf '%-34s %7s fps\n' "ffmpeg, decode to BGRA only" "$(printf '%s\n' "${peer[@]}" | median)"
run "person, direct, luma matte" person --mode person
run "person, direct, prores4444 alpha" person --mode person --output-kind prores4444_alpha
run "person, buffered (ts 60, mbr 60)" person --mode person --temporal-smoothing 60 --motion-blur-recover 60
run "foreground, direct, luma matte" subject --mode foreground
