#!/bin/bash
# Kills a statement at every fsync, rename, unlink, ftruncate and write
# (write, pwrite, pwritev) it makes, one trial per call, and checks that the
# next open finds each table exactly as it was before the statement or after
# it: same rows, same bytes, no journal, intent file or new version left over.
# Every state a table ends in is also read by an independent reader
# (python3-dbf, pxlib).
#
#   kill_every_syscall.sh DRIVER PX_ORACLE [--quick]
#
# DRIVER is engine/statement_driver, PX_ORACLE formats/paradox/px_oracle
# (both in the build folder). --quick uses smaller tables and kills at a
# sample of the calls (a few hundred trials in all); without it every call
# of every statement is a trial. strace's fault injection does the killing:
# SIGKILL on entry to the Nth call of one system call.
# Prints the trials, how many came back before or after, and how many were
# lost; exits 1 when any was lost.
set -u
if [ $# -lt 2 ]; then
  echo "usage: $0 DRIVER PX_ORACLE [--quick]" >&2
  exit 2
fi
DRIVER=$(realpath "$1")
PX_ORACLE=$(realpath "$2")
QUICK=0
[ "${3:-}" = "--quick" ] && QUICK=1
PYTHON=/usr/bin/python3  # Debian's, which has python3-dbf
if ! command -v strace >/dev/null; then
  echo "SKIP: strace is not installed" >&2
  exit 77
fi
if ! strace -qq -o /dev/null true 2>/dev/null; then
  echo "SKIP: this machine does not allow ptrace" >&2
  exit 77
fi

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
SYSCALLS=fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat,ftruncate,pwrite64,pwritev,write
SAMPLE=25  # calls of one kind killed at in --quick mode

if [ $QUICK = 1 ]; then DBF_ROWS=2000 PX_ROWS=1500 NOTE=40 DOUBLINGS=7 FOX_ROWS=1500 NTX_DOUBLINGS=4;
else DBF_ROWS=12000 PX_ROWS=8000 NOTE=60 DOUBLINGS=11 FOX_ROWS=8000 NTX_DOUBLINGS=8; fi

HERE=$(dirname "$(realpath "$0")")
TESTDATA=$HERE/../../testdata
. "$HERE/tables.sh"

# What a folder holds after an open: the rows as we read them (or the error
# that there is no such table, its folder's name left out), the bytes of
# every file, and the names of all of them (leftovers included).
# TABLE may name several tables, separated by blanks.
state() {
  local folder=$1 table
  for table in $2; do
    "$DRIVER" "$folder" "SELECT * FROM $table ORDER BY 1" | sed "s|$folder|FOLDER|g"
  done
  if [ "$2" = made ]; then folder_shape "$folder"; else folder_files "$folder"; fi
}

# The independent reader must read the state too, where the table is.
oracle_reads() {
  local folder=$1 table
  if [ $# -gt 2 ] || [[ $2 == *" "* ]]; then
    for table in $2; do oracle_reads "$folder" "$table" || return 1; done
    return 0
  fi
  table=$2
  ls "$folder" | grep -qiE "^$table\.dbf?\$" || return 0
  case $table in
    wide) "$PYTHON" -c "
import dbf, sys
t = dbf.Table(sys.argv[1]); t.open()
sys.exit(0 if sum(1 for r in t if r.name) == len(t) else 1)" "$folder/wide.dbf" ;;
    memos) "$PYTHON" -c "
import dbf, sys
t = dbf.Table(sys.argv[1]); t.open()
n = sum(1 for r in t if len(r.note) >= 0)
sys.exit(0 if n == len(t) else 1)" "$folder/memos.dbf" ;;
    keyed) "$PX_ORACLE" dump "$folder/keyed.db" "$folder/keyed.mb" >/dev/null ;;
    # pxlib warns about the empty block of Paradox's own (before) index.
    plain) "$PX_ORACLE" dump "$folder/plain.db" >/dev/null && "$PX_ORACLE" dump "$folder/plain.xg0" >/dev/null 2>&1 ;;
    dBaseVII) perl -MXBase::Index -e '$i = XBase::Index->new($ARGV[0], tag => "NAME") or die; $i->prepare_select;
      1 while $i->fetch' "$folder/dBaseVII.mdx" ;;  # no reader here opens level 7 tables, Perl reads the index
    fox) "$PYTHON" -c "
import dbf, sys
t = dbf.Table(sys.argv[1]); t.open()
n = sum(1 for r in t if len(r.note) >= 0)
sys.exit(0 if n == len(t) else 1)" "$folder/fox.dbf" &&
      { [ ! -e "$folder/fox.cdx" ] || perl -MXBase::Index -e '$i = XBase::Index->new($ARGV[0], tag => "CODE", type => "C")
          or die; $i->prepare_select; 1 while $i->fetch' "$folder/fox.cdx"; } ;;
    people) "$PYTHON" -c "
import dbf, sys
t = dbf.Table(sys.argv[1]); t.open()
sys.exit(0 if sum(1 for r in t if r.name) == len(t) else 1)" "$folder/people.dbf" &&
      for ntx in pname page pdesc pcombo; do
        perl -MXBase::Index -e '$i = XBase::Index->new($ARGV[0], type => "C") or die; $i->prepare_select; 1 while $i->fetch' \
          "$folder/$ntx.ntx" || exit 1
      done ;;
    hfox) perl -MXBase -e '$t = XBase->new($ARGV[0]) or die; for $n (0 .. $t->last_record) { $t->get_record($n) }' \
        "$folder/hfox.dbf" &&
      perl -MXBase::Index -e '$i = XBase::Index->new($ARGV[0], tag => "BYNAME", type => "C") or die; $i->prepare_select;
        1 while $i->fetch' "$folder/extra.cdx" &&
      perl -MXBase::Index -e '$i = XBase::Index->new($ARGV[0], type => "C") or die; $i->prepare_select; 1 while $i->fetch' \
        "$folder/names.idx" ;;
    made) if [ -e "$folder/made.db" ]; then "$PX_ORACLE" dump "$folder/made.db" >/dev/null
      else "$PYTHON" -c "
import dbf, sys
t = dbf.Table(sys.argv[1]); t.open()
sys.exit(0 if len(t) == 0 and len(t.field_names) == 3 else 1)" "$folder/made.dbf"; fi ;;
    dBaseIV) perl -MXBase -e '$t = XBase->new($ARGV[0]) or die; for $n (0 .. $t->last_record) { $t->get_record($n) }' \
        "$folder/dBaseIV.dbf" &&
      { [ ! -e "$folder/dBaseIV.mdx" ] || perl -MXBase::Index -e '$i = XBase::Index->new($ARGV[0], tag => "NAME") or die;
          $i->prepare_select; 1 while $i->fetch' "$folder/dBaseIV.mdx"; } ;;
  esac
}

TOTAL=0 BEFORE=0 AFTER=0 LOST=0
# run_scenario NAME MAKER TABLE STATEMENT [KEPT]: KEPT names a file of the
# table that an after-state may hold with its before-bytes (see ALTER below).
# With ONLY set, only the scenarios whose name holds that text run. With
# DRIVER_FLAGS set (--atomic), STATEMENT holds one statement a line, run as
# one script, and TABLE the tables it changes.
run_scenario() {
  local name=$1 maker=$2 table=$3 kept=${5:-}
  local -a statement
  mapfile -t statement <<<"$4"
  [[ $name == *"${ONLY:-}"* ]] || return 0
  local pristine=$WORK/$name.pristine reference=$WORK/$name.reference
  mkdir -p "$pristine"
  $maker "$pristine" >/dev/null || { echo "FAIL: cannot make the table of $name"; LOST=$((LOST + 1)); return; }
  state "$pristine" "$table" >"$WORK/$name.before"
  # A clean run gives the after-state and how often each call is made.
  cp -a "$pristine" "$reference"
  strace -f -qq -o "$WORK/$name.trace" -e trace=$SYSCALLS "$DRIVER" ${DRIVER_FLAGS:-} "$reference" "${statement[@]}" \
    >"$WORK/$name.out"
  # FAILS=1: the script's last statement fails, so the run puts every table back.
  if ! grep -q '^OK' "$WORK/$name.out" || { grep -q '^ERROR' "$WORK/$name.out" && [ "${FAILS:-0}" = 0 ]; }; then
    echo "FAIL: $name: the statement itself fails: $(cat "$WORK/$name.out")"
    LOST=$((LOST + 1))
    return
  fi
  state "$reference" "$table" >"$WORK/$name.after"
  for s in before after; do
    local check=$WORK/$name.$s.folder
    if [ $s = before ]; then cp -a "$pristine" "$check"; else cp -a "$reference" "$check"; fi
    oracle_reads "$check" "$table" || { echo "FAIL: $name: the independent reader cannot read the $s-state"; LOST=$((LOST + 1)); }
  done
  : >"$WORK/$name.after-kept"
  if [ -n "$kept" ]; then
    local check=$WORK/$name.after-kept.folder
    cp -a "$reference" "$check" && cp -a "$pristine/$kept" "$check/$kept"
    state "$check" "$table" >"$WORK/$name.after-kept"
    oracle_reads "$check" "$table" || { echo "FAIL: $name: the independent reader cannot read the after-state with the old $kept"; LOST=$((LOST + 1)); }
  fi
  local counts
  counts=$(sed -nE 's/^[0-9]+ +([a-z0-9_]+)\(.*/\1/p' "$WORK/$name.trace" | sort | uniq -c)
  local trials=0 before=0 after=0 lost=0
  while read -r count call; do
    local n step=1
    [ $QUICK = 1 ] && [ "$count" -gt $SAMPLE ] && step=$(((count + SAMPLE - 1) / SAMPLE))
    for ((n = 1; n <= count; n += step)); do
      local trial=$WORK/$name.trial
      rm -rf "$trial"
      cp -a "$pristine" "$trial"
      { strace -f -qq -o /dev/null -e trace=$call -e inject=$call:signal=KILL:when=$n \
          "$DRIVER" ${DRIVER_FLAGS:-} "$trial" "${statement[@]}" >/dev/null 2>&1; } 2>/dev/null
      state "$trial" "$table" >"$WORK/$name.got"
      trials=$((trials + 1))
      if cmp -s "$WORK/$name.got" "$WORK/$name.before"; then
        before=$((before + 1))
      elif cmp -s "$WORK/$name.got" "$WORK/$name.after"; then
        after=$((after + 1))
      elif [ -n "$kept" ] && cmp -s "$WORK/$name.got" "$WORK/$name.after-kept"; then
        after=$((after + 1))
      else
        lost=$((lost + 1))
        echo "LOST: $name, killed at $call #$n:"
        diff "$WORK/$name.before" "$WORK/$name.got" | head -8
        cp -a "$trial" "$WORK/$name.lost.$call.$n"
      fi
    done
  done <<<"$counts"
  printf '%-20s trials %5d   restored %5d (before %d, after %d)   lost %d\n' \
    "$name" $trials $((before + after)) $before $after $lost
  TOTAL=$((TOTAL + trials)) BEFORE=$((BEFORE + before)) AFTER=$((AFTER + after)) LOST=$((LOST + lost))
}

# Memos rewritten and appended, every other row changed: in place, journaled.
run_scenario dbase_memos "make_dbase $DBF_ROWS $NOTE" memos \
  "UPDATE memos SET NAME = 'changed ' || ID, NOTE = NOTE || ' and more' WHERE ID % 2 = 0"
# Most rows of a table of several MB changed: full page caches are written
# out by a second thread while the statement goes on.
run_scenario dbase_spills "make_wide 24000" wide "UPDATE wide SET NAME = 'changed ' || ID WHERE ID % 3 <> 0"
# A level 7 table's memos and indexed fields changed: the table and memo file
# in place, its .MDX rebuilt at commit, all journaled.
run_scenario level7_indexed "make_level7 $DOUBLINGS" dBaseVII \
  "UPDATE dBaseVII SET NAME = 'changed', BIRTHDAY = '2001-02-03', BIO = 'memo ' || MONEY WHERE MONEY > 5"
# A Clipper table's keys changed: the table in place, its eight .ntx indexes
# (of other names than the table's) rebuilt at commit, all journaled.
run_scenario clipper_indexed "make_clipper $NTX_DOUBLINGS" people \
  "UPDATE people SET NAME = 'changed', AGE = AGE + 1, BORN = '2001-02-03' WHERE AGE > 40"
# A table with a compound index of another name and a non-compact .idx:
# both rebuilt at commit, journaled with the table.
run_scenario other_indexes "make_other_indexes $NTX_DOUBLINGS" hfox \
  "UPDATE hfox SET NAME = 'changed ' || AGE WHERE AGE % 3 = 0"
# Keys and memos kept: the rows change in place, journaled.
run_scenario paradox_in_place "make_paradox $PX_ROWS" keyed "UPDATE keyed SET Name = 'changed ' || Id WHERE Id % 2 = 0"
# The same on a table of a few MB: rows are written as the scan reaches them,
# and full page caches go to the file while the statement goes on.
run_scenario paradox_spills "make_paradox 45000" keyed "UPDATE keyed SET Name = 'changed ' || Id WHERE Id % 3 <> 0"
# Rows added before the first (full blocks split) and rows deleted: the data
# and index blocks change in place, journaled.
run_scenario paradox_keyed_insert "make_paradox_indexed $PX_ROWS" keyed \
  "INSERT INTO keyed (Id, Name) SELECT -Id, Name FROM keyed WHERE Id % 25 = 0"
run_scenario paradox_keyed_delete "make_paradox_indexed $PX_ROWS" keyed "DELETE FROM keyed WHERE Id % 90 = 0"
# Keys and memos changed: the table, index and blob file are written anew and renamed.
run_scenario paradox_rewrite "make_paradox $PX_ROWS" keyed \
  "UPDATE keyed SET Id = Id + 1000000, Note = 'moved' WHERE Id % 3 = 0"
# Rows deleted from a table without a key: the table and its index (whose
# entries give each row's place) are written anew and renamed.
run_scenario paradox_unkeyed_index "make_paradox_unkeyed $PX_ROWS" plain "DELETE FROM plain WHERE Id % 7 = 0"

# Data definition: ALTER writes the .dbf anew beside the table and renames it
# over the old, then does the same with the .cdx it rebuilds. Between the two
# renames the old .cdx stays: record numbers and values keep their bytes, so
# it holds the very keys of the new .dbf and the table is whole (after), only
# the .cdx's bytes (its change counter, its page layout) are the old ones.
# A new index file is
# claimed by the header only after it is in place, and the header lets an
# index go before the file is removed; meanwhile the file has a second name
# that the next open settles by the header (formats/dbase), so an index file
# the header does not claim is never a state a crash leaves: it counts as lost.
run_scenario foxpro_alter_add "make_foxpro $FOX_ROWS 1" fox "ALTER TABLE fox.dbf ADD extra char(5), ADD more integer" fox.cdx
run_scenario foxpro_alter_drop "make_foxpro $FOX_ROWS 1" fox "ALTER TABLE fox.dbf DROP born" fox.cdx
run_scenario foxpro_create_index "make_foxpro $FOX_ROWS 0" fox "CREATE INDEX code ON fox.dbf (code)"
run_scenario foxpro_drop_index "make_foxpro $FOX_ROWS 1" fox "DROP INDEX fox.dbf.code"
run_scenario dbase4_create_index "make_dbase4 $DOUBLINGS 0" dBaseIV "CREATE INDEX name ON dBaseIV.dbf (name)"
run_scenario dbase4_drop_index "make_dbase4 $DOUBLINGS 1" dBaseIV "DROP INDEX dBaseIV.dbf.name"
# A whole table made and removed: the next open finds it whole or not at
# all, and nothing of it left over (formats' create functions, storage's
# putNewTableInPlace and dropTableFiles).
run_scenario paradox_create true made \
  "CREATE TABLE made (Id integer, Name char(20), Note blob(20,1), PRIMARY KEY (Id))"
run_scenario dbase_create true made "CREATE TABLE made.dbf (ID integer, NAME char(20), NOTE blob)"
run_scenario paradox_drop "make_paradox_family $PX_ROWS" keyed "DROP TABLE keyed"
run_scenario dbase4_drop "make_dbase4 $DOUBLINGS 1" dBaseIV "DROP TABLE dBaseIV.dbf"
run_scenario foxpro_drop "make_foxpro $FOX_ROWS 1" fox "DROP TABLE fox.dbf"

# A script run as one step over three tables, Paradox and dBASE: rows
# changed in place, memos appended, full page caches written out, and a
# Paradox rewrite renamed into place last. Killed anywhere, the next open of
# any of them finds all three before the script or all three after it (the
# script record and the before-images beside them, storage/script_transaction.h).
DRIVER_FLAGS=--atomic run_scenario atomic_script "make_three $PX_ROWS $DBF_ROWS $NOTE" "keyed memos wide" \
"UPDATE keyed SET Name = 'changed ' || Id WHERE Id % 2 = 0
UPDATE memos SET NAME = 'changed ' || ID, NOTE = NOTE || ' and more' WHERE ID % 2 = 0
UPDATE wide SET NAME = 'changed ' || ID WHERE ID % 3 <> 0
UPDATE keyed SET Id = Id + 1000000, Note = 'moved' WHERE Id % 3 = 0"
# The same script failing at its last line: killed while it puts the three
# tables back, they are still all before.
FAILS=1 DRIVER_FLAGS=--atomic run_scenario atomic_script_fails "make_three $PX_ROWS $DBF_ROWS $NOTE" "keyed memos wide" \
"UPDATE keyed SET Name = 'changed ' || Id WHERE Id % 2 = 0
UPDATE memos SET NAME = 'changed ' || ID, NOTE = NOTE || ' and more' WHERE ID % 2 = 0
UPDATE wide SET NAME = 'changed ' || ID WHERE ID % 3 <> 0
UPDATE keyed SET Id = Id + 1000000, Note = 'moved' WHERE Id % 3 = 0
UPDATE memos SET ID = 'not a number'"
# One step over a Clipper table, whose writes rebuild .ntx indexes of other
# names than the table's, and a Paradox table: the indexes go back too.
DRIVER_FLAGS=--atomic run_scenario atomic_clipper "make_clipper_keyed $NTX_DOUBLINGS $PX_ROWS" "people keyed" \
"UPDATE people SET NAME = 'changed', AGE = AGE + 1, BORN = '2001-02-03' WHERE AGE > 40
UPDATE keyed SET Name = 'changed ' || Id WHERE Id % 2 = 0"

printf '%-20s trials %5d   restored %5d (before %d, after %d)   lost %d\n' \
  total $TOTAL $((BEFORE + AFTER)) $BEFORE $AFTER $LOST
[ $LOST = 0 ]
