#!/usr/bin/env bash
# Peak resident memory of statements that change every row of a keyed
# Paradox table, which must not grow with the table. Prints, per statement,
# the rows, the table's size and the maximum resident set size that
# /usr/bin/time -v reports for statement_driver. Not a timed test: figures
# only. The table is made in a temporary folder under /tmp, removed at the
# end: ROWS of 1,000,000 take some 120 MB with the default text width (a
# table of 2 KiB blocks holds at most 65,535 of them: about 1,150,000 rows).
#
# Usage: bench/update_memory.sh BUILD_DIR [ROWS] [TEXT_WIDTH] [DRIVER]
set -euo pipefail
build=${1:-build}
rows=${2:-1000000}
width=${3:-100}
driver=${4:-"$build/engine/statement_driver"}
[ -x "$driver" ] || { echo "no $driver: build the statement_driver target" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (package time)" >&2; exit 2; }
work=$(mktemp -d /tmp/tessaline-update-memory-XXXXXX)
trap 'rm -rf "$work"' EXIT

{
  echo "CREATE TABLE p.db (id INTEGER, name CHAR($width), n INTEGER, PRIMARY KEY (id))"
  echo "CREATE TABLE digits.dbf (d INTEGER)"
  for d in 0 1 2 3 4 5 6 7 8 9; do echo "INSERT INTO digits.dbf VALUES ($d)"; done
  echo "INSERT INTO p.db SELECT a.d*1000000 + b.d*100000 + c.d*10000 + e.d*1000 + f.d*100 + g.d*10 + h.d, 'row', 0" \
       "FROM digits.dbf a, digits.dbf b, digits.dbf c, digits.dbf e, digits.dbf f, digits.dbf g, digits.dbf h" \
       "WHERE a.d*1000000 + b.d*100000 + c.d*10000 + e.d*1000 + f.d*100 + g.d*10 + h.d < $rows"
} | "$driver" "$work" >"$work/out" || { grep -v '^OK' "$work/out" >&2; exit 1; }

size=$(du -m "$work/p.db" | cut -f1)
printf '%-50s %10s %8s %12s\n' statement rows MB max-RSS-MiB
for statement in "UPDATE p.db SET n = n + 1" \
                 "UPDATE p.db SET name = 'changed ' || id" \
                 "UPDATE p.db SET n = CASE WHEN id = $((rows - 1)) THEN 'x' ELSE n + 1 END"; do
  /usr/bin/time -v "$driver" "$work" "$statement" >"$work/out" 2>"$work/time" || true
  rss=$(awk -F': ' '/Maximum resident set size/ { printf "%.1f", $2 / 1024 }' "$work/time")
  printf '%-50.50s %10s %8s %12s  %s\n' "$statement" "$rows" "$size" "$rss" "$(head -c 60 "$work/out")"
done
