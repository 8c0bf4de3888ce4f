#!/usr/bin/env bash
# Runs the fleet collection (examples/fleet: update.yml, velmont.vlm318)
# against hosts reached over SSH on this machine: one sshd per host on its own
# loopback address 127.0.0.N with its own host key, each host with its own
# root (the package's files unpacked from the apt repository) and its own
# emulated board: current, outdated, two controllers, failing, no controller,
# unreachable. Checks the summary row by row for a preview (--check) that
# touches no flash, an update, and a rerun that changes nothing and copies
# nothing. The tool only ever runs on emulated boards here: every SSH session
# starts with VLM318_EMULATE naming an empty trap board, and every task names
# its host's own board.
#
#   scripts/check-fleet.sh --repo <apt repository> --mkimage <vlm318-mkimage> --playbook <folder of update.yml>
#       [--hosts 10] [--forks 10] [--time-scale 0.01] [--work <folder>]
#
# Needs root (sshd) and openssh-server. Each pass prints its wall time and
# the control node's CPU ("cpu: user+sys"); docs/benchmarks.md keeps them.
set -euo pipefail

hosts=10 forks=10 time_scale=0.01 work="" repo="" mkimage="" playbook=""
while [ $# -gt 0 ]; do
  case "$1" in
    --repo) repo=$(realpath "$2"); shift 2 ;;
    --mkimage) mkimage=$(realpath "$2"); shift 2 ;;
    --playbook) playbook=$(realpath "$2"); shift 2 ;;
    --hosts) hosts=$2; shift 2 ;;
    --forks) forks=$2; shift 2 ;;
    --time-scale) time_scale=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    *) echo "check-fleet: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -f "$repo/Packages" ] && [ -x "$mkimage" ] && [ -f "$playbook/update.yml" ] \
  || { echo "usage: $0 --repo <apt repository> --mkimage <vlm318-mkimage> --playbook <folder> [--hosts N]" >&2; exit 2; }
[ "$hosts" -le 200 ] || { echo "check-fleet: at most 200 hosts (127.0.0.10 to 127.0.0.209)" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "check-fleet: sshd needs root" >&2; exit 2; }
here=$(dirname "$(realpath "$0")")

step() { echo "-- $*"; }
fail() { echo "check-fleet: FAILED: $*" >&2; exit 1; }

sshd_pids=() sshd_hosts=()
stop_sshds() { local pid; for pid in "${sshd_pids[@]}"; do kill "$pid" 2>/dev/null || true; done; }
if [ -z "$work" ]; then
  work=$(mktemp -d /tmp/vlm-fleet.XXXXXX)
  trap 'stop_sshds; [ -n "${VLM_KEEP_WORK:-}" ] || rm -rf "$work"' EXIT
else
  trap stop_sshds EXIT
fi
fleet=$(realpath -m "$work/fleet")
mkdir -p "$fleet/image" "$fleet/trap"
echo '{ "controllers": [] }' >"$fleet/trap/board.json"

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

# The package's files, as the repository holds them, for every host's root.
deb=$(ls "$repo"/vlm318fwupdate_*.deb | head -1)
dpkg-deb -x "$deb" "$fleet/package"

ssh-keygen -q -t ed25519 -N '' -C vlm-fleet-check -f "$fleet/client_key"
: >"$fleet/known_hosts"
mkdir -p /run/sshd   # sshd's privilege separation folder

kinds=(outdated current failing none outdated unreachable mixed current two outdated)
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
  address=127.0.0.$((10 + i))
  host="$fleet/$name"
  mkdir -p "$host/board"
  cp -a "$fleet/package" "$host/root"
  case "$kind" in
    outdated|failing) versions=("$old") ;;
    current) versions=("$new") ;;
    two) versions=("$old" "$old") ;;
    mixed) versions=("$new" "$old") ;;
    none|unreachable) versions=() ;;
  esac
  entries=()
  for c in "${!versions[@]}"; do
    flash "${versions[c]}" "$host/board/host$c.bin"
    entries+=("$(controller "$c" "host$c.bin" "$([ "$kind" = failing ] && echo "$stuck")")")
  done
  (IFS=,; echo "{ \"controllers\": [ ${entries[*]} ] }") >"$host/board/board.json"
  echo "$name ansible_host=$address vlm318_tool=$host/root/opt/VLM318FWUpdate/VLM318FWUpdate vlm318_emulate=$host/board/board.json" \
    >>"$inventory"
  [ "$kind" = unreachable ] && continue
  ssh-keygen -q -t ed25519 -N '' -C "$name" -f "$host/host_key"
  echo "[$address]:2222 $(cut -d' ' -f1,2 "$host/host_key.pub")" >>"$fleet/known_hosts"
  cat >"$host/sshd_config" <<CONF
ListenAddress $address:2222
HostKey $host/host_key
PidFile $host/sshd.pid
AuthorizedKeysFile $fleet/client_key.pub
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
LogLevel ERROR
MaxStartups 100
SetEnv VLM318_EMULATE=$fleet/trap/board.json
Subsystem sftp internal-sftp
CONF
  # In the foreground of its own background job: its id is known at once,
  # whereas a daemon writes its pid file some time after its parent ended.
  /usr/sbin/sshd -D -f "$host/sshd_config" -E "$host/sshd.log" </dev/null &
  sshd_pids+=("$!")
  sshd_hosts+=("$host")
done
# Each sshd writes its pid file once it listens. The minute only keeps a
# broken sshd from hanging the check; a slow start on a busy machine is fine.
for i in "${!sshd_pids[@]}"; do
  for ((tries = 0; tries < 600; tries++)); do
    [ -s "${sshd_hosts[i]}/sshd.pid" ] && break
    kill -0 "${sshd_pids[i]}" 2>/dev/null || fail "sshd of ${sshd_hosts[i]} ended: $(tail -n 3 "${sshd_hosts[i]}/sshd.log")"
    sleep 0.1
  done
  [ -s "${sshd_hosts[i]}/sshd.pid" ] || fail "sshd of ${sshd_hosts[i]} did not start listening"
done
cat >>"$inventory" <<INI

[fleet:vars]
ansible_connection=ssh
ansible_port=2222
ansible_user=root
ansible_ssh_private_key_file=$fleet/client_key
ansible_ssh_common_args=-o UserKnownHostsFile=$fleet/known_hosts -o StrictHostKeyChecking=yes -o ConnectTimeout=5
ansible_python_interpreter=/usr/bin/python3
vlm318_become=false
vlm318_install=false
vlm318_require_emulation=true
vlm318_time_scale=$time_scale
INI

run_playbook() {
  local status=0
  rm -f "$fleet/summary.txt" "$fleet/results.json"
  env -u DISPLAY -u WAYLAND_DISPLAY -u VLM318_EMULATE ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0 \
      ANSIBLE_STDOUT_CALLBACK=default ANSIBLE_PIPELINING=1 ANSIBLE_SSH_CONTROL_PATH_DIR="$fleet/cp" \
      /usr/bin/time -f "%U %S %e" -o "$fleet/time" \
    ansible-playbook -f "$forks" -i "$inventory" "$playbook/update.yml" \
      -e vlm318_image="$fleet/image/fw-0B.bin" -e vlm318_mkimage="$mkimage" \
      -e vlm318_summary="$fleet/summary.txt" -e vlm318_results="$fleet/results.json" "$@" >"$fleet/ansible.log" 2>&1 || status=$?
  read -r user sys wall < <(tail -1 "$fleet/time")
  echo "   wall time: $wall s, cpu: $(echo "$user + $sys" | bc) s ($(echo "scale=2; ($user + $sys) / $hosts" | bc) s per host; $hosts hosts, forks $forks)"
  if [ -n "$(ls -A "$fleet/trap" | grep -v '^board.json$')" ]; then
    fail "the tool ran without the host's VLM318_EMULATE"
  fi
  [ -f "$fleet/summary.txt" ] || { cat "$fleet/ansible.log"; fail "no summary written"; }
  cat "$fleet/summary.txt"
  return "$status"
}

row() { grep -E "^$1 " "$fleet/summary.txt" || fail "the summary has no row for $1"; }
# The expected row of a host, as a pattern: result, changed, exit, versions, reason.
expect_row() {
  local name=$1 kind=$2 pass=$3 pattern
  case "$kind" in
    outdated|two|mixed)
      case "$pass" in
        preview) pattern="would_update +would +0 +0000:03:00\.0=" ;;
        update) pattern="updated +yes +0 +0000:03:00\.0=$new\(updated\)|updated +yes +0 +0000:03:00\.0=$new\(already_current\)" ;;
        rerun) pattern="current +no +0 +0000:03:00\.0=$new" ;;
      esac ;;
    current) pattern="current +no +0 +0000:03:00\.0=$new" ;;
    failing)
      if [ "$pass" = preview ]; then pattern="would_update +would +0 +0000:03:00\.0=$old"
      else pattern="failed +no +1 +0000:03:00\.0=[^ ]+\(failed\)"; fi ;;
    none) pattern="no_controller +no +[0-9]+ +- " ;;
    unreachable) pattern="unreachable +no +- +- " ;;
  esac
  row "$name" | grep -Eq "^$name +($pattern)" || fail "$name ($kind, $pass): $(row "$name")"
}
check_rows() { for i in "${!names[@]}"; do expect_row "${names[i]}" "${kinds[i % ${#kinds[@]}]}" "$1"; done; }
hosts_of() { for i in "${!names[@]}"; do [[ " $* " == *" ${kinds[i % ${#kinds[@]}]} "* ]] && echo "${names[i]}"; done; true; }
flash_sums() { (cd "$fleet" && sha256sum ./*/board/host*.bin 2>/dev/null) >"$fleet/flash.$1" || true; }
images_on_hosts() { (cd "$fleet" && ls ./*/root/opt/VLM318FWUpdate/*.bin 2>/dev/null | cut -d/ -f2 | sort | xargs) || true; }
recap_changed() { sed -n "s/^$1 *: .*changed=\([0-9]*\).*/\1/p" "$fleet/ansible.log"; }

failed_hosts=$(hosts_of failing none unreachable | paste -sd, | sed 's/,/, /g')
to_update=$(hosts_of outdated two mixed failing | sort | xargs)

step "fleet over SSH, $hosts hosts: a preview (--check) reads the versions, copies nothing, touches no flash"
flash_sums before
run_playbook --check && status=0 || status=$?
[ "$status" -eq 2 ] || { cat "$fleet/ansible.log"; fail "the preview ended with $status, not 2 (hosts without a controller or unreachable)"; }
flash_sums after-preview
cmp -s "$fleet/flash.before" "$fleet/flash.after-preview" || fail "the preview changed a flash"
[ -z "$(images_on_hosts)" ] || fail "the preview copied the image to $(images_on_hosts)"
check_rows preview
grep -q "Preview (--check)" "$fleet/summary.txt" || fail "the preview's summary does not say it is one"

step "fleet over SSH, $hosts hosts: the update copies the image only where an update is needed"
run_playbook && status=0 || status=$?
[ "$status" -eq 2 ] || { cat "$fleet/ansible.log"; fail "the update ended with $status, not 2 (some hosts fail)"; }
check_rows update
[ "$(images_on_hosts)" = "$to_update" ] || fail "the image went to '$(images_on_hosts)', not to '$to_update'"
grep -q "^Failed hosts: $failed_hosts$" "$fleet/summary.txt" || fail "the summary does not list the failed hosts ($failed_hosts)"
python3 - "$fleet/results.json" "$(hosts_of failing | head -1)" <<'PY' || fail "the failing host's result has no record with its reason"
import json, sys
result = json.load(open(sys.argv[1]))[sys.argv[2]]
sys.exit(not (result["record"]["exit_code"] == 1 and result["record"]["reason"] == result["msg"]
              and result["controllers"][0]["outcome"] == "failed"))
PY
flash_sums after-update

step "fleet over SSH, $hosts hosts: a rerun changes nothing and copies nothing"
images_before=$(stat -c '%n %i %Y' "$fleet"/*/root/opt/VLM318FWUpdate/*.bin)
run_playbook && status=0 || status=$?
[ "$status" -eq 2 ] || { cat "$fleet/ansible.log"; fail "the rerun ended with $status, not 2"; }
check_rows rerun
for name in $(hosts_of outdated current two mixed none); do
  [ "$(recap_changed "$name")" = 0 ] || fail "$name: the rerun reports changed=$(recap_changed "$name")"
done
[ "$(stat -c '%n %i %Y' "$fleet"/*/root/opt/VLM318FWUpdate/*.bin)" = "$images_before" ] || fail "the rerun copied an image"
diff <(grep -v failing "$fleet/flash.after-update") <(flash_sums rerun && grep -v failing "$fleet/flash.rerun") >/dev/null \
  || fail "the rerun changed a flash that was current"

echo "fleet checks passed ($hosts hosts over SSH)"
