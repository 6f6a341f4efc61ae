#!/usr/bin/env bash
# Updater HTTP client micro-benchmarks (Google Benchmark) of the build folder given.
set -euo pipefail
build=${1:-build/release}
cmake "$build" >/dev/null  # picks up libbenchmark-dev if it came after the first configure
cmake --build "$build" --target bench_updater
# The client reports each finished download on standard output; keep the table.
"$build/bench/bench_updater" --benchmark_min_time=0.5 | grep -v '^\[VWebRequest'
