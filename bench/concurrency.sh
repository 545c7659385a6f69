#!/usr/bin/env bash
# Several processes on one folder, both formats: writers add 1 to one row (or
# each to a row of its own) many times, a reader sums a big table while a
# writer updates every row of it. Prints, per run, the updates reported done,
# the count the table ends with and the updates lost (must be 0), and the
# reads that saw half a statement (must be 0), with how many distinct states
# the reads saw (more than one: they ran while the writer wrote); then
# `tessaline check` in a loop beside writers, with its false reports and the
# updates lost or reported failed yet applied (all must be 0). Not a timed
# test: figures only.
#
# Usage: [CHECK_UPDATES=N] bench/concurrency.sh BUILD_DIR [PROCESSES] [UPDATES_EACH] [ROWS]
set -euo pipefail
build=${1:-build}
procs=${2:-4}
updates=${3:-250}
rows=${4:-20000}
driver="$build/engine/statement_driver"
[ -x "$driver" ] || { echo "no $driver: build the statement_driver target" >&2; exit 2; }
work=$(mktemp -d /tmp/tessaline-concurrency-XXXXXX)
trap 'rm -rf "$work"' EXIT

# A table (id, n) with ids 0 .. rows-1, n = 0.
make_table() {  # folder name rows
  local key=""
  [[ $2 == *.db ]] && key=", PRIMARY KEY (id)"
  {
    echo "CREATE TABLE $2 (id INTEGER, n INTEGER$key)"
    echo "CREATE TABLE digits.dbf (d INTEGER)"
    for d in 0 1 2 3 4 5 6 7 8 9; do echo "INSERT INTO digits.dbf VALUES ($d)"; done
    echo "INSERT INTO $2 SELECT a.d*10000 + b.d*1000 + c.d*100 + e.d*10 + f.d, 0 FROM digits.dbf a, digits.dbf b, digits.dbf c, digits.dbf e, digits.dbf f WHERE a.d*10000 + b.d*1000 + c.d*100 + e.d*10 + f.d < $3"
  } | "$driver" "$1" >/dev/null
}

value() {  # folder query
  "$driver" "$1" "$2" | sed -n 2p
}

printf '%-8s %-14s %6s %10s %10s %6s %8s\n' table rows procs reported final lost seconds
for table in t.dbf p.db; do
  for mode in same own; do
    folder="$work/$table-$mode"
    mkdir -p "$folder"
    make_table "$folder" "$table" $((procs + 1))
    start=$(date +%s.%N)
    for p in $(seq 1 "$procs"); do
      id=1
      [ "$mode" = own ] && id=$p
      (for _ in $(seq 1 "$updates"); do echo "UPDATE $table SET n = n + 1 WHERE id = $id"; done |
        "$driver" "$folder" >"$folder/out$p") &
    done
    wait
    end=$(date +%s.%N)
    reported=$(cat "$folder"/out* | grep -c '^OK 1$' || true)
    final=$(value "$folder" "SELECT SUM(n) FROM $table")
    printf '%-8s %-14s %6s %10s %10s %6s %8.1f\n' "$table" "$mode row" "$procs" "$reported" "$final" \
      $((reported - final)) "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')"
  done
done

echo
printf '%-8s %8s %10s %10s %10s %10s %8s\n' table rows statements reads states half-seen in-use
for table in t.dbf p.db; do
  folder="$work/$table-reader"
  mkdir -p "$folder"
  make_table "$folder" "$table" "$rows"
  (for _ in $(seq 1 10); do echo "UPDATE $table SET n = n + 1"; done | "$driver" "$folder" >"$folder/writer") &
  (for _ in $(seq 1 300); do echo "SELECT COUNT(*), SUM(n) FROM $table"; done | "$driver" "$folder" >"$folder/reader") &
  wait
  statements=$(grep -c "^OK $rows\$" "$folder/writer" || true)
  reads=$(grep -c '^ROWS' "$folder/reader" || true)
  states=$(awk -F'\t' 'NF == 2 { print $2 }' "$folder/reader" | sort -u | wc -l)
  half=$(awk -F'\t' -v rows="$rows" 'NF == 2 && ($1 != rows || $2 % rows != 0)' "$folder/reader" | wc -l)
  inuse=$(cat "$folder/writer" "$folder/reader" | grep -c 'is in use by another program' || true)
  printf '%-8s %8s %10s %10s %10s %10s %8s\n' "$table" "$rows" "$statements" "$reads" "$states" "$half" "$inuse"
done

# `tessaline check` in a loop beside the writers: every check must say OK or
# "in use" (never an interrupted write while its writer is alive), and the
# table must end with exactly the updates reported done: none reported
# failed yet applied, none lost to a journal replayed or removed under its
# writer.
# CHECK_UPDATES: the updates of every row each writer makes meanwhile.
tessaline="$build/tessaline"
check_updates=${CHECK_UPDATES:-$((updates / 5))}
if [ -x "$tessaline" ]; then
  echo
  printf '%-8s %8s %7s %6s %7s %6s %9s %7s %9s %6s %7s\n' table rows checks ok in-use false reported failed final lost applied
  for table in t.dbf p.db; do
    folder="$work/$table-check"
    mkdir -p "$folder"
    make_table "$folder" "$table" 2000
    for p in $(seq 1 "$procs"); do
      (for _ in $(seq 1 "$check_updates"); do echo "UPDATE $table SET n = n + 1"; done |
        "$driver" "$folder" >"$folder/out$p") &
    done
    checks=0 ok=0 inuse=0 false=0
    while [ -n "$(jobs -r)" ]; do
      line=$("$tessaline" check "$folder" "$table" 2>&1 || true)
      checks=$((checks + 1))
      case $line in
        "$table: OK"*) ok=$((ok + 1)) ;;
        *"in use by another program"*) inuse=$((inuse + 1)) ;;
        *) false=$((false + 1)); [ "$false" -gt 1 ] || echo "first false report: $line" >&2 ;;
      esac
    done
    wait
    reported=$(cat "$folder"/out* | grep -c '^OK 2000$' || true)
    failed=$(cat "$folder"/out* | grep -vc '^OK 2000$' || true)
    final=$(( $(value "$folder" "SELECT SUM(n) FROM $table") / 2000 ))
    printf '%-8s %8s %7s %6s %7s %6s %9s %7s %9s %6s %7s\n' "$table" 2000 "$checks" "$ok" "$inuse" "$false" \
      "$reported" "$failed" "$final" $((reported > final ? reported - final : 0)) $((final > reported ? final - reported : 0))
  done
fi
