# shellcheck shell=bash
# quorvel-vision reports itself, and shows what a failure looks like.
set -u
vision="$QUORVEL_BUILD_DIR/vision/quorvel-vision"
echo '$ quorvel-vision health'
"$vision" health
echo "(exit $?)"
echo '$ quorvel-vision Health'
"$vision" Health
echo "(exit $?)"
echo
