#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UBSan)
# and runs each for SECONDS over its seed corpus (testdata/fuzz/<target>),
# growing a working corpus in the build folder.
#   tests/fuzz/run.sh SECONDS [TARGET...]
# Environment: BUILD (build-fuzz), FORKS (1: processes per target),
# CXX (clang++-14). Exit status 1 when a target found a fault: its input
# is in $BUILD/fuzz-artifacts/<target>/.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds="${1:?usage: tests/fuzz/run.sh SECONDS [TARGET...]}"
shift
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(table_family_fuzzer statement_fuzzer script_fuzzer)
build="${BUILD:-build-fuzz}"
forks="${FORKS:-1}"

if [ ! -f "$build/CMakeCache.txt" ]; then
  CXX="${CXX:-clang++-14}" cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSALINE_FUZZ=ON >/dev/null
fi
cmake --build "$build" -j4 --target "${targets[@]}" >/dev/null

# Inputs beyond these sizes only slow a target down: a table family of a few
# small files, a statement of a few lines.
declare -A max_len=([table_family_fuzzer]=131072 [statement_fuzzer]=8192 [script_fuzzer]=4096)

status=0
for target in "${targets[@]}"; do
  seeds="testdata/fuzz/${target%_fuzzer}"
  corpus="$build/fuzz-corpus/$target"
  artifacts="$build/fuzz-artifacts/$target"
  mkdir -p "$corpus" "$artifacts"
  # An input of these sizes that takes seconds, or asks for hundreds of MB
  # at once, is a hostile file or statement the program must bound.
  options=(-max_total_time="$seconds" -max_len="${max_len[$target]}" -timeout=10 -rss_limit_mb=2048
           -malloc_limit_mb=512
           -artifact_prefix="$artifacts/" -print_final_stats=1)
  [ -f "tests/fuzz/${target%_fuzzer}.dict" ] && options+=(-dict="tests/fuzz/${target%_fuzzer}.dict")
  [ "$forks" -gt 1 ] && options+=(-fork="$forks")
  echo "== $target: ${seconds}s"
  if ! "$build/tests/fuzz/$target" "${options[@]}" "$corpus" "$seeds" >"$build/$target.log" 2>&1; then
    status=1
    echo "$target found a fault:"
    grep -E "^(==[0-9]+==ERROR|SUMMARY|FINDING|.*runtime error)" "$build/$target.log" | head -5 || true
    ls -t "$artifacts" | head -1 | sed "s|^|  input: $artifacts/|"
  fi
  grep -E "^stat::(number_of_executed_units|peak_rss_mb)" "$build/$target.log" | tr '\n' ' ' || true
  echo
done
exit $status
