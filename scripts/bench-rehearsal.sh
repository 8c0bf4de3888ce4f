#!/usr/bin/env bash
# What the board served as sysfs costs against the in-process bus, side by
# side in one run (docs/benchmarks.md):
#   1. configuration accesses per second: libpci -> kernel -> FUSE -> model
#      against the in-process bus (build/bench_served_config);
#   2. a silent update of two controllers: the emulated composition at time
#      scale 0 and at real pauses (scale 1), and the real composition through
#      scripts/rehearse.sh (always real pauses: the tool ignores the time
#      scale on the real platform).
# Needs root and /dev/fuse; build first (cmake --build --preset release).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

[ "$(id -u)" -eq 0 ] || { echo "bench-rehearsal.sh: must run as root (it mounts the served board)" >&2; exit 2; }
[ -c /dev/fuse ] || { echo "bench-rehearsal.sh: /dev/fuse is missing" >&2; exit 2; }
for program in VLM318FWUpdate vlm318-sysfs-board vlm318-mkimage bench_served_config; do
  [ -x "build/$program" ] || [ -x "build/bench/$program" ] ||
    { echo "bench-rehearsal.sh: build/$program is missing (cmake --build --preset release)" >&2; exit 2; }
done

work=$(mktemp -d /tmp/vlm318-bench-rehearsal.XXXXXX)
trap 'rm -rf "$work"' EXIT

echo "== Configuration accesses (one controller at 03:00.0)"
mkdir -p "$work/served/mount"
echo '{ "controllers": [ { "bus": 3, "device": 0, "function": 0, "flash": { "jedec": "EF3013" } } ] }' \
  > "$work/served/board.json"
# In a private mount namespace: the mount goes with it.
unshare --mount --propagation private -- bash -c '
  server=$1 scenario=$2 mount=$3 bench=$4
  "$server" "$scenario" "$mount" 2>/dev/null &
  pid=$!
  for _ in $(seq 200); do [ -e "$mount/bus/pci/drivers_probe" ] && break; sleep 0.05; done
  VLM318_BENCH_SERVED_SYSFS="$mount" "$bench" --benchmark_min_time=1 2>/dev/null |
    grep -E "^BM_" | sed "s/^/   /"
  kill -TERM "$pid"; wait "$pid" || true
' - "$root/build/vlm318-sysfs-board" "$work/served/board.json" "$work/served/mount" "$root/build/bench/bench_served_config"

echo
echo "== A silent update of two controllers (8 KiB image), elapsed seconds"
make_board() {
  local folder=$1
  mkdir -p "$folder/tool" "$folder/board"
  cp build/VLM318FWUpdate "$folder/tool/"
  build/vlm318-mkimage --version 120605_00_0B_00 --code-size 8192 -o "$folder/tool/fw.bin" >/dev/null
  for host in 0 1; do
    build/vlm318-mkimage --version 120605_00_0A_00 --header-length 200 --code-size 8192 \
      -o "$folder/board/host$host.bin" >/dev/null
  done
  cat > "$folder/board/board.json" <<'JSON'
{ "controllers": [
    { "bus": 3, "device": 0, "function": 0, "flash": { "jedec": "EF3013", "file": "host0.bin" },
      "description": "Velmont XHCI Controller" },
    { "bus": 5, "device": 0, "function": 0, "device_id": "3180", "flash": { "jedec": "C22013", "file": "host1.bin" },
      "description": "Velmont XHCI Controller" } ] }
JSON
}
elapsed() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || true
  end=$(date +%s.%N)
  python3 -c "print('%.2f' % ($end - $start))"
}
emulated() {
  VLM318_EMULATE="$1/board/board.json" VLM318_UI=console VLM318_TIME_SCALE=$2 "$1/tool/VLM318FWUpdate" /S
}
accesses() {
  python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['config_accesses'])" "$1/board/board.state.json"
}
make_board "$work/e0"
make_board "$work/e1"
make_board "$work/real"
e0=$(elapsed emulated "$work/e0" 0)
e1=$(elapsed emulated "$work/e1" 1)
real=$(elapsed scripts/rehearse.sh --quiet --tool "$work/real/tool/VLM318FWUpdate" "$work/real/board/board.json" /S)
printf '   %-44s %8s s  %9s config accesses\n' \
  "emulated composition, time scale 0" "$e0" "$(accesses "$work/e0")" \
  "emulated composition, real pauses" "$e1" "$(accesses "$work/e1")" \
  "real composition on the served board" "$real" "$(accesses "$work/real")"
