#!/usr/bin/env bash
# Times our command line against plain sqlite3 on the same rows copied into
# native tables (the same SQL engine with no file format to decode): long
# listings, sorts, GROUP BY, DISTINCT, a correlated UPDATE, and a script of
# single-row statements by key. Whole processes, each run on a fresh copy of
# the files, the two taking turns, the median of RUNS runs. Prints our time
# and peak memory, sqlite3's time, and sqlite3's time as a multiple of ours
# (above 1: we are faster).
#
# Usage: bench/limits.sh BUILD_DIR
#   ROWS=1000000   rows of big.dbf (and, up to 1,000,000, of the keyed Paradox bigitems.db)
#   RUNS=5         runs per measure
#   STATEMENTS=2000  single-row UPDATEs by key in the script of statements
#   LIMIT=120      a run that takes longer (seconds) is stopped and reported so
#   ONLY           runs only the pieces of work whose title holds this text
#   BENCH_DIR      where the tables go (default: a temporary folder, removed after)
set -uo pipefail

build=$(cd "${1:-build-bench}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
ROWS=${ROWS:-1000000}
PX_ROWS=$((ROWS < 1000000 ? ROWS : 1000000))
RUNS=${RUNS:-5}
STATEMENTS=${STATEMENTS:-2000}
LIMIT=${LIMIT:-120}
python=/usr/bin/python3
top=${BENCH_DIR:-$(mktemp -d /tmp/tessaline-limits.XXXXXX)}
gen="$top/gen" work="$top/work" sql="$top/sql"
mkdir -p "$gen" "$sql"
trap '[ -z "${BENCH_DIR:-}" ] && rm -rf "$top"' EXIT

echo "Writing the tables ($ROWS rows) in $gen ..." >&2
if [ ! -f "$gen/native.sqlite" ] || [ "$(cat "$gen/rows" 2>/dev/null)" != "$ROWS" ]; then
  "$python" "$here/make_tables.py" "$gen" "$ROWS" || exit 1
  cp "$gen/orders.dbf" "$gen/prices.dbf"
  "$build/formats/paradox/px_oracle" create "$gen/bigitems.db" 1 "ID:I,NAME:A12,QTY:S" < "$gen/bigitems.txt" || exit 1
  "$python" "$here/native_copy.py" "$gen" "$gen/native.sqlite" || exit 1
  rm -f "$gen"/*.txt
  echo "$ROWS" > "$gen/rows"
fi
fresh() { rm -rf "$work" && mkdir -p "$work" && cp "$gen"/*.dbf "$gen"/bigitems.* "$gen/native.sqlite" "$work"/ && sync; }

# run_once COMMAND...: wall seconds and peak KiB of one run on fresh files.
run_once() {
  fresh
  local start=$EPOCHREALTIME
  timeout "$LIMIT" /usr/bin/time -f "%M" -o "$top/peak" "$@" > /dev/null 2> "$top/stderr"
  local status=$?
  [ $status -eq 124 ] && { echo "stopped"; return; }
  [ $status -ne 0 ] && { echo "failed"; return; }
  local end=$EPOCHREALTIME
  awk -v a="$start" -v b="$end" -v m="$(tail -1 "$top/peak")" 'BEGIN { printf "%.3f %d\n", b - a, m }'
}
median() { sort -g | awk '{ t[NR] = $0 } END { print t[int((NR + 1) / 2)] }'; }

script() { printf '%s\n' "$2" > "$sql/$1.sql"; echo "$sql/$1.sql"; }

rows=()
# row TITLE OURS-SCRIPT SQLITE-SQL-FILE
row() {
  local title=$1 ours=$2 native=$3
  [[ "$title" == *"${ONLY:-}"* ]] || return
  echo "  $title ..." >&2
  local a=() b=() r
  for ((r = 0; r < RUNS; r++)); do
    a+=("$(run_once "$build/tessaline" "$([[ $title == list* ]] && echo list || echo run)" "$work" "$ours")")
    b+=("$(run_once sh -c "sqlite3 -list '$work/native.sqlite' < '$native'")")
  done
  local ours_t ours_m theirs
  ours_t=$(printf '%s\n' "${a[@]}" | awk '{ print $1 }' | median)
  ours_m=$(printf '%s\n' "${a[@]}" | awk '{ print $2 }' | sort -n | tail -1)
  theirs=$(printf '%s\n' "${b[@]}" | awk '{ print $1 }' | median)
  [[ "${b[*]}" == *stopped* ]] && theirs="stopped after $LIMIT s"
  rows+=("$title"$'\t'"$ours_t"$'\t'"$ours_m"$'\t'"$theirs")
}

both() {  # both NAME SQL: the same statement for us and for sqlite3
  local f; f=$(script "$1" "$2"); sed 's/$/;/' "$f" > "$sql/$1.native.sql"; echo "$f $sql/$1.native.sql"
}

q="SELECT * FROM big ORDER BY name"
read -r o n < <(both order "$q"); row "list $q ($ROWS rows)" "$o" "$n"
q="SELECT * FROM big"
read -r o n < <(both scan "$q"); row "list $q ($ROWS rows)" "$o" "$n"
q="SELECT city, COUNT(*), SUM(price) FROM big GROUP BY city"
read -r o n < <(both group "$q"); row "list $q" "$o" "$n"
q="SELECT DISTINCT name FROM big"
read -r o n < <(both distinct "$q"); row "list $q" "$o" "$n"
q="SELECT id, name FROM big ORDER BY name DESC LIMIT 10"
read -r o n < <(both top "$q"); row "list $q" "$o" "$n"
q="UPDATE orders SET amount = (SELECT p.amount + 1 FROM prices p WHERE p.id = orders.id)"
read -r o n < <(both correlated "$q"); row "run $q (100,000 x 100,000 rows)" "$o" "$n"
"$python" - "$sql/keyed.sql" "$STATEMENTS" "$PX_ROWS" <<'PY'
import random, sys
random.seed(1)
with open(sys.argv[1], "w") as f:
    for _ in range(int(sys.argv[2])):
        f.write("UPDATE bigitems SET qty = qty + 1 WHERE id = %d\n" % random.randint(1, int(sys.argv[3])))
PY
sed 's/$/;/' "$sql/keyed.sql" > "$sql/keyed.native.sql"  # sqlite3 ends a statement at its ';' 
row "run $STATEMENTS single-row UPDATEs by key (keyed Paradox, $PX_ROWS rows)" "$sql/keyed.sql" "$sql/keyed.native.sql"

echo
printf '%s\n' "${rows[@]}" | awk -F'\t' -v statements="$STATEMENTS" '
  BEGIN {
    printf "| %s | %s | %s | %s |\n", "work", "ours", "ours, peak memory", "sqlite3, native tables"
    printf "| --- | --- | --- | --- |\n"
  }
  {
    per = $1 ~ /single-row/ ? sprintf(" (%.3f ms a statement)", $2 * 1000 / statements) : ""
    theirs = $4 ~ /^[0-9]/ ? sprintf("%s s (x%.2f)", $4, ($2 > 0 ? $4 / $2 : 0)) : $4
    printf "| %s | %s s%s | %.1f MiB | %s |\n", $1, $2, per, $3 / 1024, theirs
  }'
