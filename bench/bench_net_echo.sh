#!/usr/bin/env bash
# Network layer poll loop: echo over N loopback connections (see net_echo.cpp).
set -euo pipefail
build=${1:-build/release}
exec "$build/bench/net_echo" "${SECONDS_PER_RUN:-3}" ${CONNS:-1 10 100 1000}
