#!/usr/bin/env bash
# Times our command line against the programs users would pick instead, on
# the same generated tables: whole processes, each run on a fresh copy of the
# files, the median of RUNS runs, the commands of one piece of work taking
# turns. Prints one row per piece of work with our time, each peer's time and
# how many times slower than ours it is.
#
# Usage: bench/peers.sh BUILD_DIR
#   ROWS=1000000   rows of big.dbf (73 bytes each; ROWS=15000000 is about 1 GB) and, up
#                  to 1,000,000, of the keyed Paradox bigitems.db (pxlib takes a few
#                  minutes to write it; bench/update_memory.sh measures 1 GB Paradox)
#   RUNS=5         runs per measure
#   SLOW=20        a command whose run takes longer (seconds) runs no more
#   LIMIT=120      a run that takes longer (seconds) is stopped and reported so
#   ONLY           runs only the pieces of work whose title holds this text (ONLY=UPDATE)
#   BENCH_DIR      where the tables go (default: a temporary folder, removed after)
set -uo pipefail

build=$(cd "${1:-build-bench}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
ROWS=${ROWS:-1000000}
PX_ROWS=$((ROWS < 1000000 ? ROWS : 1000000))
RUNS=${RUNS:-5}
SLOW=${SLOW:-20}
LIMIT=${LIMIT:-120}
px_oracle="$build/formats/paradox/px_oracle"
python=/usr/bin/python3  # the Debian interpreter that python3-dbf is installed for

top=${BENCH_DIR:-$(mktemp -d /tmp/tessaline-peers.XXXXXX)}
gen="$top/gen" work="$top/work" sql="$top/sql" my="$top/mariadb"
mkdir -p "$gen" "$sql"

cleanup() {
  if [ -f "$my/pid" ]; then
    kill "$(cat "$my/pid")" 2>/dev/null
    for _ in $(seq 100); do [ -e "$my/sock" ] || break; sleep 0.1; done
  fi
  [ -z "${BENCH_DIR:-}" ] && rm -rf "$top"
}
trap cleanup EXIT

# --- the tables, once -------------------------------------------------------
echo "Writing the tables ($ROWS rows in big.dbf) in $gen ..." >&2
if [ ! -f "$gen/big.dbf" ] || [ "$(cat "$gen/rows" 2>/dev/null)" != "$ROWS" ]; then
  "$python" "$here/make_tables.py" "$gen" "$ROWS" || exit 1
  cp "$gen/orders.dbf" "$gen/prices.dbf"  # the inner table of a correlated UPDATE
  # Keyed Paradox tables, written by pxlib.
  for t in items bigitems; do
    "$px_oracle" create "$gen/$t.db" 1 "ID:I,NAME:A12,QTY:S" < "$gen/$t.txt" || exit 1
    rm "$gen/$t.txt"
  done
  echo "$ROWS" > "$gen/rows"
fi
# pxlib names the primary index .PX. The copies are put on disk before a run
# starts: otherwise the first fsync of a program that makes them (ours, for
# its journal) would also wait for some 100 MB of copies it did not write.
fresh() { rm -rf "$work" && mkdir -p "$work" && cp "$gen"/*.dbf "$gen"/*.db "$gen"/*.PX "$work"/ && sync; }
fresh

# --- MariaDB with the CONNECT engine, in a data folder of its own ----------
connect_error=""
start_mariadb() {
  rm -rf "$my" && mkdir -p "$my"  # a kept BENCH_DIR holds the last run's server
  if ! mariadb-install-db --no-defaults --datadir="$my/data" --user="$(id -un)" \
       --auth-root-authentication-method=normal --skip-test-db > "$my/install.log" 2>&1; then
    connect_error="mariadb-install-db failed"; return
  fi
  mariadbd --no-defaults --datadir="$my/data" --socket="$my/sock" --skip-networking --user="$(id -un)" \
    --pid-file="$my/pid" --plugin-load-add=ha_connect --skip-log-bin --innodb-buffer-pool-size=16M \
    > "$my/server.log" 2>&1 &
  for _ in $(seq 300); do [ -S "$my/sock" ] && break; sleep 0.1; done
  if [ ! -S "$my/sock" ]; then connect_error="mariadbd did not start: $(tail -1 "$my/server.log" | cut -c1-80)"; return; fi
  local defs="CREATE DATABASE bench; USE bench;"
  for t in big orders customers prices; do
    defs+="CREATE TABLE $t ENGINE=CONNECT TABLE_TYPE=DBF FILE_NAME='$work/$t.dbf';"
  done
  mariadb -S "$my/sock" -u root -e "$defs" > "$my/create.log" 2>&1 ||
    connect_error="CONNECT tables: $(head -c 120 "$my/create.log")"
}
if command -v mariadbd > /dev/null; then start_mariadb; else connect_error="mariadbd is not installed"; fi

# --- timing ------------------------------------------------------------------
# run_once COMMAND...: one run on a fresh copy of the tables, printed as its
# wall time in seconds; "stopped after N s" or "failed: <message>" instead.
run_once() {
  local err="$top/stderr"
  fresh
  local start=$EPOCHREALTIME
  timeout "$LIMIT" "$@" > /dev/null 2> "$err"
  local status=$? end=$EPOCHREALTIME
  if [ $status -eq 124 ]; then echo "stopped after $LIMIT s"; return; fi
  if [ $status -ne 0 ]; then echo "failed: $(grep -v '^\s*$' "$err" | head -1 | cut -c1-60)"; return; fi
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}

# median TIMES...: the median, and how many runs when fewer than RUNS.
median() {
  printf '%s\n' "$@" | sort -g |
    awk -v runs="$RUNS" '{ t[NR] = $1 } END { printf "%s%s\n", t[int((NR + 1) / 2)], NR < runs ? " (" NR " run" (NR > 1 ? "s" : "") ")" : "" }'
}

script() { printf '%s\n' "$2" > "$sql/$1.sql"; echo "$sql/$1.sql"; }

rows=()
# row TITLE OURS CONNECT GDAL PYTHON3-DBF PXLIB FLOOR: each a command line,
# its variables expanded when it runs, or "-" and why there is none. The
# commands take turns, RUNS rounds of one run each, so that a slow spell of
# a shared machine falls on all of them alike; a command whose run takes
# longer than SLOW seconds runs no more, one that fails or is stopped shows
# that instead of a time.
row() {
  local title=$1
  shift
  [[ "$title" == *"${ONLY:-}"* ]] || return
  echo "  $title ..." >&2
  local commands=("$@") times=() final=() cells=() i r t
  for ((r = 0; r < RUNS; r++)); do
    for i in "${!commands[@]}"; do
      local c=${commands[i]}
      [[ "$c" == -* || -n "${final[i]:-}" ]] && continue
      if [[ "$c" == mariadb* && -n "$connect_error" ]]; then final[i]="cannot start: $connect_error"; continue; fi
      t=$(eval "run_once $c")
      if [[ "$t" != [0-9]* ]]; then final[i]=$t; continue; fi
      times[i]+="$t "
      awk -v t="$t" -v s="$SLOW" 'BEGIN { exit !(t > s) }' && final[i]=slow
    done
  done
  for i in "${!commands[@]}"; do
    if [[ "${commands[i]}" == -* ]]; then cells+=("${commands[i]}")
    elif [[ -n "${times[i]:-}" && ( -z "${final[i]:-}" || "${final[i]}" == slow ) ]]; then
      # shellcheck disable=SC2086  # the times, split into words
      cells+=("$(median ${times[i]})")
    else cells+=("${final[i]}")
    fi
  done
  rows+=("$title"$'\t'"$(IFS=$'\t'; echo "${cells[*]}")")
}
ours='"$build/tessaline"'
connect='mariadb -S "$my/sock" -u root bench -e'
gdal='ogrinfo -ro -q -dialect SQLite "$work" -sql'
dbfpy='"$python" "$here/dbf_peer.py" "$work"'

q="UPDATE big SET n = n + 1"
update=$(script update "$q")
row "$q ($ROWS rows, dBASE)" "$ours run \"\$work\" \"$update\"" "$connect \"$q\"" \
  "ogrinfo -q -update -dialect SQLite \"\$work\" -sql \"$q\"" "$dbfpy update" "- no Paradox" \
  'cp "$work/big.dbf" "$work/big.copy"'

q="UPDATE items SET qty = qty + 1"
row "$q (keyed Paradox, 100,000 rows)" "$ours run \"\$work\" \"$(script pxupdate "$q")\"" \
  "- no Paradox writer" "- no Paradox writer" "- no Paradox writer" "- no Paradox writer" \
  'cp "$work/items.db" "$work/items.PX" "$top"/'

q="UPDATE bigitems SET qty = qty + 1"
row "$q (keyed Paradox, $PX_ROWS rows)" "$ours run \"\$work\" \"$(script bigpxupdate "$q")\"" \
  "- no Paradox writer" "- no Paradox writer" "- no Paradox writer" "- no Paradox writer" \
  'cp "$work/bigitems.db" "$work/bigitems.PX" "$top"/'

q="SELECT COUNT(*) FROM big WHERE city = 'Quito'"
row "$q (dBASE)" "$ours list \"\$work\" \"$(script count "$q")\"" "$connect \"$q\"" "$gdal \"$q\"" \
  "$dbfpy count Quito" "- no Paradox" 'cat "$work/big.dbf"'

id=$((ROWS * 3 / 4))
q="SELECT * FROM big WHERE id = $id"
row "$q, no index (dBASE)" "$ours list \"\$work\" \"$(script lookup "$q")\"" "$connect \"$q\"" "$gdal \"$q\"" \
  "$dbfpy lookup $id" "- no Paradox" 'cat "$work/big.dbf"'

q="SELECT c.region, COUNT(*), SUM(o.amount) FROM orders o JOIN customers c ON o.cust = c.cust GROUP BY c.region"
row "join 100,000 x 1,000 rows + GROUP BY (dBASE)" "$ours list \"\$work\" \"$(script join "$q")\"" \
  "$connect \"$q\"" "$gdal \"$q\"" "$dbfpy join" "- no Paradox" 'cat "$work/orders.dbf"'

q="UPDATE orders SET amount = (SELECT p.amount + 1 FROM prices p WHERE p.id = orders.id)"
row "correlated UPDATE, 100,000 x 100,000 rows (dBASE)" "$ours run \"\$work\" \"$(script correlated "$q")\"" \
  "$connect \"$q\"" "ogrinfo -q -update -dialect SQLite \"\$work\" -sql \"$q\"" "- no correlated UPDATE" "- no Paradox" \
  'cp "$work/orders.dbf" "$work/orders.copy"'

q="SELECT COUNT(*) FROM big WHERE name LIKE '%77%'"
row "$q (dBASE)" "$ours list \"\$work\" \"$(script like "$q")\"" "$connect \"$q\"" "$gdal \"$q\"" \
  "$dbfpy like 77" "- no Paradox" 'cat "$work/big.dbf"'

q="SELECT COUNT(*) FROM items WHERE qty = 7"
row "$q (keyed Paradox, 100,000 rows)" "$ours list \"\$work\" \"$(script pxscan "$q")\"" \
  "- no Paradox reader" "- no Paradox reader" "- no Paradox reader" '"$px_oracle" dump "$work/items.db"' \
  'cat "$work/items.db"'

# --- the table ----------------------------------------------------------------
# Each peer's cell: its time, and in brackets how many times our time it is
# (above 1: we are faster).
echo
printf '%s\n' "${rows[@]}" | awk -F'\t' '
  # "1.234" or "1.234 (1 run)" as "1.234 s (1 run)", with the ratio to ours.
  function cell(t, ours,   number, rest) {
    if (t ~ /^- /) return "n/a (" substr(t, 3) ")"
    if (t !~ /^[0-9]/) return t
    number = t; sub(/ .*/, "", number)
    rest = substr(t, length(number) + 1)
    if (ours == "" || ours + 0 == 0) return number " s" rest
    return sprintf("%s s (x%.2f)%s", number, number / ours, rest)
  }
  BEGIN {
    fmt = "| %s | %s | %s | %s | %s | %s | %s |\n"
    printf fmt, "work", "ours", "MariaDB CONNECT", "GDAL ogrinfo", "python3-dbf", "pxlib", "floor (cp/cat)"
    printf fmt, "---", "---", "---", "---", "---", "---", "---"
  }
  {
    ours = $2 ~ /^[0-9]/ ? $2 : ""
    sub(/ .*/, "", ours)
    printf fmt, $1, cell($2, ""), cell($3, ours), cell($4, ours), cell($5, ours), cell($6, ours), cell($7, ours)
  }'
echo "(x = peer time / our time; whole processes, median of $RUNS runs on fresh copies, the commands of a row taking turns; ROWS=$ROWS)"

# Peak memory of our UPDATE (the bound that matters on big tables).
fresh
/usr/bin/time -f "%M" -o "$top/rss" "$build/tessaline" run "$work" "$update" > /dev/null 2>&1 &&
  echo "Our UPDATE's peak memory: $(( $(cat "$top/rss") / 1024 )) MiB"
