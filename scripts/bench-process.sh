#!/usr/bin/env bash
# Whole-process figures: a silent update of N emulated controllers, timed with
# /usr/bin/time -v, and the time a real board would take by the emulator's
# time model. Usage: scripts/bench-process.sh [controllers] [time scale] [image code bytes]
# (build first: cmake --preset release && cmake --build --preset release).
#
# The prediction: the run's elapsed time at time scale 1 (every pause of the
# tool taken for real) plus what the time model adds up for the hardware that
# the emulator does not wait for (configuration accesses, erases, page
# programming; docs/emulator.md). At any other scale only the model's part is
# printed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
count=${1:-4}
scale=${2:-0}
codeSize=${3:-60000}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/board"
cp build/VLM318FWUpdate "$work/"
build/vlm318-mkimage --version 120605_00_0B_00 --code-size "$codeSize" -o "$work/fw.bin" >/dev/null
controllers=""
for i in $(seq 0 $((count - 1))); do
  build/vlm318-mkimage --version 120605_00_0A_00 --header-length 200 --code-size "$codeSize" \
    -o "$work/board/host$i.bin" >/dev/null
  [ -n "$controllers" ] && controllers="$controllers,"
  controllers="$controllers{\"bus\": $((3 + i)), \"device\": 0, \"function\": 0,
    \"flash\": {\"jedec\": \"EF3013\", \"file\": \"host$i.bin\"}, \"description\": \"Velmont XHCI Controller\"}"
done
echo "{\"time_model\": {}, \"controllers\": [$controllers]}" > "$work/board/board.json"

cd "$work"
start=$(date +%s.%N)
VLM318_EMULATE="$work/board/board.json" VLM318_UI=console VLM318_TIME_SCALE="$scale" \
  /usr/bin/time -v ./VLM318FWUpdate /S 2> time.txt
end=$(date +%s.%N)
grep -E "Elapsed|Maximum resident|Exit status" time.txt
python3 - "$work/board/board.state.json" "$start" "$end" "$scale" "$(stat -c %s "$work/fw.bin")" <<'PY'
import json, sys
state = json.load(open(sys.argv[1]))
elapsed = float(sys.argv[3]) - float(sys.argv[2])
hardware = sum(c["modelled_time_ms"]["total"] for c in state["controllers"]) / 1000.0
print(f"image {sys.argv[5]} bytes, {len(state['controllers'])} controller(s)")
print(f"modelled hardware time: {hardware:.2f} s")
if float(sys.argv[4]) == 1.0:
    print(f"predicted time on a real board: {elapsed + hardware:.2f} s (elapsed {elapsed:.2f} s + hardware)")
PY
