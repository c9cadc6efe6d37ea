# shellcheck shell=bash
# quorvel-voice: speak a sentence with flite into a file, transcribe it, and check the language.
set -u
voice="$QUORVEL_BUILD_DIR/voice/quorvel-voice"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sentence="call me tomorrow morning at nine"
flite -voice slt -t "$sentence" -o "$work/speech.wav"
echo "\$ flite -voice slt -t \"$sentence\" -o speech.wav"
echo '$ quorvel-voice --file speech.wav'
"$voice" --file "$work/speech.wav"
echo "(exit $?)"
echo '$ quorvel-voice --check'
"$voice" --check
echo "(exit $?)"
echo '$ quorvel-voice --file missing.wav'
"$voice" --file "$work/missing.wav"
echo "(exit $?)"
echo
