#!/usr/bin/env bash
# The Windows build, cross-compiled on Debian: the dependencies (once per
# machine, scripts/windows/build-deps.sh), the programs and test programs,
# then the portable zip and the installer.
#   build.sh LINUX_BUILD_DIR WINDOWS_BUILD_DIR
# LINUX_BUILD_DIR gives the Linux tessaline, which the Windows one is compared
# with, and px_oracle, the pxlib tool that checks the
# Paradox files the Windows tests write (pxlib is not built for Windows).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
linux_build="$(realpath -m "$1")"
build="$(realpath -m "$2")"
jobs="${JOBS:-$(nproc)}"

prefix="$(JOBS="$jobs" bash "$here/build-deps.sh" | tail -1)"
mkdir -p "$build"
echo "$prefix" >"$build/deps-prefix"

cmake -S "$repo" -B "$linux_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$linux_build" -j"$jobs" --target px_oracle tessaline

cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$here/toolchain.cmake" -DTESSALINE_WINDOWS_DEPS="$prefix" \
  -DTESSALINE_LINUX_PX_ORACLE="$linux_build/formats/paradox/px_oracle"
cmake --build "$build" -j"$jobs"

bash "$here/package.sh" "$build" "$prefix"
