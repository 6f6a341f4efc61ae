#!/usr/bin/env bash
# Logger and converter micro-benchmarks (Google Benchmark) of the build folder given.
set -euo pipefail
build=${1:-build/release}
cmake "$build" >/dev/null  # picks up libbenchmark-dev if it came after the first configure
cmake --build "$build" --target bench_runtime
"$build/bench/bench_runtime" --benchmark_min_time=0.5
