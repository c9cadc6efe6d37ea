# shellcheck shell=bash
# track-object follows a patch moving over a real photo, holding its last good position while a
# grey square covers it; track-planar follows the four corners of a poster seen in changing
# perspective, holding them while the poster is covered.
set -u
vision="$QUORVEL_BUILD_DIR/vision/quorvel-vision"
data=/usr/share/doc/opencv-doc/examples/data
if [[ ! -e "$data/graf1.png" || ! -e "$data/fruits.jpg" || ! -e "$data/building.jpg" ]]; then
  echo "tracking demo skipped: opencv-doc's photos are missing (scripts/install-deps)"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ff() { ffmpeg -hide_banner -nostdin -loglevel error -y "$@"; }

ff -i "$data/graf1.png" -vf scale=320:240 "$work/bg.png"
ff -i "$data/fruits.jpg" -vf "crop=160:160:200:150,scale=40:40" "$work/patch.png"
ff -loop 1 -framerate 30 -i "$work/bg.png" -loop 1 -framerate 30 -i "$work/patch.png" \
  -f lavfi -i "color=c=gray:size=56x56:rate=30" \
  -filter_complex "[0][1]overlay=x='40+90*t':y='60+round(30*sin(3*t))'[a];[a][2]overlay=x='32+90*t':y='52+round(30*sin(3*t))':enable='between(t,0.65,0.78)',format=yuv420p" \
  -frames:v 48 -c:v libx264 -preset veryfast -crf 16 "$work/patch.mp4"
echo "a 40 x 40 patch moves 3 px a frame over graf1.png for 48 frames; frames 20-23 cover it"

# A few fields of a result, one line per frame picked.
show() {
  python3 -c '
import json, sys
j = json.load(sys.stdin)
if not j.get("ok"):
    print(json.dumps(j)); sys.exit()
keys = sys.argv[1].split(",")
for n in map(int, sys.argv[2].split(",")):
    f = j["frames"][n]
    print("  frame %2d: " % n + "  ".join("%s %s" % (k, f[k]) for k in keys))
rest = {k: j[k] for k in ("frame_count", "held_frames", "outlier_frames_corrected", "min_confidence", "low_confidence_spans", "warnings") if k in j}
print("  " + json.dumps(rest, ensure_ascii=False))
' "$@"
}

echo '$ quorvel-vision track-object --input patch.mp4 --box 40,60,40,40 --hold-on-low-confidence true'
"$vision" track-object --input "$work/patch.mp4" --box 40,60,40,40 --hold-on-low-confidence true |
  show center_x,center_y,confidence 0,10,19,21,23,30,47
echo "  (the true centre of frame 47 is (201, 50))"

echo '$ quorvel-vision track-object --input patch.mp4 --box 40,60,1,40'
"$vision" track-object --input "$work/patch.mp4" --box 40,60,1,40
echo "(exit $?)"

persp="perspective=sense=destination:eval=frame:x0='60+1.5*(on-1)':y0='40+0.5*(on-1)':x1='250+1.2*(on-1)':y1='48+0.3*(on-1)':x2='52+1.5*(on-1)':y2='196+0.2*(on-1)':x3='262+1.1*(on-1)':y3='188+0.1*(on-1)'"
ff -loop 1 -framerate 30 -i "$data/building.jpg" -loop 1 -framerate 30 -i "$data/graf1.png" \
  -filter_complex "[0]scale=320:240,format=rgba[bg];[1]scale=320:240,format=rgba,${persp}[p];[bg][p]overlay,drawbox=x=40:y=25:w=260:h=200:color=gray:t=fill:enable='between(n,20,23)',format=yuv420p" \
  -frames:v 40 -c:v libx264 -preset veryfast -crf 16 "$work/poster.mp4"
echo "graf1.png as a poster over building.jpg, its corners drifting in perspective for 40 frames; frames 20-23 cover it"
echo '$ quorvel-vision track-planar --input poster.mp4 --corners 60,40,250,48,52,196,262,188'
"$vision" track-planar --input "$work/poster.mp4" --corners 60,40,250,48,52,196,262,188 |
  show upper_left,lower_right,confidence,method 0,10,20,23,24,39
echo "  (the true corners of frame 39 are upper_left [118.5, 59.5], lower_right [304.9, 191.9])"
echo
