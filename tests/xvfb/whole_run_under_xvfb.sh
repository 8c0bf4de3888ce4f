#!/usr/bin/env bash
# A whole run of the real executable in its Qt window under Xvfb against an
# emulated board: the licence is accepted and the restart prompt answered by
# simulated key presses (xdotool). Usage: whole_run_under_xvfb.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/board"
cp "$build/VLM318FWUpdate" "$build/libvlm318-window.so" "$work/"
cp "$source/examples/License_Agreement.rtf" "$work/"
"$build/vlm318-mkimage" --version 120605_00_0B_00 -o "$work/fw.bin" >/dev/null
"$build/vlm318-mkimage" --version 120605_00_0A_00 -o "$work/board/host0.bin" >/dev/null
cat > "$work/board/board.json" <<'JSON'
{ "controllers": [ { "bus": 3, "device": 0, "function": 0, "flash": { "jedec": "EF3013", "file": "host0.bin" },
                     "description": "Velmont XHCI Controller" } ] }
JSON

cat > "$work/drive.sh" <<'DRIVE'
#!/usr/bin/env bash
set -u
VLM318_EMULATE="$PWD/board/board.json" VLM318_TIME_SCALE=0 ./VLM318FWUpdate & pid=$!
press_enter_in() {
  local id
  id=$(timeout 60 xdotool search --sync --name "$1" | head -1) || return 1
  xdotool windowactivate --sync "$id" 2>/dev/null || xdotool windowfocus --sync "$id"
  sleep 0.3
  xdotool key --clearmodifiers Return
}
press_enter_in "License Agreement" || { kill "$pid"; exit 90; }   # Accept is the default button
press_enter_in "Restart Computer" || { kill "$pid"; exit 91; }    # Finish, with Yes preselected
wait "$pid"
DRIVE
chmod +x "$work/drive.sh"

cd "$work"
status=0
timeout 120 xvfb-run -a ./drive.sh || status=$?
echo "exit code: $status"
[ "$status" -eq 0 ] || exit 1
grep -q '"restart_requested": *true' board/board.state.json || { echo "no restart recorded"; cat board/board.state.json; exit 1; }
[ "$("$build/vlm318-mkimage" --info board/host0.bin | sed -n 's/^version: *//p')" = "120605_00_0B_00" ] || { echo "flash not updated"; exit 1; }
echo "whole run under Xvfb: passed"
