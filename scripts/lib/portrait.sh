# shellcheck shell=bash
# Sourced by demo steps and benchmarks: portraitPhoto prints the path of a real portrait photo
# (scikit-image's astronaut, from the system or as scripts/fetch-test-media unpacks it, else
# opencv-doc's messi5), or nothing when none is installed.
portraitPhoto() {
  local candidate
  for candidate in /usr/lib/python3/dist-packages/skimage/data/astronaut.png \
      "${QUORVEL_MEDIA_DIR:-$HOME/.cache/quorvel/media}/python3-skimage/usr/lib/python3/dist-packages/skimage/data/astronaut.png" \
      /usr/share/doc/opencv-doc/examples/data/messi5.jpg; do
    if [[ -f "$candidate" ]]; then echo "$candidate"; return; fi
  done
}
