#!/usr/bin/env bash
# Upgrade window: longest event-loop stall during complete install attempts
# (offscreen, fake sudo/dpkg). See bench/README.md, "Updater window".
set -euo pipefail
build=${1:-build/release}
"$build/bench/updater_window" "${ATTEMPTS:-5}"
