#!/bin/bash
# Has Harbour seek every record through each .ntx (and a .cdx not named
# after its table) after our statements changed the tables, and hold an
# index's read lock while we write (the write waits for it): builds index_make.prg and index_seek.prg with
# Harbour's hbmk2, makes the Clipper tables in a scratch folder, runs
# updates, inserts and deletes on them with our command line, then seeks.
#
#   seek_after_writes.sh BUILD_DIR
#
# Harbour is found through HARBOUR_DIR (its bin/hbmk2) or hbmk2 on PATH.
# Prints index_seek's OK/FAIL lines; exits 1 when any index fails.
set -eu
if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
TESSALINE=$(realpath "$1")/tessaline
if [ -n "${HARBOUR_DIR:-}" ] && [ -x "$HARBOUR_DIR/bin/hbmk2" ]; then HBMK2=$HARBOUR_DIR/bin/hbmk2
elif command -v hbmk2 >/dev/null; then HBMK2=$(command -v hbmk2)
else
  echo "Harbour not found: set HARBOUR_DIR to its installation or put hbmk2 on PATH. Nothing was tested." >&2
  exit 2
fi
HERE=$(dirname "$(realpath "$0")")
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

(cd "$WORK" && "$HBMK2" -q -o"$WORK/index_make" "$HERE/index_make.prg" >/dev/null &&
  "$HBMK2" -q -o"$WORK/index_seek" "$HERE/index_seek.prg" >/dev/null &&
  "$HBMK2" -q -o"$WORK/index_hold" "$HERE/index_hold.prg" >/dev/null)
mkdir "$WORK/tables"
"$WORK/index_make" "$WORK/tables"
cat >"$WORK/changes.sql" <<'SQL'
UPDATE people SET NAME = 'Zed', AGE = 99, SALARY = -1234.5, CITY = 'Tacna', BORN = '1999-12-31' WHERE NAME = 'Ana'
INSERT INTO people (NAME, CITY, AGE, SALARY, BORN, ACTIVE) VALUES ('aardvark', 'Lima', 5, 0.5, '2001-02-03', True)
DELETE FROM people WHERE AGE = 25
UPDATE people SET BORN = NULL, ACTIVE = NOT ACTIVE WHERE AGE > 50
INSERT INTO many (CODE, QTY) SELECT 'Z' || SUBSTR(CODE, 2), QTY + 1 FROM many
UPDATE many SET CODE = 'A' || SUBSTR(CODE, 2) WHERE QTY < 10
DELETE FROM many WHERE QTY = 50
SQL
cat >"$WORK/acc.sql" <<'SQL'
UPDATE acc SET NAME = 'élias' WHERE NAME LIKE 'jos%'
INSERT INTO acc (NAME) VALUES ('ñu')
SQL
cat >"$WORK/fox.sql" <<'SQL'
UPDATE fox SET NAME = 'zorro' WHERE AGE = 20
INSERT INTO fox (NAME, AGE) SELECT NAME || 'x', AGE + 1 FROM fox
DELETE FROM fox WHERE AGE = 31
SQL
# Harbour seeking in pname.ntx for a second: our statement waits for it.
"$WORK/index_hold" "$WORK/tables/people.dbf" "$WORK/tables/pname.ntx" 1000 >/dev/null &
sleep 0.3
start=$(date +%s%N)
TESSALINE_LOCK_WAIT_MS=5000 "$TESSALINE" run "$WORK/tables" "$WORK/changes.sql" >/dev/null
waited=$((($(date +%s%N) - start) / 1000000))
wait
if [ $waited -ge 500 ]; then echo "OK waited ${waited} ms for Harbour's read lock"
else echo "FAIL wrote in ${waited} ms while Harbour held pname.ntx's read lock"; failed=1; fi
"$TESSALINE" run "$WORK/tables/foreign" "$WORK/fox.sql" >/dev/null
rm "$WORK/tables/accents/aspanish.ntx"  # made under a Spanish code page: we refuse to write its table
"$TESSALINE" run "$WORK/tables/accents" "$WORK/acc.sql" >/dev/null
cd "$WORK/tables"
"$WORK/index_seek" people.dbf pname.ntx page.ntx psalary.ntx pborn.ntx pactive.ntx pcombo.ntx pdesc.ntx pcity.ntx pdborn.ntx
"$WORK/index_seek" many.dbf mcode.ntx
cd foreign
"$WORK/index_seek" fox.dbf extra.cdx
cd ../accents
"$WORK/index_seek" acc.dbf aupper.ntx
exit ${failed:-0}
