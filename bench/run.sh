#!/usr/bin/env bash
# Runs the benchmarks of a build made with -DTESSALINE_BENCH=ON.
# Usage: bench/run.sh BUILD_DIR [benchmark filter]
set -euo pipefail
build=${1:-build-bench}
filter=${2:-.}
for bench in tessaline_bench passes_bench; do
  QT_QPA_PLATFORM=offscreen "$build/bench/$bench" --benchmark_filter="$filter" --benchmark_counters_tabular=true
done
