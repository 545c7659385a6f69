#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need,
# skipping those already present. Runs as root, or through sudo. Given
# package names, installs those instead (scripts/install-bench-deps.sh).
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  qt6-base-dev            # the window (Qt Widgets) and QTest key events
  qt6-translations-l10n   # Qt's own texts (file dialogs, box buttons) in Spanish
  fonts-liberation fonts-wine  # metric-compatible Courier New, Tahoma and MS Sans Serif
  libsqlite3-dev          # the SQL engine behind the query object
  libicu-dev              # code pages of table files and script files
  libgtest-dev libgmock-dev  # unit tests
  libbenchmark-dev        # bench/
  python3-dbf gdal-bin    # independent dBASE readers/writers the tests round-trip with
  libdbd-xbase-perl       # XBase::Index, an independent reader of the .cdx/.mdx/.ndx indexes we write
  pxlib-dev               # independent Paradox reader/writer the tests round-trip with
  strace                  # tests/crash/ kills a statement at a chosen system call
  clang-14 libclang-rt-14-dev  # tests/fuzz/: libFuzzer with AddressSanitizer and UBSan
  sqlite3 postgresql      # export's round trips: the sqlite3 shell, and a PostgreSQL server psql loads into
)

[ $# -gt 0 ] && packages=("$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
