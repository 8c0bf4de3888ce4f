#!/usr/bin/env bash
# Runs the fleet collection (examples/fleet: update.yml, velmont.vlm318)
# against hosts reached over SSH on this machine: one sshd per host on its own
# loopback address 127.0.0.N with its own host key, each host chrooted into
# its own root and with its own emulated board: current, outdated, two
# controllers, failing, no controller, unreachable, and bare (outdated,
# without the package, which the role installs from the repository with
# apt). The hosts' roots are overlays of one Debian 12 root in which apt-get
# installed vlm318fwupdate from the apt repository (and python3 and
# python3-apt for Ansible); a bare host's package is purged again and its only
# apt source is the repository's folder. Checks the summary row
# by row for a preview (--check) that touches no flash, an update, and a
# rerun that changes nothing and sends each host nothing but one module run.
# The tool only ever runs on emulated boards here: every SSH session starts
# with VLM318_EMULATE naming an empty trap board, and every task names its
# host's own board. Everything runs in a private mount namespace: the hosts'
# mounts end with the check.
#
#   scripts/check-fleet.sh --repo <apt repository> --mkimage <vlm318-mkimage> --playbook <folder of update.yml>
#       [--root-tar <bare Debian 12 root, as mmdebstrap makes it>] [--hosts 10] [--forks 10]
#       [--time-scale 0.01] [--work <folder>] [--measure]
#
# Without --root-tar, mmdebstrap makes the bare root (essential packages and
# apt). Needs root (sshd, mounts), openssh-server, mmdebstrap. Each pass
# prints its wall time, the control node's CPU ("cpu: user+sys" of Ansible,
# its workers and SSH clients, the SSH connection masters included) and what
# the hosts' sshd saw: module runs (SSH commands) and file transfers (SFTP).
# --measure adds a verify pass and prints the machine's load before and
# after; docs/benchmarks.md keeps the figures.
set -euo pipefail

hosts=10 forks=10 time_scale=0.01 work="" repo="" mkimage="" playbook="" root_tar="" measure=""
inside=""
arguments=("$@")
while [ $# -gt 0 ]; do
  case "$1" in
    --repo) repo=$(realpath "$2"); shift 2 ;;
    --mkimage) mkimage=$(realpath "$2"); shift 2 ;;
    --playbook) playbook=$(realpath "$2"); shift 2 ;;
    --root-tar) root_tar=$(realpath "$2"); shift 2 ;;
    --hosts) hosts=$2; shift 2 ;;
    --forks) forks=$2; shift 2 ;;
    --time-scale) time_scale=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --measure) measure=1; shift ;;
    --inside-namespace) inside=1; shift ;;
    *) echo "check-fleet: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -f "$repo/Packages" ] && [ -x "$mkimage" ] && [ -f "$playbook/update.yml" ] \
  || { echo "usage: $0 --repo <apt repository> --mkimage <vlm318-mkimage> --playbook <folder> [--hosts N]" >&2; exit 2; }
[ "$hosts" -le 200 ] || { echo "check-fleet: at most 200 hosts (127.0.0.10 to 127.0.0.209)" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "check-fleet: sshd and the hosts' mounts need root" >&2; exit 2; }
[ -d /mnt ] || { echo "check-fleet: /mnt is missing (the hosts' roots are mounted there, in a private namespace)" >&2; exit 2; }

step() { echo "-- $*"; }
fail() { echo "check-fleet: FAILED: $*" >&2; exit 1; }

# The outer half: a work folder, the check in a private mount namespace,
# then the folder goes (the namespace's mounts went with it).
if [ -z "$inside" ]; then
  remove_work=""
  if [ -z "$work" ]; then
    work=$(mktemp -d /tmp/vlm-fleet.XXXXXX)
    [ -n "${VLM_KEEP_WORK:-}" ] || remove_work=yes
  fi
  status=0
  unshare --mount --propagation private -- "$0" --inside-namespace "${arguments[@]}" --work "$work" || status=$?
  [ -z "$remove_work" ] || rm -rf --one-file-system "$work"
  exit "$status"
fi

sshd_pids=() sshd_hosts=()
stop_sshds() { local pid; for pid in "${sshd_pids[@]}"; do kill "$pid" 2>/dev/null || true; done; }
trap stop_sshds EXIT
fleet=$(realpath -m "$work/fleet")
mkdir -p "$fleet/image"
# The hosts' roots and their writable layers live on a tmpfs of this
# namespace: sshd chroots only into a path whose every folder is root's and
# closed to others (not /tmp), and an overlay's upper layer cannot lie on an
# overlay (a container's root may be one).
roots=/mnt/vlm-fleet-roots
mount -t tmpfs -o mode=0755 vlm318-fleet /mnt
mkdir -m 0755 "$roots" /mnt/layers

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

step "the hosts' root: a bare Debian 12 root, apt-get install vlm318fwupdate from the repository (and python3, python3-apt)"
base="$fleet/base"
if [ -z "$root_tar" ]; then
  root_tar="$fleet/bookworm.tar"
  mmdebstrap --quiet --variant=apt --skip=cleanup/apt/lists bookworm "$root_tar" >/dev/null
fi
mkdir "$base"
tar -xf "$root_tar" -C "$base"
mkdir -p "$base/srv"
cp -r "$repo" "$base/srv/vlm318-repo"
install -D -m 0644 "$repo/vlm318fwupdate.gpg" "$base/etc/apt/keyrings/vlm318fwupdate.gpg"
echo "deb [signed-by=/etc/apt/keyrings/vlm318fwupdate.gpg] file:/srv/vlm318-repo ./" \
  >"$base/etc/apt/sources.list.d/vlm318fwupdate.list"
mount -t proc proc "$base/proc"
chroot "$base" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
    sh -c "apt-get update -q && apt-get install -y -q --no-install-recommends python3 python3-apt vlm318fwupdate" \
    >"$fleet/base-apt.log" 2>&1 \
  || { tail -20 "$fleet/base-apt.log"; fail "apt-get install vlm318fwupdate in the hosts' root"; }
umount "$base/proc"
[ -x "$base/opt/VLM318FWUpdate/VLM318FWUpdate" ] || fail "the hosts' root has no /opt/VLM318FWUpdate/VLM318FWUpdate after apt-get install"
echo "   $(chroot "$base" dpkg-query -W -f='${Package} ${Version}\n' vlm318fwupdate), $(du -sm "$base" | cut -f1) MB"

ssh-keygen -q -t ed25519 -N '' -C vlm-fleet-check -f "$fleet/client_key"
: >"$fleet/known_hosts"
mkdir -p /run/sshd   # sshd's privilege separation folder

kinds=(outdated current failing none outdated unreachable mixed current two bare)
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
  root="$roots/$name"
  mkdir -p "$host" "$root" "/mnt/layers/$name/upper" "/mnt/layers/$name/work"
  mount -t overlay "vlm318-fleet-$name" \
    -o "lowerdir=$base,upperdir=/mnt/layers/$name/upper,workdir=/mnt/layers/$name/work" "$root"
  mount -t proc proc "$root/proc"   # the tool finds its folder through /proc/self/exe
  install_vars=""
  if [ "$kind" = bare ]; then
    chroot "$root" dpkg --purge vlm318fwupdate >/dev/null
    rm "$root/etc/apt/sources.list" "$root/etc/apt/sources.list.d/vlm318fwupdate.list" "$root/etc/apt/keyrings/vlm318fwupdate.gpg"
    install_vars=" vlm318_install=true"
  fi
  mkdir -p "$root/srv/board" "$root/srv/trap"
  echo '{ "controllers": [] }' >"$root/srv/trap/board.json"
  case "$kind" in
    outdated|failing|bare) versions=("$old") ;;
    current) versions=("$new") ;;
    two) versions=("$old" "$old") ;;
    mixed) versions=("$new" "$old") ;;
    none|unreachable) versions=() ;;
  esac
  entries=()
  for c in "${!versions[@]}"; do
    flash "${versions[c]}" "$root/srv/board/host$c.bin"
    entries+=("$(controller "$c" "host$c.bin" "$([ "$kind" = failing ] && echo "$stuck")")")
  done
  (IFS=,; echo "{ \"controllers\": [ ${entries[*]} ] }") >"$root/srv/board/board.json"
  echo "$name ansible_host=$address vlm318_emulate=/srv/board/board.json$install_vars" >>"$inventory"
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
# VERBOSE: each session is logged with its kind, a command or a file transfer.
LogLevel VERBOSE
MaxStartups 100
ChrootDirectory $root
SetEnv VLM318_EMULATE=/srv/trap/board.json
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
vlm318_repository_url=file:/srv/vlm318-repo
vlm318_repository_key=$repo/vlm318fwupdate.gpg
vlm318_require_emulation=true
vlm318_time_scale=$time_scale
INI

ticks=$(getconf CLK_TCK)
reachable=${#sshd_pids[@]}
# What every sshd logged since mark_logs: the sessions of one pass.
mark_logs() { local host; for host in "${sshd_hosts[@]}"; do wc -l <"$host/sshd.log" >"$host/lines"; done; }
new_log_lines() { local host; for host in "${sshd_hosts[@]}"; do tail -n +"$(($(cat "$host/lines") + 1))" "$host/sshd.log"; done; }
# Ends the pass's SSH connection masters (ControlPersist keeps them after
# Ansible ends, outside its process tree) and prints their CPU in seconds.
masters_cpu() {
  local socket pid total=0
  for socket in "$1"/*; do
    [ -S "$socket" ] || continue
    pid=$(ssh -O check -o ControlPath="$socket" fleet-master 2>&1 | sed -n 's/.*pid=\([0-9]*\).*/\1/p')
    if [ -n "$pid" ] && [ -r "/proc/$pid/stat" ]; then
      total=$((total + $(sed 's/.*) //' "/proc/$pid/stat" | awk '{ print $12 + $13 }')))
    fi
    ssh -O exit -o ControlPath="$socket" fleet-master 2>/dev/null || true
  done
  echo "scale=2; $total / $ticks" | bc
}

passes=0
run_playbook() {
  local name=$1 status=0 control masters user sys wall cpu commands transfers
  shift
  passes=$((passes + 1))
  control="$fleet/cp-$passes"
  mkdir -p "$control"
  rm -f "$fleet/summary.txt" "$fleet/results.json"
  mark_logs
  env -u DISPLAY -u WAYLAND_DISPLAY -u VLM318_EMULATE ANSIBLE_CONFIG="$playbook/ansible.cfg" ANSIBLE_NOCOLOR=1 \
      ANSIBLE_STDOUT_CALLBACK=default ANSIBLE_SSH_CONTROL_PATH_DIR="$control" ANSIBLE_LOCAL_TEMP="$fleet/ansible-tmp" \
      /usr/bin/time -f "%U %S %e" -o "$fleet/time" \
    ansible-playbook -f "$forks" -i "$inventory" "$playbook/update.yml" \
      -e vlm318_image="$fleet/image/fw-0B.bin" -e vlm318_mkimage="$mkimage" \
      -e vlm318_summary="$fleet/summary.txt" -e vlm318_results="$fleet/results.json" "$@" >"$fleet/ansible.log" 2>&1 || status=$?
  masters=$(masters_cpu "$control")
  read -r user sys wall < <(tail -1 "$fleet/time")
  cpu=$(echo "$user + $sys + $masters" | bc)
  commands=$(new_log_lines | grep -c "Starting session: command" || true)
  transfers=$(new_log_lines | grep -c "Starting session: subsystem 'sftp'" || true)
  echo "$name $wall $cpu $commands $transfers" >>"$fleet/measurements"
  echo "   wall time: $wall s, cpu: $cpu s ($(echo "scale=2; $cpu / $hosts" | bc) s per host; $hosts hosts, forks $forks;" \
       "ssh masters $masters s), module runs over SSH: $commands ($(echo "scale=2; $commands / $reachable" | bc) per reachable host), file transfers: $transfers"
  if [ -n "$(find "$roots"/*/srv/trap -mindepth 1 ! -name board.json)" ]; then
    fail "the tool ran without the host's VLM318_EMULATE"
  fi
  [ -f "$fleet/summary.txt" ] || { cat "$fleet/ansible.log"; fail "no summary written"; }
  cat "$fleet/summary.txt"
  return "$status"
}
# What the last pass's sshd logs show: SSH commands or SFTP transfers.
last_pass() { tail -1 "$fleet/measurements" | awk -v field="$1" '{ print field == "commands" ? $4 : $5 }'; }

row() { grep -E "^$1 " "$fleet/summary.txt" || fail "the summary has no row for $1"; }
# The expected row of a host, as a pattern: result, changed, exit, versions, reason.
expect_row() {
  local name=$1 kind=$2 pass=$3 pattern
  case "$kind" in
    bare)
      case "$pass" in
        preview) pattern="not_installed +no +- +- " ;;
        update) pattern="updated +yes +0 +0000:03:00\.0=$new\(updated\)" ;;
        rerun) pattern="current +no +0 +0000:03:00\.0=$new" ;;
      esac ;;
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
flash_sums() { (cd "$roots" && sha256sum ./*/srv/board/host*.bin 2>/dev/null) >"$fleet/flash.$1" || true; }
images_on_hosts() { (cd "$roots" && ls ./*/opt/VLM318FWUpdate/*.bin 2>/dev/null | cut -d/ -f2 | sort | xargs) || true; }
recap_changed() { sed -n "s/^$1 *: .*changed=\([0-9]*\).*/\1/p" "$fleet/ansible.log"; }

failed_hosts=$(hosts_of failing none unreachable | paste -sd, | sed 's/,/, /g')
to_update=$(hosts_of outdated two mixed failing bare | sort | xargs)
bare_hosts=$(hosts_of bare | wc -l)

load() { cut -d' ' -f1-3 /proc/loadavg; }
[ -z "$measure" ] || echo "   load average before the passes: $(load)"

step "fleet over SSH, $hosts hosts: a preview (--check) reads the versions, copies nothing, touches no flash"
flash_sums before
run_playbook preview --check && status=0 || status=$?
[ "$status" -eq 2 ] || { cat "$fleet/ansible.log"; fail "the preview ended with $status, not 2 (hosts without a controller or unreachable)"; }
flash_sums after-preview
cmp -s "$fleet/flash.before" "$fleet/flash.after-preview" || fail "the preview changed a flash"
[ -z "$(images_on_hosts)" ] || fail "the preview copied the image to $(images_on_hosts)"
[ "$(last_pass transfers)" = 0 ] || fail "the preview transferred $(last_pass transfers) files"
check_rows preview
grep -q "Preview (--check)" "$fleet/summary.txt" || fail "the preview's summary does not say it is one"

step "fleet over SSH, $hosts hosts: the update copies the image only where an update is needed"
run_playbook update && status=0 || status=$?
[ "$status" -eq 2 ] || { cat "$fleet/ansible.log"; fail "the update ended with $status, not 2 (some hosts fail)"; }
check_rows update
[ "$(images_on_hosts)" = "$to_update" ] || fail "the image went to '$(images_on_hosts)', not to '$to_update'"
# The image to each host that needs it; the repository's key and source to each bare host.
[ "$(last_pass transfers)" = "$(($(wc -w <<<"$to_update") + 2 * bare_hosts))" ] \
  || fail "the update transferred $(last_pass transfers) files, not the image to each of the $(wc -w <<<"$to_update") hosts that needed it and the key and source to each of the $bare_hosts bare ones"
for name in $(hosts_of bare); do
  chroot "$roots/$name" dpkg-query -W -f='${Status} ${Version}\n' vlm318fwupdate | grep -q "^install ok installed " \
    || fail "$name: the role did not install vlm318fwupdate"
done
grep -q "^Failed hosts: $failed_hosts$" "$fleet/summary.txt" || fail "the summary does not list the failed hosts ($failed_hosts)"
python3 - "$fleet/results.json" "$(hosts_of failing | head -1)" <<'PY' || fail "the failing host's result has no record with its reason"
import json, sys
result = json.load(open(sys.argv[1]))[sys.argv[2]]
sys.exit(not (result["record"]["exit_code"] == 1 and result["record"]["reason"] == result["msg"]
              and result["controllers"][0]["outcome"] == "failed"))
PY
flash_sums after-update

step "fleet over SSH, $hosts hosts: a rerun changes nothing and sends each host one module run, nothing else"
images_before=$(stat -c '%n %i %Y' "$roots"/*/opt/VLM318FWUpdate/*.bin)
run_playbook rerun && status=0 || status=$?
[ "$status" -eq 2 ] || { cat "$fleet/ansible.log"; fail "the rerun ended with $status, not 2"; }
check_rows rerun
for name in $(hosts_of outdated current two mixed none bare); do
  [ "$(recap_changed "$name")" = 0 ] || fail "$name: the rerun reports changed=$(recap_changed "$name")"
done
[ "$(stat -c '%n %i %Y' "$roots"/*/opt/VLM318FWUpdate/*.bin)" = "$images_before" ] || fail "the rerun copied an image"
[ "$(last_pass transfers)" = 0 ] || fail "the rerun transferred $(last_pass transfers) files"
[ "$(last_pass commands)" = "$reachable" ] \
  || fail "the rerun ran $(last_pass commands) SSH commands on $reachable reachable hosts, not one module run each"
diff <(grep -v failing "$fleet/flash.after-update") <(flash_sums rerun && grep -v failing "$fleet/flash.rerun") >/dev/null \
  || fail "the rerun changed a flash that was current"

if [ -n "$measure" ]; then
  step "fleet over SSH, $hosts hosts: verify (each flash compared with the image; the image goes to the hosts that lack it)"
  run_playbook verify -e vlm318_mode=verify && status=0 || status=$?
  [ "$status" -eq 2 ] || { cat "$fleet/ansible.log"; fail "the verify pass ended with $status, not 2"; }
  for name in $(hosts_of outdated current two mixed bare); do
    row "$name" | grep -Eq "^$name +ok +no +0 " || fail "$name (verify): $(row "$name")"
  done
  echo "   load average after the passes: $(load)"
  echo "   pass | wall time (s) | control-node CPU (s) | per host (s) | SSH commands | file transfers"
  awk -v hosts="$hosts" '{ printf "   %s | %s | %s | %.2f | %s | %s\n", $1, $2, $3, $3 / hosts, $4, $5 }' "$fleet/measurements"
fi

echo "fleet checks passed ($hosts hosts over SSH)"
