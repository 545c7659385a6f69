#!/usr/bin/env bash
# Our writes and Harbour's record and file locks, both ways, in each of
# Harbour's DBF locking schemes: while Harbour holds RLOCK() or FLOCK() (or
# has the table open EXCLUSIVE), our UPDATE waits (and fails "in use" when
# its wait is shorter than the hold), and while our UPDATE runs, Harbour's
# lock (or exclusive open) is refused until ours commits.
# Every change both sides acknowledged must be in the table at the end.
#
# Usage: tests/harbour/lock_schemes.sh BUILD_DIR [ROWS]
# Harbour is found through HARBOUR_DIR (its bin/hbmk2) or hbmk2 on PATH.
# Exit status: 0 all held, 1 a lock was not seen, 77 Harbour is not there.
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR [ROWS]}" && pwd)
rows=${2:-300000}
here=$(cd "$(dirname "$0")" && pwd)
tessaline="$build/tessaline"
[ -x "$tessaline" ] || { echo "no $tessaline: build the project first" >&2; exit 2; }
hbmk2=""
if [ -n "${HARBOUR_DIR:-}" ] && [ -x "$HARBOUR_DIR/bin/hbmk2" ]; then hbmk2="$HARBOUR_DIR/bin/hbmk2"
elif command -v hbmk2 >/dev/null; then hbmk2=$(command -v hbmk2)
fi
if [ -z "$hbmk2" ]; then
  echo "Harbour not found: set HARBOUR_DIR to its installation or put hbmk2 on PATH. Nothing was tested." >&2
  exit 77
fi
work=$(mktemp -d /tmp/tessaline-harbour-locks-XXXXXX)
trap 'rm -rf "$work"' EXIT
(cd "$work" && "$hbmk2" -quiet -gtcgi -o"$work/lock_peer" "$here/lock_peer.prg" >/dev/null) ||
  { echo "hbmk2 could not build lock_peer.prg" >&2; exit 2; }
peer="$work/lock_peer"

# A table of ids 0 .. rows-1, n = 0, kept as a master copy.
master="$work/master"
mkdir -p "$master"
{
  echo "CREATE TABLE digits.dbf (d INTEGER)"
  for d in 0 1 2 3 4 5 6 7 8 9; do echo "INSERT INTO digits.dbf VALUES ($d)"; done
  echo "CREATE TABLE t.dbf (id INTEGER, n INTEGER, pad CHAR(40))"
  echo "INSERT INTO t.dbf SELECT a.d*100000 + b.d*10000 + c.d*1000 + e.d*100 + f.d*10 + g.d, 0, 'x' FROM digits.dbf a, digits.dbf b, digits.dbf c, digits.dbf e, digits.dbf f, digits.dbf g WHERE a.d*100000 + b.d*10000 + c.d*1000 + e.d*100 + f.d*10 + g.d < $rows"
} >"$work/make.sql"
"$tessaline" run "$master" "$work/make.sql" >/dev/null

failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
fresh() { rm -rf "$work/t"; cp -r "$master" "$work/t"; }
first_n() { "$tessaline" list "$work/t" <(echo "SELECT n FROM t.dbf WHERE id = 0") | tail -1 | tr -d "\t\r "; }
sum_n() { "$tessaline" list "$work/t" <(echo "SELECT SUM(n) FROM t.dbf") | tail -1 | tr -d "\t\r "; }
echo "UPDATE t.dbf SET n = n + 1" >"$work/update.sql"

printf '%-8s %-18s %-9s %-32s %s\n' rdd scheme lock "Harbour holds, we write" "we write, Harbour locks"
for rdd_scheme in DBFNTX:0 DBFCDX:0 DBFCDX:1 DBFCDX:2 DBFCDX:3 DBFCDX:4 DBFCDX:5 DBFCDX:6; do
  rdd=${rdd_scheme%:*} scheme=${rdd_scheme#*:}
  case $scheme in
    0) name="its own" ;; 1) name="1 Clipper" ;; 2) name="2 COMIX" ;; 3) name="3 VFP" ;;
    4) name="4 Harbour 32-bit" ;; 5) name="5 Harbour 64-bit" ;; 6) name="6 Clipper 2" ;;
  esac
  kinds="rlock flock"
  [ "$scheme" = 0 ] && kinds="$kinds exclusive"  # the same in every scheme
  for kind in $kinds; do
    # Harbour holds the lock for 2 s: a wait of 0.5 s fails "in use", one of
    # 10 s runs once Harbour let go, after Harbour's change.
    fresh
    "$peer" "$rdd" "$scheme" hold "$work/t/t.dbf" "$kind" 2 >"$work/hold.out" &
    holder=$!
    for _ in $(seq 1 1000); do grep -q LOCKED "$work/hold.out" 2>/dev/null && break; sleep 0.01; done
    held="ok"
    if ! grep -q '^LOCKED' "$work/hold.out"; then held="Harbour could not lock"; fi
    if TESSALINE_LOCK_WAIT_MS=500 "$tessaline" run "$work/t" "$work/update.sql" >/dev/null 2>"$work/err"; then
      held="ours ran while Harbour held it"
    elif ! grep -q "is in use by another program" "$work/err"; then
      held="ours failed otherwise: $(head -c 200 "$work/err")"
    fi
    TESSALINE_LOCK_WAIT_MS=10000 "$tessaline" run "$work/t" "$work/update.sql" >/dev/null 2>"$work/err" ||
      held="ours failed after the hold: $(head -c 200 "$work/err")"
    wait "$holder" || true
    grep -q '^DONE' "$work/hold.out" || held="Harbour did not finish: $(tr '\n' ' ' <"$work/hold.out")"
    [ "$held" = ok ] && [ "$(first_n)" != 1001 ] && held="record 1 holds $(first_n), not 1001"
    [ "$held" = ok ] && [ "$(sum_n)" != $((rows + 1000)) ] && held="the sum is $(sum_n), not $((rows + 1000))"

    # Our UPDATE of every row runs; Harbour tries once its journal is there
    # (again when our write ended before Harbour's first try).
    for _ in 1 2 3; do
      fresh
      "$peer" "$rdd" "$scheme" try "$work/t/t.dbf" "$kind" "$work/t/t.dbf.tsj" >"$work/try.out" &
      trier=$!
      sleep 0.2
      seen="ok"
      "$tessaline" run "$work/t" "$work/update.sql" >/dev/null 2>"$work/err" || seen="ours failed: $(head -c 200 "$work/err")"
      wait "$trier" || true
      grep -q '^TOO LATE' "$work/try.out" || break
    done
    if grep -q 'LOCKED AT ONCE' "$work/try.out"; then seen="Harbour locked during our write"
    elif ! grep -q '^REFUSED' "$work/try.out" || ! grep -q '^DONE' "$work/try.out"; then
      seen="Harbour: $(tr '\n' ' ' <"$work/try.out")"
    fi
    [ "$seen" = ok ] && [ "$(first_n)" != 1001 ] && seen="record 1 holds $(first_n), not 1001 (an update lost)"

    printf '%-8s %-18s %-9s %-32s %s\n' "$rdd" "$name" "$kind" "$held" "$seen"
    [ "$held" = ok ] || fail "$rdd scheme $scheme $kind: Harbour holds, we write: $held"
    [ "$seen" = ok ] || fail "$rdd scheme $scheme $kind: we write, Harbour locks: $seen"
  done
done
echo "failures: $failures"
[ "$failures" -eq 0 ]
