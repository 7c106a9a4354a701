#!/usr/bin/env bash
# Makes the two short speech recordings of the canceller's tests (run by hand; the
# results are checked in): espeak-ng voices resampled by sox to 16 kHz, 16-bit signed
# little-endian mono raw, about 2 s each.
#   far.raw  - the far-end talker (played by the speaker, its echo reaches the microphone)
#   near.raw - a second voice for near-end speech
set -euo pipefail
out="${1:-src/SBACP/tests/data}"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
espeak-ng -v en-us -s 170 -w "$tmp/far.wav" "The quick brown fox jumps over the lazy dog near the river bank."
espeak-ng -v en+f3 -p 70 -s 150 -w "$tmp/near.wav" "Hello, can you hear me clearly now?"
for n in far near; do
  sox "$tmp/$n.wav" -r 16000 -b 16 -c 1 -e signed-integer -t raw "$tmp/$n.raw" trim 0 2.0 norm -3
  cp "$tmp/$n.raw" "$out/$n.raw"
done
