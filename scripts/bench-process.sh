#!/usr/bin/env bash
# Whole-process figures: a silent update of N emulated controllers, timed with
# /usr/bin/time -v. Usage: scripts/bench-process.sh [controllers] [time scale]
# (build first: cmake --preset release && cmake --build --preset release).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
count=${1:-4}
scale=${2:-0}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/board"
cp build/VLM318FWUpdate "$work/"
build/vlm318-mkimage --version 120605_00_0B_00 --code-size 60000 -o "$work/fw.bin" >/dev/null
controllers=""
for i in $(seq 0 $((count - 1))); do
  build/vlm318-mkimage --version 120605_00_0A_00 --header-length 200 --code-size 60000 \
    -o "$work/board/host$i.bin" >/dev/null
  [ -n "$controllers" ] && controllers="$controllers,"
  controllers="$controllers{\"bus\": $((3 + i)), \"device\": 0, \"function\": 0,
    \"flash\": {\"jedec\": \"EF3013\", \"file\": \"host$i.bin\"}, \"description\": \"Velmont XHCI Controller\"}"
done
echo "{\"controllers\": [$controllers]}" > "$work/board/board.json"

cd "$work"
VLM318_EMULATE="$work/board/board.json" VLM318_UI=console VLM318_TIME_SCALE="$scale" \
  /usr/bin/time -v ./VLM318FWUpdate /S 2> time.txt
grep -E "Elapsed|Maximum resident|Exit status" time.txt
