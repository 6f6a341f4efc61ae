#!/usr/bin/env bash
# Runs every benchmark script under bench/ against the build folder given.
set -euo pipefail
build=${1:-build/release}
here=$(cd "$(dirname "$0")" && pwd)
for s in "$here"/bench_*.sh; do
  [ -e "$s" ] || continue
  echo "== $(basename "$s")"
  "$s" "$build"
done
