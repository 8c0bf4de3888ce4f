#!/usr/bin/env bash
# Sets up the machine, builds the tool and shows it updating two emulated
# VLM318x controllers: versions before, the update, versions after. Package
# installation and the build print one line each; their logs are in build/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/setup.sh
# Only the two programs the demo runs; scripts/test.sh builds everything.
mkdir -p build
printf 'Building VLM318FWUpdate and vlm318-mkimage ... '
if cmake --preset release >build/demo-build.log 2>&1 &&
   cmake --build --preset release --target VLM318FWUpdate vlm318-mkimage >>build/demo-build.log 2>&1; then
  echo done
else
  echo "failed (full log: build/demo-build.log)"
  tail -n 30 build/demo-build.log >&2
  exit 1
fi

demo="$root/build/demo"
rm -rf "$demo"
mkdir -p "$demo/board"
cp build/VLM318FWUpdate "$demo/"
cp examples/License_Agreement.rtf "$demo/"

# The new firmware: a generic header with one tagged entry.
build/vlm318-mkimage --version 120605_00_0B_00 --entry 1:A1A2A3A4A5A6 --code-size 16384 -o "$demo/fw.bin" >/dev/null
# What the board runs now: older firmware behind the board maker's 200-byte
# configuration header, which the update must keep (host0.bin, host1.bin in FOLDER).
old_board_images() {
  for host in 0 1; do
    "$root/build/vlm318-mkimage" --version 120605_00_0A_00 --header-length 200 --entry 2:B1B2B3B4B5B6 \
      --code-size 16384 -o "$1/host$host.bin" >/dev/null
  done
}
old_board_images "$demo/board"
cat > "$demo/board/board.json" <<'JSON'
{
  "controllers": [
    { "bus": 3, "device": 0, "function": 0, "device_id": "3182",
      "flash": { "jedec": "EF3013", "file": "host0.bin" },
      "xdata": { "F390": "3412", "F392": "7856" },
      "description": "Velmont XHCI Controller", "usb": [ { "ports": 4 }, { "ports": 4 } ] },
    { "bus": 5, "device": 0, "function": 0, "device_id": "3180",
      "flash": { "jedec": "C22013", "file": "host1.bin" },
      "xdata": { "F390": "3412", "F392": "7856" },
      "description": "Velmont XHCI Controller" }
  ],
  "functions": [ { "bus": 0, "device": 2, "function": 0, "vendor_id": "8086", "device_id": "1234" } ],
  "smbios": { "baseboard": { "manufacturer": "Velmont Boards", "product": "VB-318 Demo" } }
}
JSON

export VLM318_EMULATE="$demo/board/board.json" VLM318_UI=console
cd "$demo"

echo
echo "== Firmware image beside the tool"
"$root/build/vlm318-mkimage" --info fw.bin | sed 's/^/   /'

echo
echo "== Versions the controllers run before the update (/O writes VLM318xVersion.txt)"
./VLM318FWUpdate /S /O
tr -d '\r' < VLM318xVersion.txt | sed 's/^/   host /'

echo
echo "== The update (production mode /M: no licence question; /R: no restart prompt)"
set +e
VLM318_TIME_SCALE=0.2 ./VLM318FWUpdate /M /R
status=$?
set -e
echo "   exit code: $status"
echo
echo "== What the emulated board saw during the update (board/board.state.json)"
python3 - "$demo/board/board.state.json" <<'PY' 2>/dev/null || cat "$demo/board/board.state.json"
import json, sys
state = json.load(open(sys.argv[1]))
for c in state.get("controllers", []):
    print("   %02d:%02d.%d  status register 0x%02X, firmware restarts %d, 8-byte writes %d"
          % (c["bus"], c["device"], c["function"], c["status_register"], c["restarts"],
             c["commands"].get("0x1E", 0)))
PY

echo
echo "== Versions after the update"
./VLM318FWUpdate /S /O
tr -d '\r' < VLM318xVersion.txt | sed 's/^/   host /'

echo
echo "== The board's configuration header was kept (header length 200 + 8 for the new entry)"
for host in 0 1; do
  echo "   host$host.bin:"
  # The board file is the whole flash, larger than an image file may be, so
  # --info ends with "refused" (exit 1); only its fields are shown here.
  { "$root/build/vlm318-mkimage" --info "board/host$host.bin" || true; } |
    grep -E "^header length|^entry|^  entry|^version" | sed 's/^/      /'
done

echo
echo "== The same update through the real Linux platform: the board served as sysfs (scripts/rehearse.sh)"
if [ "$(id -u)" -ne 0 ] || [ ! -c /dev/fuse ]; then
  echo "   not shown: it needs root and /dev/fuse (sudo scripts/demo.sh)"
elif ! (cd "$root" && cmake --build --preset release --target vlm318-sysfs-board) >>"$root/build/demo-build.log" 2>&1; then
  echo "   not shown: the board server could not be built (libfuse3-dev missing?)"
else
  rehearsal="$demo/rehearsal"
  mkdir -p "$rehearsal/board"
  cp "$demo/VLM318FWUpdate" "$demo/fw.bin" "$rehearsal/"
  old_board_images "$rehearsal/board"
  cp "$demo/board/board.json" "$rehearsal/board/"
  "$root/scripts/rehearse.sh" --tool "$rehearsal/VLM318FWUpdate" "$rehearsal/board/board.json" /M /R |
    sed 's/^/   /' || true
fi

exit "$status"
