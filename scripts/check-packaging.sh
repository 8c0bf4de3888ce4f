#!/usr/bin/env bash
# Checks what ships: the release archive runs from an empty folder with only
# the runtime packages, the man pages lint clean, the desktop launcher and its
# polkit action validate, and the fleet playbook updates emulated boards and
# writes a correct summary. The tool only ever runs on emulated boards here.
#
#   scripts/check-packaging.sh [build folder, default build]
#
# As root it also builds a clean Debian root with mmdebstrap that holds only
# the runtime packages, and runs the unpacked archive there (about 1.5 minutes
# and 420 MB in /tmp; VLM_CLEAN_ROOT=skip leaves it out).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$(realpath -m "${1:-build}")

step() { echo "-- $*"; }
fail() { echo "check-packaging: FAILED: $*" >&2; exit 1; }

install_checkers() {
  local wanted=(mandoc desktop-file-utils libxml2-utils ansible-core openssh-client binutils mmdebstrap)
  local missing=() p
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ "${#missing[@]}" -eq 0 ] && return
  local sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

work=$(mktemp -d /tmp/vlm-packaging.XXXXXX)
chmod 755 "$work"   # apt-get download writes as its own user
clean_root="$work/clean-root"
cleanup() {
  # The clean machine's /proc is a mount: it goes before anything is deleted.
  if mountpoint -q "$clean_root/proc" 2>/dev/null; then umount "$clean_root/proc"; fi
  [ -n "${VLM_KEEP_WORK:-}" ] || rm -rf --one-file-system "$work"
}
trap cleanup EXIT

install_checkers

# ---------------------------------------------------------------- man pages
step "man pages: mandoc -T lint"
mandoc -T lint -W warning docs/man/VLM318FWUpdate.1 docs/man/vlm318-mkimage.1

# ------------------------------------------------- desktop launcher, polkit
desktop=packaging/com.velmont.VLM318FWUpdate.desktop
policy=packaging/com.velmont.vlm318fwupdate.policy
step "desktop launcher: desktop-file-validate"
desktop-file-validate "$desktop"

step "polkit action: xmllint against polkit's DTD"
# The DTD comes from polkitd's package, unpacked only: no daemon is installed.
(cd "$work" && apt-get download polkitd 2>&1 | grep -v "unsandboxed as root" >&2; cd "$work" && dpkg-deb -x polkitd_*.deb polkitd)
xmllint --noout --dtdvalid "$work/polkitd/usr/share/polkit-1/policyconfig-1.dtd" "$policy"

step "launcher and action name the same program, and the action keeps the display"
exec_line=$(sed -n 's/^Exec=//p' "$desktop")
exec_path=$(xmllint --xpath 'string(//annotate[@key="org.freedesktop.policykit.exec.path"])' "$policy")
allow_gui=$(xmllint --xpath 'string(//annotate[@key="org.freedesktop.policykit.exec.allow_gui"])' "$policy")
[ "$exec_line" = "pkexec $exec_path" ] || fail "Exec '$exec_line' does not start the action's program '$exec_path' through pkexec"
[ "$(sed -n 's/^TryExec=//p' "$desktop")" = "$exec_path" ] || fail "TryExec is not $exec_path"
[ "$allow_gui" = "true" ] || fail "exec.allow_gui is not true: pkexec would drop DISPLAY and XAUTHORITY"
for setting in allow_any allow_inactive allow_active; do
  value=$(xmllint --xpath "string(//defaults/$setting)" "$policy")
  case "$value" in auth_admin|auth_admin_keep) ;; *) fail "$setting is '$value': running the tool must need an administrator" ;; esac
done

# ----------------------------------------------------------- release archive
step "release archive: cmake --build $build --target package"
cmake --build "$build" --target package >/dev/null
version=$(sed -n 's/^project(VLM318FWUpdate VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
archive="$build/VLM318FWUpdate-$version-Linux-$(uname -m).tar.gz"
[ -f "$archive" ] || fail "no archive $archive"
echo "   $(basename "$archive"): $(stat -c %s "$archive") bytes"

unpacked="$work/empty"
mkdir "$unpacked"
tar -xzf "$archive" -C "$unpacked"
top="$unpacked/$(basename "$archive" .tar.gz)"
tool="$top/VLM318FWUpdate"
mkimage="$top/bin/vlm318-mkimage"
for f in VLM318FWUpdate/VLM318FWUpdate VLM318FWUpdate/License_Agreement.rtf VLM318FWUpdate/README.txt \
         bin/vlm318-mkimage share/man/man1/VLM318FWUpdate.1 share/man/man1/vlm318-mkimage.1 \
         "share/applications/$(basename "$desktop")" "share/polkit-1/actions/$(basename "$policy")"; do
  [ -e "$top/$f" ] || fail "the archive lacks $f"
done

step "the packed programs depend only on the runtime packages the README lists"
runtime=$(sed -n 's/^ *sudo apt-get install //p' packaging/README.txt)
[ -n "$runtime" ] || fail "packaging/README.txt has no 'sudo apt-get install' line"
echo "   runtime packages: $runtime"
grep -qxF "sudo apt-get install $runtime" README.md || fail "README.md does not list the same runtime packages as packaging/README.txt"
# shellcheck disable=SC2086
closure=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
            --no-replaces --no-enhances --no-pre-depends $runtime | grep -v '^ ' | sed 's/:.*//' | sort -u)
closure+=$'\n'$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
            --no-replaces --no-enhances $runtime | sed -n 's/^ *PreDepends: //p' | sed 's/:.*//' | sort -u)
for program in "$tool/VLM318FWUpdate" "$mkimage"; do
  if readelf -d "$program" | grep -Eq '\((RPATH|RUNPATH)\)'; then
    fail "$program carries a library search path"
  fi
  libs=$(env -u LD_LIBRARY_PATH ldd "$program")
  if grep -q "not found" <<<"$libs"; then fail "$program: $(grep 'not found' <<<"$libs")"; fi
  for lib in $(awk '/=>/ { print $3 } !/=>/ && $1 ~ /^\// { print $1 }' <<<"$libs"); do
    case "$(realpath "$lib")" in "$root"/*|"$build"/*) fail "$program loads $lib from the source or build tree" ;; esac
    owner=$(dpkg -S "$(realpath "$lib")" 2>/dev/null || dpkg -S "$lib" 2>/dev/null || true)
    owner=${owner%%:*}
    [ -n "$owner" ] || fail "$program: $lib belongs to no package"
    grep -qx "$owner" <<<"$closure" || fail "$program: $lib comes from $owner, which the runtime packages do not bring"
  done
done

# A clean environment: no library path, no display, nothing of the build.
run_packed() {
  env -i PATH=/usr/bin:/bin HOME="$work" VLM318_UI=console VLM318_TIME_SCALE=0 \
      VLM318_EMULATE="$work/board/board.json" "$@"
}

step "an emulated board and an image from the packed vlm318-mkimage"
mkdir "$work/board"
run_packed "$mkimage" --version 120605_00_0B_00 --code-size 8192 -o "$tool/fw.bin" >/dev/null
run_packed "$mkimage" --version 120605_00_0A_00 --header-length 200 --entry 2:B1B2B3B4B5B6 \
    --code-size 8192 -o "$work/board/host0.bin" >/dev/null
cat > "$work/board/board.json" <<'JSON'
{ "controllers": [ { "bus": 3, "device": 0, "function": 0, "device_id": "3182",
                     "flash": { "jedec": "EF3013", "file": "host0.bin" } } ] }
JSON
step "the unpacked tool shows its usage text: VLM318FWUpdate /?"
set +e
usage=$(cd "$tool" && run_packed ./VLM318FWUpdate '/?')
status=$?
set -e
[ "$status" -eq 246 ] || fail "/? ended with $status, not 246"
grep -q "Usage: VLM318FWUpdate" <<<"$usage" || fail "/? printed no usage text: $usage"

step "the unpacked tool updates the emulated board"
(cd "$tool" && run_packed ./VLM318FWUpdate /S /O) || fail "the version text could not be written before the update"
grep -q "^0:120605_00_0A_00" "$tool/VLM318xVersion.txt" || fail "before the update: $(cat "$tool/VLM318xVersion.txt")"
set +e
(cd "$tool" && run_packed ./VLM318FWUpdate /S /R)
status=$?
set -e
[ "$status" -eq 0 ] || fail "the update ended with $status"
(cd "$tool" && run_packed ./VLM318FWUpdate /S /O) || fail "the version text could not be written after the update"
grep -q "^0:120605_00_0B_00" "$tool/VLM318xVersion.txt" || fail "after the update: $(cat "$tool/VLM318xVersion.txt")"
rm -f "$tool/fw.bin" "$tool/VLM318xVersion.txt"

step "a clean machine: only the runtime packages, the unpacked archive, an emulated board"
if [ "${VLM_CLEAN_ROOT:-}" = skip ]; then
  echo "   left out (VLM_CLEAN_ROOT=skip)"
elif [ "$(id -u)" -ne 0 ]; then
  echo "   left out: building and entering a clean root needs root"
else
  # shellcheck disable=SC2086
  mmdebstrap --quiet --variant=essential --include="${runtime// /,}" bookworm "$clean_root" >/dev/null
  mount -t proc proc "$clean_root/proc"   # the tool finds its folder through /proc/self/exe
  mkdir -p "$clean_root/srv/empty" "$clean_root/srv/board"
  tar -xzf "$archive" -C "$clean_root/srv/empty"
  inside="/srv/empty/$(basename "$archive" .tar.gz)"
  in_clean_root() {
    chroot "$clean_root" env -i PATH=/usr/bin:/bin HOME=/srv VLM318_UI=console VLM318_TIME_SCALE=0 \
        VLM318_EMULATE=/srv/board/board.json sh -c "cd $inside/VLM318FWUpdate && $1"
  }
  for lib in /usr/lib/x86_64-linux-gnu/qt6/plugins/platforms/libqxcb.so; do
    missing=$(chroot "$clean_root" ldd "$lib" | grep "not found" || true)
    [ -z "$missing" ] || fail "the window's platform plugin lacks libraries on a clean machine: $missing"
  done
  in_clean_root "../bin/vlm318-mkimage --version 120605_00_0B_00 -o fw.bin" >/dev/null
  in_clean_root "../bin/vlm318-mkimage --version 120605_00_0A_00 -o /srv/board/host0.bin" >/dev/null
  cp "$work/board/board.json" "$clean_root/srv/board/board.json"
  set +e
  in_clean_root "./VLM318FWUpdate /?" >"$work/clean-usage.txt"
  status=$?
  set -e
  [ "$status" -eq 246 ] || fail "clean machine: /? ended with $status, not 246"
  grep -q "Usage: VLM318FWUpdate" "$work/clean-usage.txt" || fail "clean machine: no usage text"
  in_clean_root "./VLM318FWUpdate /S /R" || fail "clean machine: the update ended with $?"
  in_clean_root "./VLM318FWUpdate /S /O" || fail "clean machine: /O ended with $?"
  grep -q "^0:120605_00_0B_00" "$clean_root$inside/VLM318FWUpdate/VLM318xVersion.txt" \
    || fail "clean machine, after the update: $(cat "$clean_root$inside/VLM318FWUpdate/VLM318xVersion.txt")"
  umount "$clean_root/proc"
  rm -rf --one-file-system "$clean_root"
fi

# ------------------------------------------------------------ fleet playbook
step "fleet playbook: two emulated hosts on localhost, one of them failing, and one unreachable host"
fleet="$work/fleet"
mkdir -p "$fleet/a" "$fleet/b" "$fleet/image"
run_packed "$mkimage" --version 120605_00_0B_00 --code-size 8192 -o "$fleet/image/fw-0B.bin" >/dev/null
for host in a b; do
  run_packed "$mkimage" --version 120605_00_0A_00 --code-size 8192 -o "$fleet/$host/host0.bin" >/dev/null
done
cat > "$fleet/a/board.json" <<'JSON'
{ "controllers": [ { "bus": 3, "device": 0, "function": 0,
                     "flash": { "jedec": "EF3013", "file": "host0.bin" } } ] }
JSON
cat > "$fleet/b/board.json" <<'JSON'
{ "controllers": [ { "bus": 3, "device": 0, "function": 0,
                     "flash": { "jedec": "EF3013", "file": "host0.bin" },
                     "faults": [ { "kind": "stuck_bits", "address": "0x1000", "length": 4, "mask": "FF" } ] } ] }
JSON
# Every host is emulated, and the playbook refuses any host without a board.
cat > "$fleet/inventory.ini" <<INI
[fleet]
fleet-a vlm_emulate=$fleet/a/board.json vlm_remote_dir=$fleet/a/tool
fleet-b vlm_emulate=$fleet/b/board.json vlm_remote_dir=$fleet/b/tool
fleet-off vlm_emulate=$fleet/off/board.json vlm_remote_dir=$fleet/off/tool ansible_connection=ssh ansible_host=127.0.0.1 ansible_port=1

[fleet:vars]
ansible_connection=local
ansible_python_interpreter=/usr/bin/python3
vlm_require_emulation=true
vlm_become=false
INI

# Second guard: the playbook itself must pass each host's board. Should it ever
# leave VLM318_EMULATE out, the tool inherits this one and runs on a trap board
# instead of the machine, and the check below fails.
mkdir -p "$fleet/trap"
echo '{ "controllers": [] }' > "$fleet/trap/board.json"
run_playbook() {
  env -u DISPLAY -u WAYLAND_DISPLAY VLM318_EMULATE="$fleet/trap/board.json" ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0 ANSIBLE_STDOUT_CALLBACK=default \
    ansible-playbook -i "$fleet/inventory.ini" examples/fleet/update.yml \
      -e vlm_tool_folder="$tool" -e vlm_image="$fleet/image/fw-0B.bin" \
      -e vlm_summary="$fleet/summary.txt" -e vlm_results_dir="$fleet/results" "$@" >"$fleet/ansible.log" 2>&1
  local status=$?
  if [ -n "$(ls -A "$fleet/trap" | grep -v '^board.json$')" ]; then
    fail "the playbook started the tool without the host's VLM318_EMULATE"
  fi
  return "$status"
}

row() { grep -E "^$1 " "$fleet/summary.txt" || fail "the summary has no row for $1"; }

set +e
run_playbook
status=$?
set -e
cat "$fleet/summary.txt" 2>/dev/null || { cat "$fleet/ansible.log"; fail "no summary written"; }
[ "$status" -eq 2 ] || { cat "$fleet/ansible.log"; fail "ansible-playbook ended with $status, not 2 (two hosts failed)"; }
row fleet-a | grep -Eq '^fleet-a +ok +0 +0:120605_00_0B_00 ' || fail "fleet-a: $(row fleet-a)"
row fleet-b | grep -Eq '^fleet-b +FAILED +1 +0:[0-9A-F_]+ +[1-9][0-9]* +.*Compare_Section Fail' || fail "fleet-b: $(row fleet-b)"
row fleet-off | grep -Eq '^fleet-off +UNREACHABLE ' || fail "fleet-off: $(row fleet-off)"
grep -q "^Failed hosts: fleet-b, fleet-off$" "$fleet/summary.txt" || fail "the summary does not list the failed hosts"
grep -q "mode update, 3 hosts, 1 ok, 2 failed" "$fleet/summary.txt" || fail "the summary's counts are wrong"
[ -s "$fleet/results/fleet-b/journal.txt" ] || fail "fleet-b's error events were not collected"
[ "$(cat "$fleet/results/fleet-b/exit-code")" = 1 ] || fail "fleet-b's exit code was not kept"
grep -q "^0:120605_00_0B_00" "$fleet/results/fleet-a/VLM318xVersion.txt" || fail "fleet-a's version text was not fetched"

step "fleet playbook: verify mode on the updated host only"
set +e
run_playbook --limit fleet-a -e vlm_mode=verify
status=$?
set -e
cat "$fleet/summary.txt"
[ "$status" -eq 0 ] || { cat "$fleet/ansible.log"; fail "verify of the updated host ended with $status"; }
grep -q "mode verify, 1 hosts, 1 ok, 0 failed" "$fleet/summary.txt" || fail "verify summary: $(head -1 "$fleet/summary.txt")"

step "fleet playbook: a host without an emulated board is refused before the tool runs"
# A stand-in tool folder: should the guard ever fail, only a stub runs.
mkdir -p "$fleet/stub"
printf '#!/bin/sh\ntouch "%s/stub-started"\n' "$fleet" > "$fleet/stub/VLM318FWUpdate"
chmod +x "$fleet/stub/VLM318FWUpdate"
sed -i "s|^fleet-a vlm_emulate=[^ ]*|fleet-a|" "$fleet/inventory.ini"
set +e
run_playbook --limit fleet-a -e vlm_mode=inventory -e vlm_tool_folder="$fleet/stub"
status=$?
set -e
[ "$status" -ne 0 ] || fail "the playbook accepted a host without vlm_emulate"
[ ! -e "$fleet/stub-started" ] || fail "the playbook started the tool on a host without an emulated board"
grep -q "with vlm_require_emulation every host needs vlm_emulate" "$fleet/ansible.log" || fail "no clear refusal: $(tail -5 "$fleet/ansible.log")"

echo "packaging checks passed"
