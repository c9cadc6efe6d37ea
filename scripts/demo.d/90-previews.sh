# shellcheck shell=bash
# Every subcommand's --preview on real footage and photos, written into docs/images/ for the
# README: people walking (opencv-doc's vtest.avi), a cube filmed by a moving camera and a
# hand-held camera over a target (visp-images-data), a 1927 group photo and a portrait.
set -u
vision="$QUORVEL_BUILD_DIR/vision/quorvel-vision"
top=$(cd "$(dirname "$0")/../.." && pwd)
images="$top/docs/images"
opencv=/usr/share/doc/opencv-doc/examples/data
visp=/usr/share/visp-images-data/ViSP-images
portrait=""
for candidate in /usr/lib/python3/dist-packages/skimage/data/astronaut.png \
  "${QUORVEL_MEDIA_DIR:-$HOME/.cache/quorvel/media}/python3-skimage/usr/lib/python3/dist-packages/skimage/data/astronaut.png"; do
  [[ -e "$candidate" ]] && portrait=$candidate && break
done
if [[ ! -e "$opencv/vtest.avi" || ! -d "$visp/mire-2" || -z "$portrait" ]]; then
  echo "preview demo skipped: opencv-doc, visp-images-data or the portrait photo is missing (scripts/prepare)"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$images"
ffmpeg -hide_banner -nostdin -loglevel error -y -framerate 25 -i "$visp/mire-2/image.%04d.pgm" -frames:v 250 \
  -vf format=yuv420p -c:v libx264 -crf 16 "$work/handheld.mp4"

run() {
  local name=$1
  shift
  echo "\$ quorvel-vision $* --preview docs/images/$name.png"
  "$vision" "$@" --preview "$images/$name.png" | python3 -c '
import json, sys
j = json.loads(sys.stdin.read())
print("  " + ("preview_path " + j["preview_path"] if j.get("ok") else json.dumps(j)))'
}

run roto-matte roto-matte --input "$opencv/vtest.avi" --output "$work/people.mov" --mode person --max-frames 80
run track-object track-object --input "$opencv/vtest.avi" --box 638,238,50,86 --max-frames 60
run track-planar track-planar --input "$visp/video/cube.mpeg" --corners 183,76,248,76,183,141,248,141
run stabilize stabilize --input "$work/handheld.mp4"
run face-landmarks face-landmarks --input "$visp/Solvay/Solvay_conference_1927_Version2_1280x881.png"
run face-masks face-masks --input "$portrait" --output "$work/hair.png" --target hair
