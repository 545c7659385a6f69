#!/usr/bin/env bash
# Peak resident memory and wall time of statements that change or add every
# row of a keyed Paradox table; the memory must not grow with the table.
# Prints, per statement, the rows, the table's size, the maximum resident set
# size and the elapsed time that /usr/bin/time -v reports for one driver
# process, then the time of a plain copy of the table's files. Not a timed
# test: figures only.
#
# The tables are made in a temporary folder under $TMPDIR (/tmp), removed at
# the end. With the default text width a row takes 108 bytes: ROWS of
# 1,000,000 make some 120 MB. A table has at most 65,535 blocks, so
# BLOCK_SIZE (ParadoxBlockSize) caps it: 2048 at about 1,150,000 rows,
# 32768 at about 19 million; ROWS=9500000 BLOCK_SIZE=32768 make about 1 GB.
# The run needs free space for about four times the table (the table, its
# copy, the scratch and new versions of a rewrite) and stops before it
# starts when there is not.
#
# Usage: bench/update_memory.sh BUILD_DIR [ROWS] [TEXT_WIDTH] [BLOCK_SIZE] [DRIVER]
set -euo pipefail
build=${1:-build}
rows=${2:-1000000}
width=${3:-100}
block=${4:-}
driver=${5:-"$build/engine/statement_driver"}
[ -x "$driver" ] || { echo "no $driver: build the statement_driver target" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (package time)" >&2; exit 2; }
tmp=${TMPDIR:-/tmp}
need_mb=$(( rows * (width + 8) * 4 / 1000000 + 10 ))
free_mb=$(df -Pm "$tmp" | awk 'NR == 2 { print $4 }')
if [ "$free_mb" -lt "$need_mb" ]; then
  echo "needs about $need_mb MB free in $tmp, has $free_mb" >&2
  exit 2
fi
work=$(mktemp -d "$tmp/tessaline-update-memory-XXXXXX")
trap 'rm -rf "$work"' EXIT
flags=()
[ -n "$block" ] && flags=("--paradox-block-size=$block")

# Row numbers 0 .. ROWS-1 from a cross join of digit tables.
digits=${#rows}
[ "$rows" -le "$(( 10 ** (digits - 1) ))" ] && digits=$(( digits - 1 ))
number="" from=""
for (( i = 0; i < digits; ++i )); do
  number+="${number:+ + }d$i.d*$(( 10 ** i ))"
  from+="${from:+, }digits.dbf d$i"
done
{
  echo "CREATE TABLE p.db (id INTEGER, name CHAR($width), n INTEGER, PRIMARY KEY (id))"
  echo "CREATE TABLE q.db (id INTEGER, name CHAR($width), n INTEGER, PRIMARY KEY (id))"
  echo "CREATE TABLE digits.dbf (d INTEGER)"
  for d in 0 1 2 3 4 5 6 7 8 9; do echo "INSERT INTO digits.dbf VALUES ($d)"; done
} | "$driver" "${flags[@]}" "$work" >"$work/out" || { grep -v '^OK' "$work/out" >&2; exit 1; }

printf '%-58s %10s %8s %12s %8s\n' statement rows MB max-RSS-MiB wall-s
for statement in "INSERT INTO p.db SELECT $number, 'row', 0 FROM $from WHERE $number < $rows" \
                 "UPDATE p.db SET n = n + 1" \
                 "UPDATE p.db SET name = 'changed ' || id" \
                 "UPDATE p.db SET id = id + $rows" \
                 "INSERT INTO q.db SELECT * FROM p.db" \
                 "UPDATE p.db SET n = CASE WHEN id = $(( 2 * rows - 1 )) THEN 'x' ELSE n + 1 END"; do
  /usr/bin/time -v "$driver" "${flags[@]}" "$work" "$statement" >"$work/out" 2>"$work/time" || true
  rss=$(awk -F': ' '/Maximum resident set size/ { printf "%.1f", $2 / 1024 }' "$work/time")
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, t, ":"); s = 0; for (i = 1; i <= n; ++i) s = s * 60 + t[i]; printf "%.2f", s }' "$work/time")
  size=$(du -m "$work/p.db" | cut -f1)
  shown=$statement
  [ ${#shown} -gt 58 ] && shown="${shown:0:55}..."
  printf '%-58s %10s %8s %12s %8s  %s\n' "$shown" "$rows" "$size" "$rss" "$wall" "$(head -c 60 "$work/out")"
done
# The same kind of work as one script run as one step (the driver's
# --atomic): both tables are copied once, at their first change, and the
# last statement fails, so every table is put back from its copy.
script=("UPDATE p.db SET n = n + 1" "UPDATE p.db SET name = 'again ' || id" "UPDATE p.db SET id = id - $rows"
        "UPDATE q.db SET name = 'q ' || id" "UPDATE p.db SET n = CASE WHEN id = $(( rows - 1 )) THEN 'x' ELSE n + 1 END")
/usr/bin/time -v "$driver" "${flags[@]}" --atomic "$work" "${script[@]}" >"$work/out" 2>"$work/time" || true
rss=$(awk -F': ' '/Maximum resident set size/ { printf "%.1f", $2 / 1024 }' "$work/time")
wall=$(awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, t, ":"); s = 0; for (i = 1; i <= n; ++i) s = s * 60 + t[i]; printf "%.2f", s }' "$work/time")
printf '%-58s %10s %8s %12s %8s  %s\n' "--atomic: 4 statements on p.db and q.db, the 5th fails" "$rows" "$size" "$rss" "$wall" \
  "$(grep -c '^OK' "$work/out") OK, $(ls -A "$work" | grep -c '\.ts[sbj]$') left over"
# The floor to compare with: a copy of the table's files, with
# the statements' writes on the disk first.
sync
mkdir "$work/copy"
start=$EPOCHREALTIME
cp "$work/p.db" "$work"/p.[pP][xX] "$work/copy/"
printf '%-58s %10s %8s %12s %8s\n' "cp of p.db and p.px" "$rows" "$size" "" \
  "$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }')"
