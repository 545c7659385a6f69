#!/usr/bin/env bash
# Times `tessaline export` against the programs people use to move a dBASE
# table elsewhere, on the same generated table, in one run:
#   dBASE -> PostgreSQL script: ours (--to postgresql) and pgdbf
#   dBASE -> SQLite file:       ours (--to sqlite)     and ogr2ogr -f SQLite
#   dBASE -> CSV:               ours (--to csv)        and ogr2ogr -f CSV
# Each program runs RUNS times, taking turns; the median wall time and the
# largest peak memory (/usr/bin/time -v) are printed, and each peer's as a
# multiple of ours. Then the values the peers write differently from ours.
#
#   bench/export_peers.sh BUILD_DIR [ROWS]      (ROWS: 1000000 by default)
# Needs: pgdbf, gdal-bin, time, sqlite3 (scripts/install-bench-deps.sh).
set -u
build=$(cd "${1:?usage: export_peers.sh BUILD_DIR [ROWS]}" && pwd)
ROWS=${2:-1000000}
RUNS=${RUNS:-3}
here=$(cd "$(dirname "$0")" && pwd)
tessaline="$build/tessaline"
dir=$(mktemp -d /tmp/tessaline-export-bench-XXXXXX)
cleanup() { rm -rf "$dir"; }
trap cleanup EXIT

mkdir -p "$dir/gen" "$dir/tables" "$dir/out"
echo "Writing big.dbf ($ROWS rows) in $dir ..." >&2
python3 "$here/make_tables.py" "$dir/gen" "$ROWS" > /dev/null || exit 1
mv "$dir/gen/big.dbf" "$dir/tables/"
# A keyed Paradox table of the same rows (at most 1,000,000), written by pxlib: no peer here reads
# Paradox, so ours is timed alone, against a cp of the file.
px_oracle="$build/formats/paradox/px_oracle"
mkdir -p "$dir/paradox"
if [ -x "$px_oracle" ] && "$px_oracle" create "$dir/paradox/bigitems.db" 1 "ID:I,NAME:A12,QTY:S" < "$dir/gen/bigitems.txt"; then
  paradox="$dir/paradox"
else
  paradox=""
  echo "no Paradox table: $px_oracle is not built" >&2
fi
rm -rf "$dir/gen"
table="$dir/tables/big.dbf"
ls -l "$table" >&2

# name|command (run in $dir/out, which is emptied before each run)
jobs=(
  "ours --to postgresql|'$tessaline' export '$dir/tables' --to postgresql big.sql big"
  "pgdbf|pgdbf '$table' > big.sql"
  "ours --to sqlite|'$tessaline' export '$dir/tables' --to sqlite big.db big"
  "ogr2ogr -f SQLite|ogr2ogr -f SQLite big.db '$table'"
  "ours --to csv|'$tessaline' export '$dir/tables' --to csv csv big"
  "ogr2ogr -f CSV|ogr2ogr -f CSV csv '$table'"
)

if [ -n "$paradox" ]; then
  jobs+=(
    "ours Paradox --to postgresql|'$tessaline' export '$paradox' --to postgresql items.sql"
    "ours Paradox --to sqlite|'$tessaline' export '$paradox' --to sqlite items.db"
    "ours Paradox --to csv|'$tessaline' export '$paradox' --to csv csv"
    "cp of the Paradox files|cp '$paradox'/* ."
  )
fi

declare -A times memory
for round in $(seq "$RUNS"); do
  for job in "${jobs[@]}"; do
    name=${job%%|*}
    command=${job#*|}
    rm -rf "$dir/out" && mkdir -p "$dir/out" && sync
    if ! (cd "$dir/out" && /usr/bin/time -v -o "$dir/time.txt" bash -c "$command" > /dev/null 2> "$dir/err.txt"); then
      times[$name]+="fail "
      echo "$name failed: $(head -c 200 "$dir/err.txt")" >&2
      continue
    fi
    wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s}' "$dir/time.txt")
    rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$dir/time.txt")
    times[$name]+="$wall "
    [ "${memory[$name]:-0}" -lt "$rss" ] && memory[$name]=$rss
  done
  echo "round $round of $RUNS done" >&2
done

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR] = $1} END {if (NR == 0 || a[1] == "fail") print "fail"; else print a[int((NR + 1) / 2)]}'; }

printf '\n%-30s %10s %12s %12s %12s\n' "program ($ROWS rows)" "time (s)" "time / ours" "peak MiB" "MiB / ours"
ours_time="" ours_mem=""
for job in "${jobs[@]}"; do
  name=${job%%|*}
  t=$(echo "${times[$name]}" | median)
  m=$(( ${memory[$name]:-0} / 1024 ))
  if [[ $name == ours* ]]; then
    ours_time=$t ours_mem=$m
    printf '%-30s %10s %12s %12s %12s\n' "$name" "$t" "1.00" "$m" "1.00"
  else
    rt=$(awk -v a="$t" -v b="$ours_time" 'BEGIN {if (a == "fail" || b <= 0) print "-"; else printf "%.2f", a / b}')
    rm_=$(awk -v a="$m" -v b="$ours_mem" 'BEGIN {if (b <= 0) print "-"; else printf "%.2f", a / b}')
    printf '%-30s %10s %12s %12s %12s\n' "$name" "$t" "$rt" "$m" "$rm_"
  fi
done

# --- every value of the generated tables, against the listing -------------
# The listing (tessaline list) writes the forms of tessaline.conf; the check
# reads dates in its day/month/year order and its decimal separator.
echo
check_values() {  # FOLDER TABLE: the CSV export and the SQLite file, row by row, against the listing
  local folder=$1 table=$2 out="$dir/check"
  rm -rf "$out" && mkdir -p "$out"
  printf 'SELECT * FROM %s\n' "$table" > "$out/all.sql"
  "$tessaline" list "$folder" "$out/all.sql" > "$out/listed.txt" || { echo "  list failed"; return; }
  "$tessaline" export "$folder" --to csv "$out/csv" "$table" && "$tessaline" export "$folder" --to sqlite "$out/t.db" "$table" &&
    sqlite3 -csv "$out/t.db" "SELECT * FROM \"$(echo "$table" | tr 'A-Z' 'a-z')\"" > "$out/sqlite.csv" || { echo "  export failed"; return; }
  python3 - "$out" "$(echo "$table" | tr 'A-Z' 'a-z')" << 'PY'
import csv, re, sys
out, table = sys.argv[1], sys.argv[2]
def canonical(v):
    m = re.fullmatch(r"(\d\d)/(\d\d)/(\d{4})", v)
    if m: return f"{m[3]}-{m[2]}-{m[1]}"
    if re.fullmatch(r"-?\d+,\d+", v): v = v.replace(",", ".")
    if re.fullmatch(r"-?\d+\.\d+", v): return repr(float(v))
    if re.fullmatch(r"-?\d+", v): return str(int(v))
    return v
def number_form(v):
    return canonical(v) if re.fullmatch(r"-?\d+(\.\d+)?", v) else v
listed = [[canonical(f) for f in line.rstrip("\n").split("\t")[:-1]] for line in open(f"{out}/listed.txt", encoding="utf-8")][1:]
with open(f"{out}/csv/{table}.csv", newline="", encoding="utf-8") as f:
    exported = [[number_form(v) for v in row] for row in list(csv.reader(f))[1:]]
with open(f"{out}/sqlite.csv", newline="", encoding="utf-8") as f:
    sqlite = [[number_form(v) for v in row] for row in csv.reader(f)]
for name, rows in (("CSV", exported), ("SQLite", sqlite)):
    wrong = sum(1 for a, b in zip(rows, listed) if a != b) + abs(len(rows) - len(listed))
    print(f"  {table}, {name}: {len(rows)} rows, {wrong} differ from the listing's {len(listed)}")
PY
}
check_values "$dir/tables" big
[ -n "$paradox" ] && check_values "$paradox" bigitems

# --- what each writes: the schema and the first row -----------------------
echo
cd "$dir/out" || exit 1
"$tessaline" export "$dir/tables" --to sqlite ours.db big
ogr2ogr -f SQLite ogr.db "$table"
echo "SQLite, ours:    $(sqlite3 ours.db "SELECT sql FROM sqlite_master WHERE name = 'big'")"
echo "SQLite, ogr2ogr: $(sqlite3 ogr.db "SELECT sql FROM sqlite_master WHERE name = 'big'" | tr -s ' \n' ' ')"
for db in ours.db ogr.db; do
  echo "  $db first row: $(sqlite3 "$db" "SELECT id, name, typeof(price), price, typeof(born), born FROM big ORDER BY id LIMIT 1" 2>&1)"
done
"$tessaline" export "$dir/tables" --to postgresql ours.sql big
pgdbf "$table" > pgdbf.sql 2> /dev/null
echo "PostgreSQL, ours:  $(grep -A8 '^CREATE TABLE' ours.sql | tr -s ' \n' ' ' | cut -c1-200)"
echo "PostgreSQL, pgdbf: $(grep -m1 '^CREATE TABLE' pgdbf.sql | cut -c1-200)"

# --- the same on real files of testdata/: the first row each program writes --
echo
echo "The first row of real tables (testdata/), as each program writes it:"
fixtures="$here/../testdata/dbase"
mkdir -p "$dir/real" && cp "$fixtures"/foxpro/{currency.dbf,vfp.dbf,vfp.fpt,Foxpro2.dbf,Foxpro2.fpt,pr90.dbf,pr90.fpt} \
  "$fixtures"/dBase/dBaseIV.{dbf,dbt} "$dir/real/"
rm -rf "$dir/real-csv"
"$tessaline" export "$dir/real" --to csv "$dir/real-csv" || echo "our export failed"
for t in currency vfp Foxpro2 dBaseIV pr90; do
  lower=$(echo "$t" | tr 'A-Z' 'a-z')
  echo "$t.dbf"
  echo "  ours:    $(sed -n 2p "$dir/real-csv/$lower.csv" | tr -d '\r' | cut -c1-150)"
  ogr2ogr -f CSV "$dir/ogr-$t.csv" "$dir/real/$t.dbf" > /dev/null 2>&1 &&
    echo "  ogr2ogr: $(sed -n 2p "$dir/ogr-$t.csv" | tr -d '\r' | cut -c1-150)" || echo "  ogr2ogr: failed"
  memo=$(ls "$dir/real/$t".{fpt,dbt} 2> /dev/null | head -1)  # pgdbf reads memos only when given the file
  out=$(pgdbf ${memo:+-m "$memo"} "$dir/real/$t.dbf" 2>&1)
  if echo "$out" | grep -aq '^CREATE TABLE'; then
    echo "  pgdbf:   $(echo "$out" | grep -a -m1 '^CREATE TABLE' | cut -c1-150)"
    echo "           $(echo "$out" | grep -a -A1 'COPY' | sed -n 2p | cut -c1-150)"
  else
    echo "  pgdbf:   $(echo "$out" | head -1 | cut -c1-150)"
  fi
done
