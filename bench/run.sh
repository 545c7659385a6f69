#!/usr/bin/env bash
# Runs the benchmarks of a build made with -DTESSALINE_BENCH=ON.
# Usage: bench/run.sh BUILD_DIR [benchmark filter]
set -euo pipefail
build=${1:-build-bench}
filter=${2:-.}
"$build/bench/tessaline_bench" --benchmark_filter="$filter" --benchmark_counters_tabular=true
