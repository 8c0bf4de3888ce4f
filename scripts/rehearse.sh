#!/usr/bin/env bash
# Rehearses the tool on the real Linux platform against an emulated board: in
# private mount and PID namespaces, the board of SCENARIO is served over /sys
# (build/vlm318-sysfs-board), /run and /var/lib are fresh tmpfs, systemctl is
# a recorder, a listener stands in for journald and a private system bus
# carries a logind stand-in; then the unchanged tool runs with no VLM318_*
# variable. The machine's own /sys, /run and /var/lib are never touched.
# docs/rehearsal.md tells more.
#
# usage: scripts/rehearse.sh [OPTIONS] SCENARIO [TOOL-ARGS...]
#        (installed by vlm318fwupdate-rehearsal: vlm318-rehearse)
#   SCENARIO             a scenario file, or a folder vlm318-capture wrote
#                        (its scenario.json)
#   --tool PATH          the program to run (default build/VLM318FWUpdate;
#                        installed: /opt/VLM318FWUpdate/VLM318FWUpdate; the
#                        tool looks for its image in that folder); any other,
#                        e.g. vlm318-capture, runs the same way
#   --results DIR        keep the outcome there (exit-code, stdout, stderr,
#                        journal.jsonl, marks.jsonl, systemctl.log, summary);
#                        default: a temporary folder
#   --var-lib DIR        use DIR as /var/lib (saved copies outlive the run)
#   --input FILE         the tool's standard input (default /dev/null)
#   --second-after SECS  start a second instance SECS seconds after the first
#                        (its outcome: exit-code-2, stdout-2, stderr-2)
#   --as-user USER       run the tool as USER, without capabilities
#   --drop-cap CAP       run the tool as root without capability CAP
#                        (e.g. CAP_SYS_ADMIN)
#   --server PATH        the board server (default build/vlm318-sysfs-board;
#                        installed: the one beside this runner)
#   --quiet              print nothing; the results folder has it all
#   --help               this text
#
# The tool starts only once /sys (and every path the tool reads below it) is
# the running server's board and /run and /var/lib are this runner's; any
# failed check ends the runner with one line and exit code 2, the tool never
# started. One rehearsal of a scenario at a time: a second one ends at once.
set -euo pipefail
# The runner's folder: scripts/ of the sources, or /usr/lib/vlm318fwupdate
# when installed (the board server beside it, reached through the link
# /usr/sbin/vlm318-rehearse). Its helpers lie in rehearsal/ beside it either way.
here=$(dirname "$(realpath "$0")")
helpers="$here/rehearsal"
if [ -x "$here/vlm318-sysfs-board" ]; then
  default_tool=/opt/VLM318FWUpdate/VLM318FWUpdate
  default_server="$here/vlm318-sysfs-board"
else
  default_tool="$here/../build/VLM318FWUpdate"
  default_server="$here/../build/vlm318-sysfs-board"
fi
# The helpers are Python: an installed runner leaves no bytecode beside them.
export PYTHONDONTWRITEBYTECODE=1

fail() {
  echo "rehearse.sh: $*" >&2
  exit 2
}

if [ "${1:-}" = "--help" ]; then
  sed -n '2,/^set -euo pipefail/{/^#/s/^# \{0,1\}//p}' "$0"
  exit 0
fi
if [ "${1:-}" != "--inside-namespace" ]; then
  [ "$(id -u)" -eq 0 ] || fail "must run as root: it mounts the served board over /sys in a private namespace"
  [ -c /dev/fuse ] || fail "/dev/fuse is missing: the board cannot be served (load the fuse module, or give the container the device)"
  command -v unshare >/dev/null || fail "unshare (util-linux) is missing"
  # Mounts made inside stay inside (private propagation); the new PID
  # namespace keeps the tool from seeing, or ending, any other run on the machine.
  exec unshare --mount --propagation private --pid --fork --mount-proc -- "$0" --inside-namespace "$@"
fi
shift

tool=$default_tool
server=$default_server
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
# A folder written by vlm318-capture: its scenario file.
if [ -d "$scenario" ]; then scenario="$scenario/scenario.json"; fi
[ -f "$scenario" ] || fail "no scenario file $scenario"
[ -x "$tool" ] || fail "no tool at $tool (build it: cmake --build --preset release)"
[ -x "$server" ] || fail "no board server at $server (libfuse3-dev missing when it was built?)"
# Every helper runs on the system's Python, the one with dbusmock: a version
# manager's shim first in PATH would cost about a second at each start.
python=/usr/bin/python3
# Found, not imported: the import alone takes a third of a second.
[ -x /usr/bin/dbus-daemon ] &&
  "$python" -c 'import importlib.util, sys; sys.exit(importlib.util.find_spec("dbusmock") is None)' 2>/dev/null ||
  fail "dbus-daemon or python3-dbusmock is missing: the rehearsal's system bus and logind cannot run"
tool=$(realpath "$tool")
input=$(realpath "$input")

# Two rehearsals of one scenario would write the same flash files: the
# second ends here. The lock goes with this process; no child holds it.
exec {board_lock}<"$scenario"
flock -n "$board_lock" || fail "another rehearsal runs the board of $scenario"

work=$(mktemp -d /tmp/vlm318-rehearsal.XXXXXX)
if [ -z "$results" ]; then results="$work/results"; fi
mkdir -p "$results"
results=$(realpath "$results")
: > "$results/systemctl.log"
: > "$results/journal.jsonl"
: > "$results/marks.jsonl"

server_pid=""
listener_pid=""
bus_pid=""
logind_pid=""
tool_pids=()
# Ends a helper this script started, by its id.
stop() {
  [ -n "$1" ] || return 0
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
# Everything this script started ends with it; the mounts go with the namespace.
cleanup() {
  local pid
  # A close request: the tool finishes the flash it writes and ends.
  for pid in "${tool_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${tool_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  # The stand-in's last marks reach the listener before it ends; SIGTERM
  # unmounts the board and writes its state report.
  stop "$logind_pid"
  stop "$bus_pid"
  stop "$listener_pid"
  stop "$server_pid"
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

# Whether a process this script started still runs (a zombie has ended).
alive() {
  local state
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "${state%% *}" != Z ]
}

# Waits until COMMAND succeeds while process PID runs; false once it ended
# (or after a minute: a loaded machine is slow, not that slow).
wait_for() {
  local pid=$1 tries=0
  shift
  until "$@"; do
    alive "$pid" || return 1
    tries=$((tries + 1))
    [ $tries -lt 1200 ] || return 1
    sleep 0.05
  done
}

# A setup step whose failure ends the runner with one line.
must() {
  local out
  out=$("$@" 2>&1) || fail "$* failed: ${out//$'\n'/ }"
}

# "ID MAJ:MIN FSTYPE SOURCE" of the mount the kernel resolves AT to: of the
# mounts at AT in this namespace, the one no other mount at AT sits on.
top_mount() {
  awk -v at="$1" '
    $5 == at {
      for (i = 7; $i != "-"; i++) {}
      seen[$1] = $3 " " $(i + 1) " " $(i + 2); parent[$1] = $2
    }
    END { for (m in seen) { top = 1; for (o in seen) if (parent[o] == m) top = 0; if (top) print m, seen[m] } }
  ' /proc/self/mountinfo
}

# AT is a mount of FSTYPE from SOURCE, and AT and each further PATH that
# exists lie on it (their device is the mount's). Prints the mount's id.
expect_mount() {
  local at=$1 fstype=$2 source=$3 id="" device="" seen_type="" seen_source="" path
  shift 3
  read -r id device seen_type seen_source < <(top_mount "$at") || true
  [ "$seen_type" = "$fstype" ] && [ "$seen_source" = "$source" ] ||
    fail "$at is ${seen_type:-nothing} from ${seen_source:-nowhere}, not the rehearsal's $fstype from $source: the tool was not started"
  for path in "$at" "$@"; do
    [ -e "$path" ] || continue
    [ "$(stat -c '%Hd:%Ld' "$path" 2>/dev/null)" = "$device" ] ||
      fail "$path does not lie on the rehearsal's $at: the tool was not started"
  done
  echo "$id"
}

# Before the tool starts: what it will see is what this runner made.
check_rehearsal_mounts() {
  local served
  alive "$server_pid" ||
    fail "the board server ended before the tool started: $(tail -n 1 "$results/server.log" 2>/dev/null)"
  served=$(expect_mount /sys fuse.sysfs vlm318-sysfs-board /sys/bus/pci /sys/bus/pci/devices \
    /sys/bus/pci/drivers /sys/bus/pci/drivers_probe /sys/bus/pci/rescan /sys/devices /sys/dev/block \
    /sys/firmware/dmi/tables)
  awk -v id="$served" '$2 == id { found = 1 } END { exit found }' /proc/self/mountinfo ||
    fail "something is mounted over the served board below /sys: the tool was not started"
  expect_mount /run tmpfs vlm318-rehearsal-run /run/systemd/journal/socket /run/dbus/system_bus_socket >/dev/null
  if [ -n "$var_lib" ]; then
    [ "$(stat -c %d:%i /var/lib)" = "$(stat -c %d:%i "$var_lib")" ] ||
      fail "/var/lib is not $var_lib: the tool was not started"
  else
    expect_mount /var/lib tmpfs vlm318-rehearsal-var-lib >/dev/null
  fi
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
    must mount -t tmpfs -o mode=0755 tmpfs "$top"
    covered="$covered$top "
  fi
  mkdir -p "$at"
  must mount -t tmpfs "$device" "$at"
done < <("$python" - "$scenario" <<'PY'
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

# The board over /sys. It marks each sysfs action on the journal socket, so
# journal records and actions fall into one order (scripts/rehearsal/journal-listener.py).
journal_socket=/run/systemd/journal/socket
sys_device=$(stat -c '%Hd:%Ld' /sys)
sys_changed() { [ "$(stat -c '%Hd:%Ld' /sys 2>/dev/null)" != "$sys_device" ]; }
VLM318_BOARD_MARKS_SOCKET=$journal_socket "$server" "$scenario" /sys 2>"$results/server.log" {board_lock}<&- &
server_pid=$!

# Fresh /run with the journal's socket and a system bus, fresh /var/lib.
must mount -t tmpfs -o mode=0755,nosuid,nodev vlm318-rehearsal-run /run
mkdir -p /run/systemd/journal /run/dbus
"$python" "$helpers/journal-listener.py" "$journal_socket" "$results/journal.jsonl" \
  "$results/marks.jsonl" {board_lock}<&- &
listener_pid=$!
# The server and the listener start side by side.
wait_for "$server_pid" sys_changed ||
  fail "the board server did not serve /sys: $(tail -n 1 "$results/server.log" 2>/dev/null)"
wait_for "$listener_pid" test -S "$journal_socket" || fail "the journal listener did not come up"
if [ -n "$var_lib" ]; then
  mkdir -p "$var_lib"
  var_lib=$(realpath "$var_lib")
  must mount --bind "$var_lib" /var/lib
else
  must mount -t tmpfs -o mode=0755 vlm318-rehearsal-var-lib /var/lib
fi

# A system bus of its own with a logind stand-in, so the tool takes its
# shutdown and sleep inhibitor as on a real machine; the stand-in marks each
# lock with the flash contents of that moment (scripts/rehearsal/logind_stand_in.py).
cat > "$work/system-bus.conf" <<'XML'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
XML
/usr/bin/dbus-daemon --nofork --nopidfile --config-file="$work/system-bus.conf" 2>"$results/bus.log" {board_lock}<&- &
bus_pid=$!
wait_for "$bus_pid" test -S /run/dbus/system_bus_socket ||
  fail "the system bus did not come up: $(tail -n 1 "$results/bus.log")"
logind_parameters=$("$python" - "$scenario" "$journal_socket" <<'PY'
import json, os, sys
document = json.load(open(sys.argv[1]))
folder = os.path.dirname(sys.argv[1])
flashes = [os.path.join(folder, c["flash"]["file"]) for c in document.get("controllers", [])
           if isinstance(c.get("flash"), dict) and "file" in c["flash"]]
print(json.dumps({"journal": sys.argv[2], "flashes": flashes}))
PY
)
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/dbus/system_bus_socket
(cd "$helpers" &&
  exec "$python" -m dbusmock --template logind_stand_in.py -p "$logind_parameters") \
  >"$results/logind.log" 2>&1 {board_lock}<&- &
logind_pid=$!
# Its manager's properties are set last as it starts.
logind_answers() {
  dbus-send --system --print-reply --dest=org.freedesktop.login1 /org/freedesktop/login1 \
    org.freedesktop.DBus.Properties.Get string:org.freedesktop.login1.Manager string:IdleHint >/dev/null 2>&1
}
wait_for "$logind_pid" logind_answers ||
  fail "the logind stand-in did not come up: $(tail -n 1 "$results/logind.log")"
unset DBUS_SYSTEM_BUS_ADDRESS

# systemctl records its arguments, whether the tool finds it through PATH or
# by its absolute path.
mkdir -p "$work/bin"
cat > "$work/bin/systemctl" <<EOF
#!/bin/sh
printf '%s\n' "\$*" >> "$results/systemctl.log"
EOF
chmod 0755 "$work/bin/systemctl"
if [ -e /usr/bin/systemctl ]; then
  must mount --bind "$work/bin/systemctl" /usr/bin/systemctl
else
  # The overlay's upper layer on a tmpfs: a container's root may be an
  # overlay itself, which cannot hold one.
  mkdir -p "$work/overlay"
  must mount -t tmpfs tmpfs "$work/overlay"
  mkdir -p "$work/overlay/upper" "$work/overlay/work"
  cp "$work/bin/systemctl" "$work/overlay/upper/systemctl"
  must mount -t overlay overlay -o "lowerdir=/usr/bin,upperdir=$work/overlay/upper,workdir=$work/overlay/work" /usr/bin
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
    "${runner[@]}" "$tool" "$@" <"$input" >"$results/stdout$suffix" 2>"$results/stderr$suffix" {board_lock}<&- &
}

check_rehearsal_mounts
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

# The stand-in's last marks reach the listener before it ends; the board's
# state report is written as the server unmounts (one that died writes none).
server_ended=""
alive "$server_pid" || server_ended=1
stop "$logind_pid"; logind_pid=""
stop "$bus_pid"; bus_pid=""
stop "$listener_pid"; listener_pid=""
stop "$server_pid"; server_pid=""

state="${scenario%.json}.state.json"
summary() {
  echo "exit code: $(cat "$results/exit-code")"
  [ ! -f "$results/exit-code-2" ] || echo "second instance's exit code: $(cat "$results/exit-code-2")"
  [ -z "$server_ended" ] || echo "the board server ended during the run: $(tail -n 1 "$results/server.log" 2>/dev/null)"
  echo "journal records:"
  "$python" - "$results/journal.jsonl" <<'PY'
import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    record = json.loads(line)
    print("   [%s] %s" % (record.get("PRIORITY", "?"), record.get("MESSAGE", "").rstrip("\n").replace("\n", " | ")))
PY
  echo "systemctl calls:"
  sed 's/^/   systemctl /' "$results/systemctl.log"
  echo "board state ($state):"
  if [ -z "$server_ended" ] && [ -f "$state" ]; then
    "$python" - "$state" <<'PY'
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
    echo "   no state report (a power cut or a server that ended writes none)"
  fi
}
summary > "$results/summary"
[ -n "$quiet" ] || cat "$results/summary"
exit "$(cat "$results/exit-code")"
