#!/usr/bin/env bash
# Runs the fleet playbook against many inventory hosts on this machine, each
# with its own emulated board (current, outdated, two controllers, failing, no
# controller, unreachable), and checks the summary row by row: a preview
# (--check) that touches no flash, an update, and a second run that changes
# nothing. The tool only ever runs on emulated boards here.
#
#   scripts/check-fleet.sh --tool <tool folder> --mkimage <vlm318-mkimage> --playbook <folder of update.yml>
#       [--hosts 20] [--forks 10] [--time-scale 0.01] [--work <folder>]
#
# scripts/check-packaging.sh runs it on the unpacked release archive. The
# wall time of each run is printed ("wall time: ..."), docs/benchmarks.md
# keeps the figures for 20 and 4 hosts.
set -euo pipefail

hosts=20 forks=10 time_scale=0.01 work="" tool="" mkimage="" playbook=""
while [ $# -gt 0 ]; do
  case "$1" in
    --tool) tool=$(realpath "$2"); shift 2 ;;
    --mkimage) mkimage=$(realpath "$2"); shift 2 ;;
    --playbook) playbook=$(realpath "$2"); shift 2 ;;
    --hosts) hosts=$2; shift 2 ;;
    --forks) forks=$2; shift 2 ;;
    --time-scale) time_scale=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    *) echo "check-fleet: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -x "$tool/VLM318FWUpdate" ] && [ -x "$mkimage" ] && [ -f "$playbook/update.yml" ] \
  || { echo "usage: $0 --tool <tool folder> --mkimage <vlm318-mkimage> --playbook <folder> [--hosts N]" >&2; exit 2; }

step() { echo "-- $*"; }
fail() { echo "check-fleet: FAILED: $*" >&2; exit 1; }

if [ -z "$work" ]; then
  work=$(mktemp -d /tmp/vlm-fleet.XXXXXX)
  trap '[ -n "${VLM_KEEP_WORK:-}" ] || rm -rf "$work"' EXIT
fi
fleet=$(realpath -m "$work/fleet")
mkdir -p "$fleet/image" "$fleet/trap"

old=120605_00_0A_00
new=120605_00_0B_00
mk() { env -i PATH=/usr/bin:/bin "$mkimage" --code-size 8192 "$@" >/dev/null; }
mk --version "$new" -o "$fleet/image/fw-0B.bin"
# A board's flash file holds the whole part (512 KiB, erased bytes 0xFF), as
# the emulated board keeps it, so only programming can change its bytes.
flash() {  # version, file
  mk --version "$1" -o "$2.image"
  { cat "$2.image"; head -c $((524288 - $(stat -c %s "$2.image"))) /dev/zero | tr '\0' '\377'; } >"$2"
  rm "$2.image"
}

# The mix of hosts, repeated for more than its length. Every kind names its
# controllers' versions; "failing" has a flash with stuck bits.
kinds=(outdated current failing none outdated unreachable mixed outdated current two
       outdated failing current none outdated unreachable current outdated current outdated)
controller() {  # index, version file, faults
  printf '{ "bus": %d, "device": 0, "function": 0, "flash": { "jedec": "EF3013", "file": "%s" }%s }' \
    $((3 + $1)) "$2" "${3:+, \"faults\": [ $3 ]}"
}
stuck='{ "kind": "stuck_bits", "address": "0x1000", "length": 4, "mask": "FF" }'

inventory="$fleet/inventory.ini"
echo "[fleet]" >"$inventory"
names=()
for ((i = 0; i < hosts; i++)); do
  kind=${kinds[i % ${#kinds[@]}]}
  name=$(printf 'host%02d-%s' $((i + 1)) "$kind")
  names+=("$name")
  board="$fleet/$name"
  mkdir -p "$board"
  case "$kind" in
    outdated|failing) versions=("$old") ;;
    current) versions=("$new") ;;
    two) versions=("$old" "$old") ;;
    mixed) versions=("$new" "$old") ;;
    none|unreachable) versions=() ;;
  esac
  entries=()
  for c in "${!versions[@]}"; do
    flash "${versions[c]}" "$board/host$c.bin"
    entries+=("$(controller "$c" "host$c.bin" "$([ "$kind" = failing ] && echo "$stuck")")")
  done
  (IFS=,; echo "{ \"controllers\": [ ${entries[*]} ] }") >"$board/board.json"
  line="$name vlm_emulate=$board/board.json vlm_remote_dir=$board/tool"
  [ "$kind" = unreachable ] && line+=" ansible_connection=ssh ansible_host=127.0.0.1 ansible_port=1"
  echo "$line" >>"$inventory"
done
cat >>"$inventory" <<INI

[fleet:vars]
ansible_connection=local
ansible_python_interpreter=/usr/bin/python3
vlm_require_emulation=true
vlm_become=false
vlm_time_scale=$time_scale
INI

# Second guard: the playbook itself must pass each host's board. Should it ever
# leave VLM318_EMULATE out, the tool inherits this one and runs on a trap board
# instead of the machine, and the check below fails.
echo '{ "controllers": [] }' >"$fleet/trap/board.json"
run_playbook() {
  local started status=0
  started=$(date +%s%N)
  env -u DISPLAY -u WAYLAND_DISPLAY VLM318_EMULATE="$fleet/trap/board.json" ANSIBLE_NOCOLOR=1 \
      ANSIBLE_RETRY_FILES_ENABLED=0 ANSIBLE_STDOUT_CALLBACK=default ANSIBLE_HOST_KEY_CHECKING=0 ANSIBLE_PIPELINING=1 \
    ansible-playbook -f "$forks" -i "$inventory" "$playbook/update.yml" \
      -e vlm_tool_folder="$tool" -e vlm_image="$fleet/image/fw-0B.bin" -e vlm_mkimage="$mkimage" \
      -e vlm_summary="$fleet/summary.txt" -e vlm_results_dir="$fleet/results" "$@" >"$fleet/ansible.log" 2>&1 || status=$?
  echo "   wall time: $(( ($(date +%s%N) - started) / 1000000 )) ms ($hosts hosts, forks $forks)"
  if [ -n "$(ls -A "$fleet/trap" | grep -v '^board.json$')" ]; then
    fail "the playbook started the tool without the host's VLM318_EMULATE"
  fi
  [ -f "$fleet/summary.txt" ] || { cat "$fleet/ansible.log"; fail "no summary written"; }
  cat "$fleet/summary.txt"
  return "$status"
}

row() { grep -E "^$1 " "$fleet/summary.txt" || fail "the summary has no row for $1"; }
# The expected row of a host, as a pattern: result, changed, exit, versions, message.
expect_row() {
  local name=$1 kind=$2 changed=$3 ran=$4 pattern
  case "$kind" in
    outdated|two|mixed)
      if [ "$ran" = preview ]; then pattern="ok +would +0 +[0-9]:.*would update to $new"
      elif [ "$changed" = yes ]; then pattern="ok +yes +0 +0:$new( 1:$new)? "
      else pattern="ok +no +0 +0:$new( 1:$new)? +0 +already runs $new$"; fi ;;
    current) pattern="ok +no +0 +0:$new +0 +already runs $new$" ;;
    failing)
      if [ "$ran" = preview ]; then pattern="ok +would +0 +0:$old +.*would update to $new"
      else pattern="FAILED +yes +1 +0:[0-9A-F_]+ +[1-9][0-9]* +.*Compare_Section Fail"; fi ;;
    none) pattern="NO CONTROLLER +no +1 +- +[0-9]+ +no VLM318x controller found$" ;;
    unreachable) pattern="UNREACHABLE +no +" ;;
  esac
  row "$name" | grep -Eq "^$name +$pattern" || fail "$name ($kind, $ran): $(row "$name")"
}
check_rows() {  # changed (yes/no), ran (preview/run)
  for i in "${!names[@]}"; do expect_row "${names[i]}" "${kinds[i % ${#kinds[@]}]}" "$1" "$2"; done
}
hosts_of() { for i in "${!names[@]}"; do [[ " $* " == *" ${kinds[i % ${#kinds[@]}]} "* ]] && echo "${names[i]}"; done; true; }
flash_sums() { (cd "$fleet" && sha256sum ./*/host*.bin) >"$fleet/flash.$1"; }
# Each read or run rewrites its board's state report: none may show a flash
# that was erased or written, or a firmware restart.
check_nothing_programmed() {
  for name in $(hosts_of "$@"); do
    python3 - "$fleet/$name/board.state.json" <<'PY' || fail "$name: the board was programmed: $fleet/$name/board.state.json"
import json, sys
report = json.load(open(sys.argv[1]))
sys.exit(any(c["programming"] is not None or c["restarts"] != 0 or c["last_erase_descriptor"] is not None
             for c in report["controllers"]))
PY
  done
}
recap_changed() { sed -n "s/^$1 *: .*changed=\([0-9]*\).*/\1/p" "$fleet/ansible.log"; }

reachable=$(hosts_of outdated current failing two mixed none)
failed_hosts=$(hosts_of failing none unreachable | paste -sd, | sed 's/,/, /g')
updated=$(hosts_of outdated two mixed failing | wc -l)

step "fleet playbook, $hosts hosts: a preview (--check) reads the versions and touches no flash"
flash_sums before
run_playbook --check && status=0 || status=$?
[ "$status" -eq 2 ] || { cat "$fleet/ansible.log"; fail "the preview ended with $status, not 2 (hosts without a controller or unreachable)"; }
flash_sums after-preview
cmp -s "$fleet/flash.before" "$fleet/flash.after-preview" || fail "the preview changed a flash: $(diff "$fleet/flash.before" "$fleet/flash.after-preview")"
check_nothing_programmed outdated current failing two mixed
for name in $reachable; do [ ! -e "$fleet/$name/tool" ] || fail "$name: the preview copied the tool folder"; done
check_rows no preview
grep -q "Preview (--check)" "$fleet/summary.txt" || fail "the preview's summary does not say it is one"
grep -q "$updated would change" "$fleet/summary.txt" || fail "the preview's count: $(head -1 "$fleet/summary.txt")"

step "fleet playbook, $hosts hosts: the update"
run_playbook && status=0 || status=$?
[ "$status" -eq 2 ] || { cat "$fleet/ansible.log"; fail "the update ended with $status, not 2 (some hosts fail)"; }
check_rows yes run
check_nothing_programmed current none
grep -q "^Failed hosts: $failed_hosts$" "$fleet/summary.txt" || fail "the summary does not list the failed hosts ($failed_hosts)"
grep -q "^Already current: $(hosts_of current | paste -sd, | sed 's/,/, /g')$" "$fleet/summary.txt" \
  || fail "the summary does not list the hosts that were already current"
for name in $(hosts_of failing); do
  [ -s "$fleet/results/$name/journal.txt" ] || fail "$name's error events were not collected"
  [ "$(cat "$fleet/results/$name/exit-code")" = 1 ] || fail "$name's exit code was not kept"
done
for name in $(hosts_of outdated); do
  grep -q "^0:$new" "$fleet/results/$name/VLM318xVersion.txt" || fail "$name's version text was not kept"
done
flash_sums after-update

step "fleet playbook, $hosts hosts: a second run changes nothing"
run_playbook && status=0 || status=$?
[ "$status" -eq 2 ] || { cat "$fleet/ansible.log"; fail "the second run ended with $status, not 2"; }
check_rows no run
check_nothing_programmed outdated current two mixed none
for name in $(hosts_of outdated current two mixed none); do
  [ "$(recap_changed "$name")" = 0 ] || fail "$name: the second run reports changed=$(recap_changed "$name")"
done
diff <(grep -v failing "$fleet/flash.after-update") <(flash_sums second && grep -v failing "$fleet/flash.second") >/dev/null \
  || fail "the second run changed a flash that was current"
grep -Eq "^Already current: .*$(hosts_of outdated | tail -1)" "$fleet/summary.txt" \
  || fail "the second run does not list the updated hosts as current"

step "fleet playbook: verify mode on one updated host"
first=$(hosts_of outdated | head -1)
run_playbook --limit "$first" -e vlm_mode=verify && status=0 || status=$?
[ "$status" -eq 0 ] || { cat "$fleet/ansible.log"; fail "verify of $first ended with $status"; }
grep -q "mode verify, image $new, 1 hosts, 1 ok, 0 failed, 0 changed" "$fleet/summary.txt" \
  || fail "verify summary: $(head -1 "$fleet/summary.txt")"

step "fleet playbook: a host without an emulated board is refused before the tool runs"
# A stand-in tool folder: should the guard ever fail, only a stub runs.
mkdir -p "$fleet/stub"
printf '#!/bin/sh\ntouch "%s/stub-started"\n' "$fleet" >"$fleet/stub/VLM318FWUpdate"
chmod +x "$fleet/stub/VLM318FWUpdate"
sed -i "s|^$first vlm_emulate=[^ ]*|$first|" "$inventory"
run_playbook --limit "$first" -e vlm_mode=inventory -e vlm_tool_folder="$fleet/stub" >/dev/null 2>&1 && status=0 || status=$?
[ "$status" -ne 0 ] || fail "the playbook accepted a host without vlm_emulate"
[ ! -e "$fleet/stub-started" ] || fail "the playbook started the tool on a host without an emulated board"
grep -q "with vlm_require_emulation every host needs vlm_emulate" "$fleet/ansible.log" || fail "no clear refusal: $(tail -5 "$fleet/ansible.log")"

echo "fleet checks passed ($hosts hosts)"
