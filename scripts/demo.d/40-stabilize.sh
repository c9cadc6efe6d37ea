# shellcheck shell=bash
# quorvel-vision stabilize on a clip of a real photo filmed by a shaking camera (known shake of
# up to about 20 px and 0.9 degrees), then on a still clip of the same photo (encoded losslessly,
# so its frames are identical).
set -u
vision="$QUORVEL_BUILD_DIR/vision/quorvel-vision"
photo=/usr/share/doc/opencv-doc/examples/data/graf1.png
if [[ ! -e "$photo" ]]; then
  echo "stabilize demo skipped: $photo is missing (scripts/install-deps installs opencv-doc)"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ffmpeg -hide_banner -loglevel error -y -loop 1 -framerate 30 -i "$photo" -frames:v 90 \
  -vf "format=rgb24,scale=1280:1024,crop=w=672:h=392:x='300+round(14*sin(n*0.37)+6*sin(n*1.3))':y='300+round(10*sin(n*0.23+1)+4*sin(n*1.7))':exact=1,rotate=a='0.015*sin(n*0.29)':ow=672:oh=392:bilinear=1,crop=640:360,format=yuv420p" \
  -c:v libx264 -crf 18 "$work/shaky.mp4"
ffmpeg -hide_banner -loglevel error -y -loop 1 -framerate 30 -i "$photo" -frames:v 30 \
  -vf "scale=640:360,format=yuv420p" -c:v libx264 -qp 0 "$work/still.mp4"

summary() {
  python3 -c '
import json, sys
j = json.loads(sys.stdin.read())
if not j.get("ok"):
    print(json.dumps(j)); sys.exit()
keys = ["method", "frame_count", "raw_shake_rms_px", "residual_jitter_rms_px", "shake_reduction_pct",
        "recommended_scale_pct", "scale_clamped", "max_shift_px", "homography_refined_frames",
        "anchor_refined_frames", "elapsed_ms"]
print("  " + ", ".join(f"{k} {j[k]}" for k in keys))
for f in j["frames"][:4]:
    print("  frame at %.4f s: dx %s, dy %s, roll %s deg, scale %s%%" % (f["time_sec"], f["position_dx"], f["position_dy"], f["rotation_deg"], f["scale_pct"]))
print("  ...")'
}
echo '$ quorvel-vision stabilize --input shaky.mp4   (90 frames, 640x360)'
"$vision" stabilize --input "$work/shaky.mp4" | summary
echo '$ quorvel-vision stabilize --input shaky.mp4 --method no_motion --max-scale-pct 105'
"$vision" stabilize --input "$work/shaky.mp4" --method no_motion --max-scale-pct 105 | summary
echo '$ quorvel-vision stabilize --input still.mp4'
"$vision" stabilize --input "$work/still.mp4" | summary
echo '$ quorvel-vision stabilize --max-frames 5'
"$vision" stabilize --max-frames 5
echo "(exit $?)"
echo
