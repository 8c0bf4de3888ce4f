#!/usr/bin/env bash
# Rehearses the tool on the real Linux platform against an emulated board: in
# private mount and PID namespaces, the board of SCENARIO is served over /sys
# (build/vlm318-sysfs-board), /run and /var/lib are fresh tmpfs, systemctl is
# a recorder and a listener stands in for journald; then the unchanged tool
# runs with no VLM318_* variable. The machine's own /sys, /run and /var/lib
# are never touched. docs/rehearsal.md tells more.
#
# usage: scripts/rehearse.sh [OPTIONS] SCENARIO [TOOL-ARGS...]
#   --tool PATH          the executable (default build/VLM318FWUpdate); the
#                        tool looks for its image in that folder
#   --results DIR        keep the outcome there (exit-code, stdout, stderr,
#                        journal.jsonl, systemctl.log); default: a temporary folder
#   --var-lib DIR        use DIR as /var/lib (saved copies outlive the run)
#   --input FILE         the tool's standard input (default /dev/null)
#   --second-after SECS  start a second instance SECS seconds after the first
#                        (its outcome: exit-code-2, stdout-2, stderr-2)
#   --as-user USER       run the tool as USER, without capabilities
#   --drop-cap CAP       run the tool as root without capability CAP
#                        (e.g. CAP_SYS_ADMIN)
#   --server PATH        the board server (default build/vlm318-sysfs-board)
#   --quiet              print nothing; the results folder has it all
set -euo pipefail
source_root=$(cd "$(dirname "$0")/.." && pwd)

fail() {
  echo "rehearse.sh: $*" >&2
  exit 2
}

if [ "${1:-}" != "--inside-namespace" ]; then
  [ "$(id -u)" -eq 0 ] || fail "must run as root: it mounts the served board over /sys in a private namespace"
  [ -c /dev/fuse ] || fail "/dev/fuse is missing: the board cannot be served (load the fuse module, or give the container the device)"
  command -v unshare >/dev/null || fail "unshare (util-linux) is missing"
  # Mounts made inside stay inside (private propagation); the new PID
  # namespace keeps the tool from seeing, or ending, any other run on the machine.
  exec unshare --mount --propagation private --pid --fork --mount-proc -- "$0" --inside-namespace "$@"
fi
shift

tool="$source_root/build/VLM318FWUpdate"
server="$source_root/build/vlm318-sysfs-board"
results=""
var_lib=""
input=/dev/null
second_after=""
as_user=""
drop_cap=""
quiet=""
while [ $# -gt 0 ]; do
  case $1 in
    --tool) tool=$2; shift 2 ;;
    --server) server=$2; shift 2 ;;
    --results) results=$2; shift 2 ;;
    --var-lib) var_lib=$2; shift 2 ;;
    --input) input=$2; shift 2 ;;
    --second-after) second_after=$2; shift 2 ;;
    --as-user) as_user=$2; shift 2 ;;
    --drop-cap) drop_cap=$2; shift 2 ;;
    --quiet) quiet=1; shift ;;
    --) shift; break ;;
    -*) fail "unknown option $1" ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || fail "usage: scripts/rehearse.sh [OPTIONS] SCENARIO [TOOL-ARGS...]"
scenario=$(realpath "$1")
shift
[ -f "$scenario" ] || fail "no scenario file $scenario"
[ -x "$tool" ] || fail "no tool at $tool (build it: cmake --build --preset release)"
[ -x "$server" ] || fail "no board server at $server (libfuse3-dev missing when it was built?)"
tool=$(realpath "$tool")
input=$(realpath "$input")

work=$(mktemp -d /tmp/vlm318-rehearsal.XXXXXX)
if [ -z "$results" ]; then results="$work/results"; fi
mkdir -p "$results"
results=$(realpath "$results")
: > "$results/systemctl.log"
: > "$results/journal.jsonl"

server_pid=""
listener_pid=""
tool_pids=()
# Everything this script started ends with it; the mounts go with the namespace.
cleanup() {
  local pid
  # A close request: the tool finishes the flash it writes and ends.
  for pid in "${tool_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${tool_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ -n "$listener_pid" ]; then kill -TERM "$listener_pid" 2>/dev/null || true; wait "$listener_pid" 2>/dev/null || true; fi
  # SIGTERM unmounts the board and writes its state report.
  if [ -n "$server_pid" ]; then kill -TERM "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  # The overlay over /usr/bin sits on a tmpfs inside the temporary folder.
  if mountpoint -q "$work/overlay" 2>/dev/null; then
    umount /usr/bin 2>/dev/null || true
    umount "$work/overlay" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

wait_for() {
  local tries=0
  until "$@"; do
    tries=$((tries + 1))
    [ $tries -lt 200 ] || return 1
    sleep 0.05
  done
}

# The file systems the scenario mounts on its USB devices, as tmpfs with the
# device as their source; the board server finds them by their device number.
# The first folder of each mount point gets a tmpfs of its own (it must exist).
covered=" "
while IFS=$'\t' read -r device at; do
  [ -n "$at" ] || continue
  case $at in /?*/?*) ;; *) fail "mount point $at must lie in a folder below /" ;; esac
  top="/$(echo "$at" | cut -d/ -f2)"
  [ -d "$top" ] || fail "mount point $at: $top does not exist"
  if [ "${covered#* $top }" = "$covered" ]; then
    mount -t tmpfs -o mode=0755 tmpfs "$top"
    covered="$covered$top "
  fi
  mkdir -p "$at"
  mount -t tmpfs "$device" "$at"
done < <(python3 - "$scenario" <<'PY'
import json, sys
def walk(devices):
    for device in devices:
        if "mount" in device:
            print("%s\t%s" % (device["mount"]["device"], device["mount"]["at"]))
        walk(device.get("devices", []))
document = json.load(open(sys.argv[1]))
for function in document.get("controllers", []) + document.get("functions", []):
    for hub in function.get("usb", []):
        walk(hub.get("devices", []))
PY
)

# The board over /sys.
"$server" "$scenario" /sys 2>"$results/server.log" &
server_pid=$!
wait_for test -e /sys/bus/pci/drivers_probe || { cat "$results/server.log" >&2; fail "the board server did not come up"; }

# Fresh /run with the journal's socket, fresh /var/lib.
mount -t tmpfs -o mode=0755,nosuid,nodev tmpfs /run
mkdir -p /run/systemd/journal
python3 "$source_root/scripts/rehearsal/journal-listener.py" /run/systemd/journal/socket "$results/journal.jsonl" &
listener_pid=$!
wait_for test -S /run/systemd/journal/socket || fail "the journal listener did not come up"
if [ -n "$var_lib" ]; then
  mkdir -p "$var_lib"
  mount --bind "$var_lib" /var/lib
else
  mount -t tmpfs -o mode=0755 tmpfs /var/lib
fi

# systemctl records its arguments, whether the tool finds it through PATH or
# by its absolute path.
mkdir -p "$work/bin"
cat > "$work/bin/systemctl" <<EOF
#!/bin/sh
printf '%s\n' "\$*" >> "$results/systemctl.log"
EOF
chmod 0755 "$work/bin/systemctl"
if [ -e /usr/bin/systemctl ]; then
  mount --bind "$work/bin/systemctl" /usr/bin/systemctl
else
  # The overlay's upper layer on a tmpfs: a container's root may be an
  # overlay itself, which cannot hold one.
  mkdir -p "$work/overlay"
  mount -t tmpfs tmpfs "$work/overlay"
  mkdir -p "$work/overlay/upper" "$work/overlay/work"
  cp "$work/bin/systemctl" "$work/overlay/upper/systemctl"
  mount -t overlay overlay -o "lowerdir=/usr/bin,upperdir=$work/overlay/upper,workdir=$work/overlay/work" /usr/bin
fi

# The tool: no VLM318_* variable, nothing of the caller's environment.
run_tool() {
  local suffix=$1
  shift
  local runner=()
  if [ -n "$as_user" ]; then
    runner=(setpriv --reuid="$as_user" --regid="$(id -g "$as_user")" --clear-groups --inh-caps=-all --bounding-set=-all)
  fi
  # --drop-cap: still root, but CAP is in none of the tool's capability sets.
  if [ -n "$drop_cap" ]; then
    local cap
    cap=$(echo "${drop_cap#[Cc][Aa][Pp]_}" | tr '[:upper:]' '[:lower:]')
    runner=(setpriv --inh-caps=-"$cap" --bounding-set=-"$cap")
  fi
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    "${runner[@]}" "$tool" "$@" <"$input" >"$results/stdout$suffix" 2>"$results/stderr$suffix" &
}

run_tool "" "$@"
tool_pids+=($!)
if [ -n "$second_after" ]; then
  sleep "$second_after"
  run_tool "-2" "$@"
  tool_pids+=($!)
fi
set +e
wait "${tool_pids[0]}"
echo $? > "$results/exit-code"
if [ -n "$second_after" ]; then
  wait "${tool_pids[1]}"
  echo $? > "$results/exit-code-2"
fi
set -e
tool_pids=()

# The board's state report is written as the server unmounts.
kill -TERM "$server_pid"
wait "$server_pid" || true
server_pid=""
kill -TERM "$listener_pid"
wait "$listener_pid" 2>/dev/null || true
listener_pid=""

state="${scenario%.json}.state.json"
if [ -z "$quiet" ]; then
  echo "exit code: $(cat "$results/exit-code")"
  [ -f "$results/exit-code-2" ] && echo "second instance's exit code: $(cat "$results/exit-code-2")"
  echo "journal records:"
  python3 - "$results/journal.jsonl" <<'PY'
import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    record = json.loads(line)
    print("   [%s] %s" % (record.get("PRIORITY", "?"), record.get("MESSAGE", "").rstrip("\n").replace("\n", " | ")))
PY
  echo "systemctl calls:"
  sed 's/^/   systemctl /' "$results/systemctl.log"
  echo "board state ($state):"
  if [ -f "$state" ]; then
    python3 - "$state" <<'PY'
import json, sys
state = json.load(open(sys.argv[1]))
for c in state.get("controllers", []):
    print("   %02x:%02x.%d  status register 0x%02X, firmware restarts %d, running %s, unbinds %d, probes %d"
          % (c["bus"], c["device"], c["function"], c["status_register"], c["restarts"], c["running_version"],
             c.get("device_disables", 0), c.get("device_enables", 0)))
for name, served in state.get("served_functions", {}).items():
    if not name.startswith("0000:"):
        print("   %s  driver bound %s, unbinds %d" % (name, served["driver_bound"], served["unbinds"]))
print("   sysfs actions: " + ", ".join("%s %s" % (a["action"], a.get("function", "")) for a in state.get("sysfs_actions", [])))
PY
  else
    echo "   no state report (a power cut writes none)"
  fi
fi
exit "$(cat "$results/exit-code")"
