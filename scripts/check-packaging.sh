#!/usr/bin/env bash
# Checks what ships: the Debian packages (the tool, vlm318fwupdate, the
# window, vlm318fwupdate-gui, and the rehearsal, vlm318fwupdate-rehearsal)
# pass lintian, the release archive runs from an
# empty folder with only the runtime packages, the man pages lint clean, the
# desktop launcher and its polkit action validate, the apt repository
# (scripts/make-apt-repo.sh, left in <build>/apt-repo) is signed and
# complete, and the fleet collection (scripts/check-fleet.sh) updates
# emulated hosts reached over SSH. The tool only ever runs on emulated boards
# here.
#
#   scripts/check-packaging.sh [build folder, default build]
#
# As root it also builds a clean Debian 12 root with mmdebstrap (essential
# packages and apt only), installs the tool there from the apt repository
# with apt-get (and measures what it brings: no Qt, no X), runs the installed
# tool from the PATH and the unpacked archive, adds the window and the
# rehearsal (its usage text and its refusal without /dev/fuse; no rehearsal
# runs there), then removes and purges the packages and checks what stays
# (about 600 MB in /tmp; VLM_CLEAN_ROOT=skip leaves it out). The fleet's
# hosts get their root from the same bare Debian root.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$(realpath -m "${1:-build}")

step() { echo "-- $*"; }
fail() { echo "check-packaging: FAILED: $*" >&2; exit 1; }

install_checkers() {
  local wanted=(mandoc desktop-file-utils libxml2-utils ansible openssh-client openssh-server binutils mmdebstrap lintian
                apt-utils gpg bc time)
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
bare_root="$work/bookworm.tar"   # essential packages and apt only, as mmdebstrap makes them
cleanup() {
  # The clean machine's /proc is a mount: it goes before anything is deleted.
  if mountpoint -q "$clean_root/proc" 2>/dev/null; then umount "$clean_root/proc"; fi
  [ -n "${VLM_KEEP_WORK:-}" ] || rm -rf --one-file-system "$work"
}
trap cleanup EXIT

install_checkers

# ---------------------------------------------------------------- man pages
step "man pages: mandoc -T lint"
mandoc -T lint -W warning docs/man/VLM318FWUpdate.8 docs/man/vlm318-mkimage.1 docs/man/vlm318-rehearse.8 \
  docs/man/vlm318-capture.8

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
for f in VLM318FWUpdate/VLM318FWUpdate VLM318FWUpdate/libvlm318-window.so VLM318FWUpdate/License_Agreement.rtf \
         VLM318FWUpdate/README.txt bin/vlm318-mkimage share/man/man8/VLM318FWUpdate.8 share/man/man1/vlm318-mkimage.1 \
         bin/vlm318-capture share/man/man8/vlm318-capture.8 \
         "share/applications/$(basename "$desktop")" "share/polkit-1/actions/$(basename "$policy")"; do
  [ -e "$top/$f" ] || fail "the archive lacks $f"
done

step "the packed programs depend only on the runtime packages the README lists"
# Two lines: what the tool needs, then what the window adds.
runtime_tool=$(sed -n 's/^ *sudo apt-get install //p' packaging/README.txt | sed -n 1p)
runtime_window=$(sed -n 's/^ *sudo apt-get install //p' packaging/README.txt | sed -n 2p)
[ -n "$runtime_tool" ] && [ -n "$runtime_window" ] \
  || fail "packaging/README.txt lacks the two 'sudo apt-get install' lines (the tool, the window)"
runtime="$runtime_tool $runtime_window"
echo "   runtime packages: $runtime_tool; the window: $runtime_window"
for line in "$runtime_tool" "$runtime_window"; do
  grep -qxF "sudo apt-get install $line" README.md || fail "README.md does not list the runtime packages '$line' of packaging/README.txt"
done
# shellcheck disable=SC2086
closure=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
            --no-replaces --no-enhances --no-pre-depends $runtime | grep -v '^ ' | sed 's/:.*//' | sort -u)
closure+=$'\n'$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
            --no-replaces --no-enhances $runtime | sed -n 's/^ *PreDepends: //p' | sed 's/:.*//' | sort -u)
for program in "$tool/VLM318FWUpdate" "$mkimage" "$top/bin/vlm318-capture" "$tool/libvlm318-window.so"; do
  if readelf -d "$program" | grep -Eq '\((RPATH|RUNPATH)\)'; then
    fail "$program carries a library search path"
  fi
  libs=$(env -u LD_LIBRARY_PATH ldd "$program")
  if [ "$program" != "$tool/libvlm318-window.so" ] && grep -Eq 'libQt|libX|libxcb|libGL' <<<"$libs"; then
    fail "$program loads a library of the window: $(grep -E 'libQt|libX|libxcb|libGL' <<<"$libs" | xargs)"
  fi
  if grep -q "not found" <<<"$libs"; then fail "$program: $(grep 'not found' <<<"$libs")"; fi
  for lib in $(awk '/=>/ { print $3 } !/=>/ && $1 ~ /^\// { print $1 }' <<<"$libs"); do
    case "$(realpath "$lib")" in "$root"/*|"$build"/*) fail "$program loads $lib from the source or build tree" ;; esac
    owner=$(dpkg -S "$(realpath "$lib")" 2>/dev/null || dpkg -S "$lib" 2>/dev/null || true)
    owner=${owner%%:*}
    [ -n "$owner" ] || fail "$program: $lib belongs to no package"
    grep -qx "$owner" <<<"$closure" || fail "$program: $lib comes from $owner, which the runtime packages do not bring"
  done
done

# ----------------------------------------------------------- Debian packages
arch=$(dpkg --print-architecture)
deb="$build/vlm318fwupdate_${version}_$arch.deb"
deb_gui="$build/vlm318fwupdate-gui_${version}_$arch.deb"
deb_rehearsal="$build/vlm318fwupdate-rehearsal_${version}_$arch.deb"
# Regular files and links of a package, as absolute paths.
files_of() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./|/|'; }
for package in "$deb" "$deb_gui" "$deb_rehearsal"; do
  [ -f "$package" ] || fail "no package $package (the rehearsal's needs libfuse3-dev when configured)"
  echo "   $(basename "$package"): $(stat -c %s "$package") bytes"
done
deb_files=$(files_of "$deb")
gui_files=$(files_of "$deb_gui")
rehearsal_files=$(files_of "$deb_rehearsal")
step "Debian packages: the tool's files in $(basename "$deb"), the window's in $(basename "$deb_gui")"
for f in /opt/VLM318FWUpdate/VLM318FWUpdate /opt/VLM318FWUpdate/License_Agreement.rtf /opt/VLM318FWUpdate/README.txt \
         /usr/sbin/VLM318FWUpdate /usr/bin/vlm318-mkimage /usr/share/man/man8/VLM318FWUpdate.8.gz \
         /usr/bin/vlm318-capture /usr/share/man/man8/vlm318-capture.8.gz \
         /usr/share/man/man1/vlm318-mkimage.1.gz /usr/share/doc/vlm318fwupdate/copyright \
         /usr/share/doc/vlm318fwupdate/examples/fleet/README.md; do
  grep -qxF "$f" <<<"$deb_files" || fail "$(basename "$deb") lacks $f"
done
for f in /opt/VLM318FWUpdate/libvlm318-window.so "/usr/share/applications/$(basename "$desktop")" \
         "/usr/share/polkit-1/actions/$(basename "$policy")" /usr/share/doc/vlm318fwupdate-gui/copyright; do
  grep -qxF "$f" <<<"$gui_files" || fail "$(basename "$deb_gui") lacks $f"
done
link=$(dpkg-deb -c "$deb" | awk '$6 == "./usr/sbin/VLM318FWUpdate" { print $8 }')
[ "$link" = /opt/VLM318FWUpdate/VLM318FWUpdate ] || fail "/usr/sbin/VLM318FWUpdate leads to '$link'"

step "Debian packages: the board server, the rehearsal runner and every one of its helpers in $(basename "$deb_rehearsal")"
rehearsal_dir=/usr/lib/vlm318fwupdate
for f in $rehearsal_dir/rehearse.sh $rehearsal_dir/vlm318-sysfs-board /usr/sbin/vlm318-rehearse \
         /usr/share/man/man8/vlm318-rehearse.8.gz /usr/share/doc/vlm318fwupdate-rehearsal/copyright \
         /usr/share/doc/vlm318fwupdate-rehearsal/rehearsal.md \
         $(cd scripts && ls rehearsal/* | sed "s|^|$rehearsal_dir/|"); do
  grep -qxF "$f" <<<"$rehearsal_files" || fail "$(basename "$deb_rehearsal") lacks $f"
done
link=$(dpkg-deb -c "$deb_rehearsal" | awk '$6 == "./usr/sbin/vlm318-rehearse" { print $8 }')
[ "$link" = ../lib/vlm318fwupdate/rehearse.sh ] || fail "/usr/sbin/vlm318-rehearse leads to '$link'"
for needed in "vlm318fwupdate (= $version)" python3 python3-dbusmock dbus-daemon dbus-bin mount libfuse3-3; do
  dpkg-deb -f "$deb_rehearsal" Depends | tr ',' '\n' | sed 's/^ *//' | grep -q "^$needed\( \|$\)" \
    || fail "$(basename "$deb_rehearsal") does not depend on $needed"
done
if grep -Ei '\.bin$' <<<"$deb_files$gui_files$rehearsal_files"; then fail "a package carries a firmware image: the image is the administrator's"; fi

step "Debian packages: their computed dependencies are the runtime packages the README lists"
depends_of() { dpkg-deb -f "$1" Depends | tr ',|' '\n\n' | sed 's/^ *//; s/[ (].*//' | sed '/^$/d' | sort -u | xargs; }
sorted() { tr ' ' '\n' <<<"$1" | sort -u | xargs; }
[ "$(depends_of "$deb")" = "$(sorted "$runtime_tool")" ] \
  || fail "$(basename "$deb") depends on '$(depends_of "$deb")', the README lists '$runtime_tool'"
# The window: the tool of the same version and the window's libraries, and
# nothing the README does not list.
gui_depends=$(depends_of "$deb_gui")
[ -z "$(comm -23 <(sorted "vlm318fwupdate $runtime_window" | tr ' ' '\n') <(tr ' ' '\n' <<<"$gui_depends"))" ] \
  && [ -z "$(comm -13 <(sorted "vlm318fwupdate $runtime" | tr ' ' '\n') <(tr ' ' '\n' <<<"$gui_depends"))" ] \
  || fail "$(basename "$deb_gui") depends on '$gui_depends', not on the tool and '$runtime_window' within '$runtime'"
dpkg-deb -f "$deb_gui" Depends | grep -qF "vlm318fwupdate (= $version)" || fail "the window does not need the tool of its own version"

step "Debian packages: lintian reports no error and no warning (overrides: packaging/debian/README)"
for package in "$deb" "$deb_gui" "$deb_rehearsal"; do
  lintian --fail-on error,warning "$package" >"$work/lintian.txt" 2>&1 || { cat "$work/lintian.txt"; fail "lintian $(basename "$package")"; }
  grep -v "running with root privileges" "$work/lintian.txt" || true
done

step "apt repository: scripts/make-apt-repo.sh $build/apt-repo"
repo="$build/apt-repo"
scripts/make-apt-repo.sh "$repo" "$deb" "$deb_gui" "$deb_rehearsal" >/dev/null
for f in InRelease Release Release.gpg Packages Packages.gz vlm318fwupdate.gpg; do
  [ -s "$repo/$f" ] || fail "the repository lacks $f"
done
gpgv --keyring "$repo/vlm318fwupdate.gpg" "$repo/InRelease" 2>/dev/null || fail "InRelease is not signed by the repository's key"
[ "$(grep -c '^Package: ' "$repo/Packages")" = 3 ] || fail "the repository does not list the three packages"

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
step "the window part exports its entry only"
exported=$(nm -D --defined-only "$tool/libvlm318-window.so" | awk '$2 ~ /^[TW]$/ { print $3 }' | xargs)
[ "$exported" = vlm318_window_module ] || fail "libvlm318-window.so exports '$exported'"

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

step "the rehearsal package's runner, unpacked, reads the versions of a served board with its own server and helpers"
if [ "$(id -u)" -ne 0 ] || [ ! -c /dev/fuse ]; then
  echo "   left out: a rehearsal needs root and /dev/fuse"
else
  rehearsal="$work/rehearsal"
  mkdir -p "$rehearsal/tool"
  dpkg-deb -x "$deb_rehearsal" "$rehearsal/unpacked"
  cp "$tool/VLM318FWUpdate" "$rehearsal/tool/"
  cp -r "$work/board" "$rehearsal/board"
  run_packed "$mkimage" --version 120605_00_0B_00 --code-size 8192 -o "$rehearsal/tool/fw.bin" >/dev/null
  # Started through a link, as /usr/sbin/vlm318-rehearse is.
  ln -s "$rehearsal/unpacked$rehearsal_dir/rehearse.sh" "$rehearsal/vlm318-rehearse"
  "$rehearsal/vlm318-rehearse" --quiet --tool "$rehearsal/tool/VLM318FWUpdate" --results "$rehearsal/results" >/dev/null \
      "$rehearsal/board/board.json" /S /O || fail "the unpacked rehearsal ended with $?: $(cat "$rehearsal/results/summary" 2>/dev/null)"
  grep -q "^0:120605_00_0B_00" "$rehearsal/tool/VLM318xVersion.txt" \
    || fail "the unpacked rehearsal read '$(cat "$rehearsal/tool/VLM318xVersion.txt")', not the served board's version"
  [ -z "$(find "$rehearsal/unpacked" -name __pycache__)" ] || fail "the rehearsal left bytecode beside its helpers"
fi

step "a clean Debian 12 machine: apt-get install from the repository, the installed and the unpacked tool on an emulated board, remove, purge"
if [ "${VLM_CLEAN_ROOT:-}" = skip ]; then
  echo "   left out (VLM_CLEAN_ROOT=skip)"
elif [ "$(id -u)" -ne 0 ]; then
  echo "   left out: building and entering a clean root needs root"
else
  # Only essential packages and apt; the runtime packages must come with the package.
  # Made once as a tar: the clean machine here, the fleet's hosts below.
  mmdebstrap --quiet --variant=apt --skip=cleanup/apt/lists bookworm "$bare_root" >/dev/null
  mkdir "$clean_root"
  tar -xf "$bare_root" -C "$clean_root"
  mount -t proc proc "$clean_root/proc"   # the tool finds its folder through /proc/self/exe
  mkdir -p "$clean_root/srv/empty" "$clean_root/srv/board"
  cp -r "$repo" "$clean_root/srv/vlm318-repo"
  # What the fleet guide tells an administrator to do: the key, then the source.
  install -D -m 0644 "$repo/vlm318fwupdate.gpg" "$clean_root/etc/apt/keyrings/vlm318fwupdate.gpg"
  echo "deb [signed-by=/etc/apt/keyrings/vlm318fwupdate.gpg] file:/srv/vlm318-repo ./" \
    >"$clean_root/etc/apt/sources.list.d/vlm318fwupdate.list"
  cp "$work/board/board.json" "$clean_root/srv/board/board.json"
  tar -xzf "$archive" -C "$clean_root/srv/empty"
  unpacked_inside="/srv/empty/$(basename "$archive" .tar.gz)"
  saved_copies=/var/lib/VLM318FWUpdate

  # Runs a shell command in a folder of the clean machine with a bare
  # environment; the tool there only ever sees the emulated board.
  in_clean_root() {
    chroot "$clean_root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/srv VLM318_UI=console VLM318_TIME_SCALE=0 \
        VLM318_EMULATE=/srv/board/board.json DEBIAN_FRONTEND=noninteractive sh -c "cd $1 && $2"
  }
  apt_in_clean_root() {
    in_clean_root / "apt-get -y -q --no-install-recommends $*" >>"$work/clean-apt.log" 2>&1 \
      || { tail -20 "$work/clean-apt.log"; fail "clean machine: apt-get $* failed"; }
  }
  # Every path of the clean machine, but those apt, dpkg and this check keep for themselves.
  snapshot() {
    chroot "$clean_root" find / -xdev \( -path /proc -o -path /srv -o -path /tmp -o -path /run -o -path /var/log \
        -o -path /var/cache -o -path /var/lib/dpkg -o -path /var/lib/apt -o -path /etc/ld.so.cache \) -prune -o -print \
      | sort >"$work/$1.paths"
  }
  # Paths in the first snapshot but not in the second.
  only_in() { comm -23 "$work/$1.paths" "$work/$2.paths"; }

  # The installed packages, one "name size-in-KiB" line each.
  installed_packages() {
    chroot "$clean_root" dpkg-query -W -f='${db:Status-Abbrev} ${Package} ${Installed-Size}\n' \
      | awk '$1 == "ii" { print $2, $3 }' | sort
  }

  # The updates run from a folder: the image from the vlm318-mkimage given,
  # the board at its old version, /? and an update from that folder.
  update_in_clean_root() {
    local folder=$1 mkimage=$2 status
    in_clean_root "$folder" "$mkimage --version 120605_00_0B_00 -o fw.bin" >/dev/null
    in_clean_root "$folder" "$mkimage --version 120605_00_0A_00 -o /srv/board/host0.bin" >/dev/null
    set +e
    in_clean_root "$folder" "./VLM318FWUpdate /?" >"$work/clean-usage.txt"
    status=$?
    set -e
    [ "$status" -eq 246 ] || fail "clean machine, $folder: /? ended with $status, not 246"
    grep -q "Usage: VLM318FWUpdate" "$work/clean-usage.txt" || fail "clean machine, $folder: no usage text"
    in_clean_root "$folder" "./VLM318FWUpdate /S /R" || fail "clean machine, $folder: the update ended with $?"
    in_clean_root "$folder" "./VLM318FWUpdate /S /O" || fail "clean machine, $folder: /O ended with $?"
    grep -q "^0:120605_00_0B_00" "$clean_root$folder/VLM318xVersion.txt" \
      || fail "clean machine, $folder, after the update: $(cat "$clean_root$folder/VLM318xVersion.txt")"
  }

  step "clean machine: apt-get update && apt-get install vlm318fwupdate from the signed repository (file:)"
  snapshot pristine
  installed_packages >"$work/packages.pristine"
  apt_in_clean_root update
  apt_in_clean_root install vlm318fwupdate
  installed_packages >"$work/packages.tool"
  brought=$(comm -13 "$work/packages.pristine" "$work/packages.tool")
  count=$(wc -l <<<"$brought")
  kib=$(awk '{ sum += $2 } END { print sum }' <<<"$brought")
  echo "   vlm318fwupdate brings $count packages, $((kib / 1024)) MiB installed: $(awk '{ print $1 }' <<<"$brought" | xargs)"
  [ "$count" -le 15 ] || fail "the tool alone brings $count packages (at most 15)"
  [ "$kib" -le $((15 * 1024)) ] || fail "the tool alone takes $kib KiB installed (at most 15 MiB)"
  if grep -Eq '^(libqt|libx11|libxcb|libgl|fontconfig)' <<<"$brought"; then
    fail "the tool alone brings a desktop library: $(grep -E '^(libqt|libx11|libxcb|libgl|fontconfig)' <<<"$brought" | xargs)"
  fi
  for lib in /opt/VLM318FWUpdate/VLM318FWUpdate /usr/bin/vlm318-mkimage /usr/bin/vlm318-capture; do
    missing=$(chroot "$clean_root" ldd "$lib" | grep "not found" || true)
    [ -z "$missing" ] || fail "clean machine: $lib lacks libraries after the install: $missing"
  done

  step "clean machine: the installed tool, /opt/VLM318FWUpdate, with vlm318-mkimage from the PATH"
  update_in_clean_root /opt/VLM318FWUpdate vlm318-mkimage
  step "clean machine: VLM318FWUpdate from the PATH (/usr/sbin) takes the image of its tool folder; with a display named and no window, one line"
  in_clean_root /srv "vlm318-mkimage --version 120605_00_0A_00 -o /srv/board/host0.bin" >/dev/null
  in_clean_root /srv "DISPLAY=:0 VLM318_UI= VLM318FWUpdate /S /R" 2>"$work/clean-err.txt" || fail "clean machine: VLM318FWUpdate from the PATH ended with $?"
  [ "$(cat "$work/clean-err.txt")" = "VLM318FWUpdate: no window: libvlm318-window.so is not installed beside the program; using the console" ] \
    || fail "clean machine: without the window: $(cat "$work/clean-err.txt")"
  in_clean_root /srv "VLM318FWUpdate /S /O"
  grep -q "^0:120605_00_0B_00" "$clean_root/opt/VLM318FWUpdate/VLM318xVersion.txt" \
    || fail "clean machine, from the PATH: $(cat "$clean_root/opt/VLM318FWUpdate/VLM318xVersion.txt")"
  [ ! -e "$clean_root/srv/VLM318xVersion.txt" ] || fail "clean machine: the tool from the PATH wrote into the working folder"

  step "clean machine: apt-get install vlm318fwupdate-gui adds the window and what it needs"
  apt_in_clean_root install vlm318fwupdate-gui
  installed_packages >"$work/packages.gui"
  echo "   vlm318fwupdate-gui brings $(comm -13 "$work/packages.tool" "$work/packages.gui" | wc -l) more packages"
  for lib in /opt/VLM318FWUpdate/libvlm318-window.so /usr/lib/x86_64-linux-gnu/qt6/plugins/platforms/libqxcb.so; do
    [ -e "$clean_root$lib" ] || fail "clean machine: no $lib after the install"
    missing=$(chroot "$clean_root" ldd "$lib" | grep "not found" || true)
    [ -z "$missing" ] || fail "clean machine: $lib lacks libraries after the install: $missing"
  done
  step "clean machine: apt-get install vlm318fwupdate-rehearsal: its usage text, its refusal without /dev/fuse, what it needs"
  apt_in_clean_root install vlm318fwupdate-rehearsal
  installed_packages >"$work/packages.rehearsal"
  echo "   vlm318fwupdate-rehearsal brings $(comm -13 "$work/packages.gui" "$work/packages.rehearsal" | wc -l) more packages"
  in_clean_root /srv "vlm318-rehearse --help" >"$work/rehearse-help.txt" || fail "clean machine: vlm318-rehearse --help ended with $?"
  grep -q "^usage: .*SCENARIO" "$work/rehearse-help.txt" || fail "clean machine: vlm318-rehearse --help printed no usage text"
  # The clean machine has no /dev/fuse: the runner stops before it mounts or starts anything.
  set +e
  in_clean_root /srv "vlm318-rehearse /srv/board/board.json /S" >/dev/null 2>"$work/rehearse-err.txt"
  status=$?
  set -e
  [ "$status" -eq 2 ] && [ "$(wc -l <"$work/rehearse-err.txt")" -eq 1 ] && grep -q "/dev/fuse is missing" "$work/rehearse-err.txt" \
    || fail "clean machine: vlm318-rehearse without /dev/fuse ended with $status: $(cat "$work/rehearse-err.txt")"
  in_clean_root / "python3 -c 'import dbusmock' && command -v dbus-daemon dbus-send mount umount unshare setpriv flock awk" >/dev/null \
    || fail "clean machine: the rehearsal lacks a program or module it runs"
  missing=$(chroot "$clean_root" ldd /usr/lib/vlm318fwupdate/vlm318-sysfs-board | grep "not found" || true)
  [ -z "$missing" ] || fail "clean machine: the board server lacks libraries after the install: $missing"

  step "clean machine: the unpacked archive"
  update_in_clean_root "$unpacked_inside/VLM318FWUpdate" ../bin/vlm318-mkimage

  step "clean machine: apt-get remove leaves no file of the packages, and the administrator's files"
  apt_in_clean_root remove vlm318fwupdate-rehearsal vlm318fwupdate-gui vlm318fwupdate
  for f in $deb_files $gui_files $rehearsal_files; do
    if [ -e "$clean_root$f" ] || [ -L "$clean_root$f" ]; then fail "apt-get remove left $f"; fi
  done
  for f in fw.bin VLM318xVersion.txt; do
    [ -f "$clean_root/opt/VLM318FWUpdate/$f" ] || fail "apt-get remove took the administrator's /opt/VLM318FWUpdate/$f"
  done
  # Files the package's scripts made outside its list carry its name; the
  # runtime packages that stay installed leave files of their own.
  snapshot removed
  left=$(only_in removed pristine | grep -i vlm318 \
           | grep -vxF -e /opt/VLM318FWUpdate -e /opt/VLM318FWUpdate/fw.bin -e /opt/VLM318FWUpdate/VLM318xVersion.txt || true)
  [ -z "$left" ] || fail "apt-get remove left files the package made outside its list: $left"

  step "clean machine: install, purge: nothing outside the package's list, the empty $saved_copies goes"
  snapshot before
  apt_in_clean_root install vlm318fwupdate vlm318fwupdate-gui vlm318fwupdate-rehearsal
  listed=$(chroot "$clean_root" dpkg -L vlm318fwupdate vlm318fwupdate-gui vlm318fwupdate-rehearsal)
  mkdir -m 0700 "$clean_root$saved_copies"   # as a run of the tool makes it
  snapshot installed
  unlisted=$(only_in installed before | grep -vxF -e "$saved_copies" -f <(printf '%s\n' "$listed") || true)
  [ -z "$unlisted" ] || fail "the install made files outside the package's list: $unlisted"
  apt_in_clean_root purge vlm318fwupdate-rehearsal vlm318fwupdate-gui vlm318fwupdate
  snapshot purged
  [ -z "$(only_in purged before)" ] || fail "apt-get purge left $(only_in purged before | xargs)"
  [ -z "$(only_in before purged)" ] || fail "apt-get purge removed $(only_in before purged | xargs)"

  step "clean machine: purge keeps a saved board copy of an update in progress"
  apt_in_clean_root install vlm318fwupdate
  mkdir -m 0700 "$clean_root$saved_copies"
  copy="$clean_root$saved_copies/board-image-0000-03-00.0.bin"
  head -c 4096 /dev/urandom >"$copy"
  copy_sum=$(sha256sum <"$copy")
  apt_in_clean_root purge vlm318fwupdate
  [ -f "$copy" ] && [ "$(sha256sum <"$copy")" = "$copy_sum" ] || fail "apt-get purge removed or changed a saved board copy"
  snapshot purged-with-copy
  [ "$(only_in purged-with-copy before | xargs)" = "$saved_copies ${copy#"$clean_root"}" ] \
    || fail "apt-get purge with a saved copy left $(only_in purged-with-copy before | xargs)"

  umount "$clean_root/proc"
  rm -rf --one-file-system "$clean_root"
fi

# ---------------------------------------------------------- fleet over SSH
# The archive's own copy of the collection, the hosts' tool from the repository.
fleet_example="$top/share/doc/vlm318fwupdate/examples/fleet"
[ -f "$fleet_example/update.yml" ] || fail "the archive lacks the fleet example"
if [ "$(id -u)" -eq 0 ]; then
  root_tar=()
  [ -f "$bare_root" ] && root_tar=(--root-tar "$bare_root")
  scripts/check-fleet.sh --repo "$repo" --mkimage "$mkimage" --playbook "$fleet_example" --work "$work" --hosts 10 "${root_tar[@]}"
else
  echo "-- fleet over SSH: left out: one sshd per host needs root"
fi

echo "packaging checks passed"
