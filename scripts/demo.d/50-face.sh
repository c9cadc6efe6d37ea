# shellcheck shell=bash
# face-landmarks and face-masks on a real portrait: the named face points, then masks of several
# regions, each read back to show how much of the picture it selects and what lies under its
# brightest part; a face-free picture ends with status 2.
set -u
vision="$QUORVEL_BUILD_DIR/vision/quorvel-vision"
# shellcheck source=scripts/lib/portrait.sh
source "$(dirname "$0")/../lib/portrait.sh"
photo=$(portraitPhoto)
if [[ -z "$photo" ]]; then echo "face demo skipped: no portrait photo (scripts/prepare)"; exit 0; fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
name=$(basename "$photo")

echo "\$ quorvel-vision face-landmarks --input $name"
"$vision" face-landmarks --input "$photo" 2>/dev/null
echo "(exit $?)"

# The bounding box of the mask's pixels above half.
extent() {
  ffmpeg -v error -nostdin -i "$1" -f rawvideo -pix_fmt gray - | od -An -tu1 -v -w"$2" |
    awk -v w="$2" '{ for (x = 1; x <= NF; x++) if ($x > 127) { if (!n++) { x0 = x; x1 = x; y0 = NR; }
      if (x < x0) x0 = x; if (x > x1) x1 = x; y1 = NR } }
      END { if (n) printf "pixels above half: %d, within x %d-%d, y %d-%d", n, x0 - 1, x1 - 1, y0 - 1, y1 - 1;
            else printf "no pixel above half" }'
}
width=$(ffprobe -v error -select_streams v:0 -show_entries stream=width -of csv=p=0 "$photo")
for target in face eyes lips skin hair; do
  echo "\$ quorvel-vision face-masks --input $name --output masks/$target.png --target $target"
  "$vision" face-masks --input "$photo" --output "$work/masks/$target.png" --target "$target" 2>/dev/null
  echo "(exit $?) $(extent "$work/masks/$target.png" "$width")"
done

ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i "testsrc2=size=320x240" -frames:v 1 "$work/pattern.png"
echo '$ quorvel-vision face-masks --input pattern.png --output pattern-mask.png --target eyes   (a test pattern: no face)'
"$vision" face-masks --input "$work/pattern.png" --output "$work/pattern-mask.png" --target eyes
echo "(exit $?)"
echo
