#!/usr/bin/env bash
# Sets up the machine, builds the tool and shows it at work on the emulated board.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release
build/VLM318FWUpdate /? || true
