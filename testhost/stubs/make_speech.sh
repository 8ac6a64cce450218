#!/usr/bin/env bash
# Speech audio for the synthesis stub to play: turns a text into raw LPCM
# (16-bit signed little-endian samples, mono) at 8000 Hz, or at 16000 Hz with
# --rate 16000. Debian's espeak-ng speaks the text into a 22050 Hz WAV file;
# sox resamples it and writes the bare samples, without a header.
#
# Usage: make_speech.sh [--rate 8000|16000] [--voice NAME] OUTPUT [TEXT...]
#   TEXT    the words to speak (the arguments joined by spaces); read from
#           standard input when none are given
#   --voice an espeak-ng voice (default "en"; "cmn" speaks Mandarin)
# The text reaches espeak-ng through a file, so a text that starts with "-" is
# spoken, not taken as an option. Exit status: 0 done, 1 espeak-ng or sox
# failed, 2 bad usage or a blank text; OUTPUT is written only on success.
set -euo pipefail

usage() {
  echo "usage: $0 [--rate 8000|16000] [--voice NAME] OUTPUT [TEXT...]" >&2
  exit 2
}

rate=8000
voice=en
while [ $# -gt 0 ]; do
  case "$1" in
    --rate) [ $# -ge 2 ] || usage; rate=$2; shift 2 ;;
    --voice) [ $# -ge 2 ] || usage; voice=$2; shift 2 ;;
    --) shift; break ;;
    -?*) usage ;;
    *) break ;;
  esac
done
[ "$rate" = 8000 ] || [ "$rate" = 16000 ] || usage
[ $# -ge 1 ] || usage
out=$1
shift

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ $# -gt 0 ]; then
  printf '%s\n' "$*" >"$work/text.txt"
else
  cat >"$work/text.txt"
fi
if ! grep -q '[^[:space:]]' "$work/text.txt"; then
  echo "$0: no text to speak" >&2
  exit 2
fi

espeak-ng -v "$voice" -f "$work/text.txt" -w "$work/speech.wav" || exit 1
# -G lowers the gain where the resampler would clip.
sox -G "$work/speech.wav" -t raw -r "$rate" -e signed-integer -b 16 -c 1 -L "$work/speech.raw" ||
  exit 1
mv -f "$work/speech.raw" "$out"
