#!/usr/bin/env bash
# Page client round trips (see client_roundtrip.mjs); needs node.
set -euo pipefail
build=${1:-build/release}
here=$(cd "$(dirname "$0")" && pwd)
exec node --experimental-websocket "$here/client_roundtrip.mjs" "$(cd "$build" && pwd)/run" "${COUNT:-2000}"
