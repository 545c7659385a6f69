#!/bin/bash
# Runs statements on a disk that fills up part way through them, at many
# fill levels, and checks that a statement that fails leaves every table file
# byte for byte as it was, at once (no later open needed to put it back),
# with no journal, intent file or new version left over; and that one that
# succeeds leaves the same bytes as on a roomy disk.
#
#   disk_full.sh DRIVER PX_ORACLE [--quick]
#
# Two ways of filling the disk: a small tmpfs (mounting needs root; skipped
# with a message when not permitted), and a file-size limit (RLIMIT_FSIZE,
# SIGXFSZ ignored) that makes writes past a size fail without root.
# Prints trials, failed statements, restored and lost; exits 1 when any
# table was lost.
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
HERE=$(dirname "$(realpath "$0")")
TESTDATA=$HERE/../../testdata

WORK=$(mktemp -d)
MOUNT=$WORK/disk
mkdir -p "$MOUNT"
cleanup() {
  mountpoint -q "$MOUNT" && umount "$MOUNT"
  rm -rf "$WORK"
}
trap cleanup EXIT

if [ $QUICK = 1 ]; then ROWS=3000 STEPS=8; else ROWS=12000 STEPS=40; fi

. "$HERE/tables.sh"

# What a run that succeeds must leave as on a roomy disk: the bytes of every
# file, or for a table made anew (scenarios *_create) the names and sizes.
after_view() { if [[ $1 == *_create* ]]; then folder_shape "$2"; else folder_files "$2"; fi; }

TRIALS=0 FAILED=0 RESTORED=0 LOST=0
# check NAME FOLDER OUTPUT BEFORE AFTER: the state just after one run.
check() {
  local name=$1 folder=$2 out=$3 before=$4 after=$5
  TRIALS=$((TRIALS + 1))
  if grep -q '^ERROR' "$out"; then
    FAILED=$((FAILED + 1))
    if folder_files "$folder" | cmp -s - "$before"; then
      RESTORED=$((RESTORED + 1))
      return
    fi
    echo "LOST: $name: $(cat "$out")"
    folder_files "$folder" | diff "$before" - | head -6
  else
    after_view "$name" "$folder" | cmp -s - "$after" && { RESTORED=$((RESTORED + 1)); return; }
    echo "LOST: $name: the statement succeeded but the files differ from a run on a roomy disk"
  fi
  LOST=$((LOST + 1))
}

# The statements of a scenario (" ;; " between two), one a word, in STATEMENTS.
# A scenario named atomic_* runs them as one script (the driver's --atomic).
driver_flags() { [[ $1 == atomic_* ]] && echo --atomic; }
split_statements() { mapfile -t STATEMENTS < <(printf '%s\n' "${1// ;; /$'\n'}"); }

# scenario NAME MAKER STATEMENT [FLAGS]: prepares the before- and after-states.
prepare() {
  local name=$1 maker=$2 statement=$3 flags=${4:-}
  mkdir -p "$WORK/$name.pristine" "$WORK/$name.roomy"
  $maker "$WORK/$name.pristine" >/dev/null
  folder_files "$WORK/$name.pristine" >"$WORK/$name.before"
  cp -a "$WORK/$name.pristine/." "$WORK/$name.roomy"
  split_statements "$statement"
  "$DRIVER" $flags "$WORK/$name.roomy" "${STATEMENTS[@]}" >"$WORK/$name.out"
  grep -q '^OK' "$WORK/$name.out" && ! grep -q '^ERROR' "$WORK/$name.out" ||
    { echo "FAIL: $name: $(cat "$WORK/$name.out")"; exit 1; }
  after_view "$name" "$WORK/$name.roomy" >"$WORK/$name.after"
}

SCENARIOS=(
  "dbase_memos|make_dbase $ROWS 60|UPDATE memos SET NAME = 'changed ' || ID, NOTE = NOTE || ' and more' WHERE ID % 2 = 0"
  "clipper_indexed|make_clipper 5|UPDATE people SET NAME = 'changed', AGE = AGE + 1, BORN = '2001-02-03' WHERE AGE > 40"
  "other_indexes|make_other_indexes 6|UPDATE hfox SET NAME = 'changed ' || AGE WHERE AGE % 3 = 0"
  "level7_indexed|make_level7 7|UPDATE dBaseVII SET NAME = 'changed', BIRTHDAY = '2001-02-03', BIO = 'memo ' || MONEY WHERE MONEY > 5"
  "paradox_in_place|make_paradox $ROWS|UPDATE keyed SET Name = 'changed ' || Id WHERE Id % 2 = 0"
  "paradox_keyed_insert|make_paradox_indexed $ROWS|INSERT INTO keyed (Id, Name) SELECT -Id, Name FROM keyed WHERE Id % 25 = 0"
  "paradox_keyed_delete|make_paradox_indexed $ROWS|DELETE FROM keyed WHERE Id % 90 = 0"
  "paradox_rewrite|make_paradox $ROWS|UPDATE keyed SET Id = Id + 1000000, Note = 'moved' WHERE Id % 3 = 0"
  "foxpro_alter|make_foxpro $ROWS 1|ALTER TABLE fox.dbf ADD extra char(5), DROP born"
  "foxpro_create_index|make_foxpro $ROWS 0|CREATE INDEX code ON fox.dbf (code)"
  "dbase4_create_index|make_dbase4 7 0|CREATE INDEX name ON dBaseIV.dbf (name)"
  "paradox_create|true|CREATE TABLE made (Id integer, Name char(20), Note blob(20,1), PRIMARY KEY (Id))"
  "dbase_create|true|CREATE TABLE made.dbf (ID integer, NAME char(20), NOTE blob)"
  "paradox_drop|make_paradox_family $ROWS|DROP TABLE keyed"
  "foxpro_drop|make_foxpro $ROWS 1|DROP TABLE fox.dbf"
  # A script as one step over three tables: the copies of the tables, the
  # journals and the rewrite all need room; a failure anywhere puts all
  # three back (storage/script_transaction.h).
  "atomic_script|make_three $ROWS $ROWS 40|UPDATE keyed SET Name = 'changed ' || Id WHERE Id % 2 = 0 ;; UPDATE memos SET NAME = 'changed ' || ID, NOTE = NOTE || ' and more' WHERE ID % 2 = 0 ;; UPDATE wide SET NAME = 'changed ' || ID WHERE ID % 3 <> 0 ;; UPDATE keyed SET Id = Id + 1000000, Note = 'moved' WHERE Id % 3 = 0"
)
# With ONLY set, only the scenarios whose name holds that text run.
for i in "${!SCENARIOS[@]}"; do [[ ${SCENARIOS[i]%%|*} == *"${ONLY:-}"* ]] || unset 'SCENARIOS[i]'; done
for s in "${SCENARIOS[@]}"; do
  IFS='|' read -r name maker statement <<<"$s"
  flags=$(driver_flags "$name")
  prepare "$name" "$maker" "$statement" "$flags"
done

# 1. A small tmpfs, sized from just above the tables to three times them
# (further for a script of one step).
if mount -t tmpfs -o size=64k tmpfs "$MOUNT" 2>/dev/null; then
  umount "$MOUNT"
  for s in "${SCENARIOS[@]}"; do
    IFS='|' read -r name maker statement <<<"$s"
  flags=$(driver_flags "$name")
    split_statements "$statement"
    used=$(du -sk "$WORK/$name.pristine" | cut -f1)
    for ((i = 0; i < STEPS; i++)); do
      # A script of one step first copies the tables it changes: its sizes
      # reach further, to where it succeeds.
      span=1
      [[ $name == atomic_* ]] && span=3
      size=$((used + 64 + i * span * used / STEPS))
      # A table made in an empty folder: from one page (4k) up.
      [ -z "$(ls -A "$WORK/$name.pristine")" ] && size=$((4 + 4 * i))
      mount -t tmpfs -o size=${size}k tmpfs "$MOUNT"
      cp -a "$WORK/$name.pristine/." "$MOUNT"
      "$DRIVER" $flags "$MOUNT" "${STATEMENTS[@]}" >"$WORK/out" 2>&1
      check "$name tmpfs ${size}k" "$MOUNT" "$WORK/out" "$WORK/$name.before" "$WORK/$name.after"
      umount "$MOUNT"
    done
  done
  echo "tmpfs:        trials $TRIALS   failed statements $FAILED   restored $RESTORED   lost $LOST"
else
  echo "SKIP tmpfs runs: mounting a tmpfs is not permitted here (needs root)"
fi

# 2. A file-size limit, from just above the largest table file up: the
# journal, appended memos and new versions cannot grow past it.
T0=$TRIALS F0=$FAILED R0=$RESTORED L0=$LOST
for s in "${SCENARIOS[@]}"; do
  IFS='|' read -r name maker statement <<<"$s"
  flags=$(driver_flags "$name")
  split_statements "$statement"
  largest=$(find "$WORK/$name.pristine" -type f -printf '%s\n' | sort -n | tail -1)
  base=$((largest + 1))
  # A table made in an empty folder: from one byte up to the largest file it makes.
  [ -z "$largest" ] && base=1 largest=$(find "$WORK/$name.roomy" -type f -printf '%s\n' | sort -n | tail -1)
  for ((i = 0; i < STEPS; i++)); do
    limit=$((base + i * largest / STEPS))
    trial=$WORK/trial
    rm -rf "$trial"
    cp -a "$WORK/$name.pristine" "$trial"
    # Through a pipe: the limit is for the table files, not for the output.
    (trap '' XFSZ; exec prlimit --fsize=$limit "$DRIVER" $flags "$trial" "${STATEMENTS[@]}") 2>&1 | cat >"$WORK/out"
    check "$name limit $limit" "$trial" "$WORK/out" "$WORK/$name.before" "$WORK/$name.after"
  done
done
echo "size limit:   trials $((TRIALS - T0))   failed statements $((FAILED - F0))   restored $((RESTORED - R0))   lost $((LOST - L0))"
echo "total:        trials $TRIALS   failed statements $FAILED   restored $RESTORED   lost $LOST"
[ $LOST = 0 ]
