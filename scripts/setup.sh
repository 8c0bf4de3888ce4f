#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the tools need.
# Non-interactive and idempotent. Prints one line per step; apt's own output
# goes to the log file (build/setup.log, or $VLM_SETUP_LOG).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libpci-dev libsystemd-dev nlohmann-json3-dev qt6-base-dev
  # A Wayland session gets a native window; without it Qt falls back to X.
  qt6-wayland
  xvfb xdotool time
  python3-dbusmock dbus-daemon
  # The board served as sysfs for rehearsals of the real platform (scripts/rehearse.sh).
  libfuse3-dev fuse3
)

log=${VLM_SETUP_LOG:-build/setup.log}
mkdir -p "$(dirname "$log")"
: > "$log"

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

# Runs one step with its output in the log; on failure shows the log's end.
step() {
  local title=$1
  shift
  printf '%s ... ' "$title"
  if "$@" >>"$log" 2>&1; then
    echo done
  else
    echo "failed (full log: $log)"
    tail -n 20 "$log" >&2
    exit 1
  fi
}

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "Packages: all ${#packages[@]} installed"
  exit 0
fi
# Refreshed first, as a fresh machine's package lists may be empty or old.
step "Refreshing the package lists" "${sudo_cmd[@]}" apt-get update
step "Installing ${#missing[@]} packages (${missing[*]:0:4}...; log: $log)" \
  env DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y "${missing[@]}"
