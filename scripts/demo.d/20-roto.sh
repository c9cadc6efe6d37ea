# shellcheck shell=bash
# roto-matte: a portrait photo moving over a plain background becomes a matte movie and an
# alpha movie; ffprobe shows what was written and ffmpeg reads back the matte on and off the person.
set -u
vision="$QUORVEL_BUILD_DIR/vision/quorvel-vision"
# shellcheck source=scripts/lib/portrait.sh
source "$(dirname "$0")/../lib/portrait.sh"
photo=$(portraitPhoto)
if [[ -z "$photo" ]]; then echo "roto-matte demo skipped: no portrait photo (scripts/prepare)"; exit 0; fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i "color=c=0x305080:size=320x240:rate=10" \
  -loop 1 -framerate 10 -i "$photo" \
  -filter_complex "[1:v]scale=150:150[p];[0:v][p]overlay=x='20+4*n':y=60:shortest=1,format=yuv420p" \
  -frames:v 20 -c:v libx264 -crf 16 "$work/portrait.mp4"
echo "roto-matte on a 320x240, 20-frame clip of $(basename "$photo") sliding over a blue background"

# The grey value of the matte around (x, y) of frame n (a 2 x 2 patch: chroma is subsampled).
sample() {
  ffmpeg -v error -nostdin -i "$1" -vf "select=eq(n\,$2),crop=w=2:h=2:x=$3:y=$4" -frames:v 1 -f rawvideo \
    -pix_fmt gray - | od -An -tu1 -v | awk '{ for (i = 1; i <= NF; i++) { s += $i; n++ } } END { printf "%d", s / n }'
}

echo '$ quorvel-vision roto-matte --input portrait.mp4 --output matte.mov --mode person --temporal-smoothing 50'
"$vision" roto-matte --input "$work/portrait.mp4" --output "$work/matte.mov" --mode person --temporal-smoothing 50
echo "(exit $?)"
ffprobe -v error -select_streams v:0 -count_frames \
  -show_entries stream=codec_name,codec_tag_string,width,height,nb_read_frames -of compact "$work/matte.mov"
echo "matte in frame 10: on the person $(sample "$work/matte.mov" 10 115 145) of 255, on the background $(sample "$work/matte.mov" 10 300 20)"

echo '$ quorvel-vision roto-matte --input portrait.mp4 --output alpha.mov --mode person --output-kind prores4444_alpha --edge-decontaminate true'
"$vision" roto-matte --input "$work/portrait.mp4" --output "$work/alpha.mov" --mode person \
  --output-kind prores4444_alpha --edge-decontaminate true
echo "(exit $?)"
ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,codec_tag_string,pix_fmt -of compact "$work/alpha.mov"

echo '$ quorvel-vision roto-matte --input portrait.mp4 --output portrait.mp4   (refused: it would replace the input)'
"$vision" roto-matte --input "$work/portrait.mp4" --output "$work/portrait.mp4"
echo "(exit $?)"
echo
