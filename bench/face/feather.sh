#!/usr/bin/env bash
# Huge feathers on a large photo: face-masks --target subject on messi5 enlarged to 8192 × 8192,
# with --feather 5, 1000 and 1e6, on two cores (QUORVEL_BENCH_CORES, default 0,1).
# QUORVEL_BENCH_BEFORE=<an earlier quorvel-vision> times that build beside this one; its huge
# feathers may take minutes (QUORVEL_BENCH_SIZE=2048 makes a smaller photo).
# Usage: bench/face/feather.sh [build folder]
set -euo pipefail
build=${1:-build}
bin="$build/vision/quorvel-vision"
cores=${QUORVEL_BENCH_CORES:-0,1}
size=${QUORVEL_BENCH_SIZE:-8192}
photo=/usr/share/doc/opencv-doc/examples/data/messi5.jpg
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ffmpeg -hide_banner -loglevel error -nostdin -i "$photo" -vf "scale=$size:$size" "$work/big.png"
builds=("$bin")
if [[ -n "${QUORVEL_BENCH_BEFORE:-}" ]]; then builds+=("$QUORVEL_BENCH_BEFORE"); fi
for feather in 5 1000 1e6; do
  for b in "${builds[@]}"; do
    /usr/bin/time -f "%e s, %M KB peak" -o "$work/time" taskset -c "$cores" "$b" face-masks --input "$work/big.png" \
      --output "$work/mask.png" --target subject --feather "$feather" >/dev/null
    echo "$b, ${size}², --feather $feather: $(cat "$work/time")"
  done
done
