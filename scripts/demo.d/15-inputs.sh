# shellcheck shell=bash
# quorvel-vision on a portrait phone clip (1080 x 1920, whose rows the converter writes past a
# tight buffer), and on inputs and outputs that are not regular files: each answers at once with
# one JSON line.
set -u
vision="$QUORVEL_BUILD_DIR/vision/quorvel-vision"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i "testsrc2=size=1080x1920:rate=30" \
  -frames:v 12 -pix_fmt yuv420p -c:v libx264 -preset veryfast "$work/portrait.mp4"
echo "a 12-frame 1080 x 1920 phone-shaped clip"
echo '$ quorvel-vision track-object --input portrait.mp4 --box 440,860,200,200'
"$vision" track-object --input "$work/portrait.mp4" --box 440,860,200,200 |
  python3 -c 'import json, sys; j = json.load(sys.stdin); print(json.dumps({k: j[k] for k in ("ok", "frame_count", "width", "height", "min_confidence") if k in j}))'
echo "(exit ${PIPESTATUS[0]})"
mkfifo "$work/pipe.mp4"
echo '$ quorvel-vision stabilize --input pipe.mp4      (a FIFO)'
"$vision" stabilize --input "$work/pipe.mp4"
echo "(exit $?)"
echo '$ quorvel-vision roto-matte --input portrait.mp4 --output /dev/null'
"$vision" roto-matte --input "$work/portrait.mp4" --output /dev/null
echo "(exit $?)"
echo
