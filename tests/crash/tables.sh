# Tables and folder listings shared by the crash and full-disk runs; sourced,
# with PYTHON and PX_ORACLE set by the caller.

# make_dbase ROWS NOTE_REPEATS FOLDER: a dBASE III table with memos,
# written by python3-dbf.
make_dbase() {
  "$PYTHON" - "$3/memos.dbf" "$1" "$2" <<'PY'
import dbf, sys
t = dbf.Table(sys.argv[1], 'ID N(8,0); NAME C(40); NOTE M', dbf_type='db3', codepage='cp1252')
t.open(dbf.READ_WRITE)
for i in range(1, int(sys.argv[2]) + 1):
    t.append((i, 'name %d' % i, ('note %d ' % i) * (1 + i % int(sys.argv[3]))))
t.close()
PY
}

# make_wide ROWS FOLDER: a dBASE III table of 260-byte records without
# memos, written by python3-dbf; a few MB, so that a statement changing it
# fills the journal's page cache more than once.
make_wide() {
  "$PYTHON" - "$2/wide.dbf" "$1" <<'PY'
import dbf, sys
t = dbf.Table(sys.argv[1], 'ID N(8,0); NAME C(250)', dbf_type='db3', codepage='cp1252')
t.open(dbf.READ_WRITE)
for i in range(1, int(sys.argv[2]) + 1):
    t.append((i, 'name %d' % i))
t.close()
PY
}

# make_paradox ROWS FOLDER: a keyed Paradox table with memos, written by pxlib.
make_paradox() {
  awk -v rows="$1" 'BEGIN {
    for (i = 1; i <= rows; i++) {
      note = "note " i
      for (j = 0; j < i % 90; j++) note = note "x"
      printf "%d\tname %d\t%s\n", i, i, note
    }
  }' | "$PX_ORACLE" create "$2/keyed.db" 1 "Id:I,Name:A30,Note:M20" "$2/keyed.mb"
}

# make_paradox_indexed ROWS FOLDER: the same with its primary index, which
# pxlib does not write: deleting the last row (its memo is stored in the .MB,
# so the table is written anew) makes it. Needs $DRIVER.
make_paradox_indexed() { make_paradox "$1" "$2" && "$DRIVER" "$2" "DELETE FROM keyed WHERE Id = $1" >/dev/null; }

# make_paradox_family ROWS FOLDER: the keyed table with memos and its primary
# index, and secondary indexes of both kinds: one named as its field (Name,
# .X02/.Y02) and a named one (.XG0/.YG0). Needs $DRIVER.
make_paradox_family() {
  make_paradox_indexed "$1" "$2" &&
    "$DRIVER" "$2" "CREATE INDEX Name ON keyed (Name)" "CREATE INDEX byid ON keyed (Id)" | grep -c '^OK' | grep -qx 2
}

# make_paradox_unkeyed ROWS FOLDER: a Paradox table without a key, written by
# pxlib, with Paradox's descending index over its Long field 1 beside it
# (still empty, as Paradox left it). Needs $TESTDATA.
make_paradox_unkeyed() {
  awk -v rows="$1" 'BEGIN { for (i = 1; i <= rows; i++) printf "%d\tname %d\n", (i * 7919) % 1000, i }' |
    "$PX_ORACLE" create "$2/plain.db" 0 "Id:I,Name:A30" || return 1
  for ext in xg0 yg0; do cp "$TESTDATA/paradox/joins/indexed.$ext" "$2/plain.$ext" && chmod u+w "$2/plain.$ext" || return 1; done
}

# make_level7 DOUBLINGS FOLDER: the dBASE level 7 sample table (memos,
# autoincrement) with tags on NAME and BIRTHDAY, its rows doubled DOUBLINGS
# times. Needs $DRIVER and $TESTDATA.
make_level7() {
  cp "$TESTDATA/dbase/dBase/dBaseVII.dbf" "$TESTDATA/dbase/dBase/dBaseVII.dbt" "$2/" && chmod u+w "$2"/dBaseVII.* &&
    "$DRIVER" "$2" "CREATE INDEX name ON dBaseVII.dbf (name)" "CREATE INDEX born ON dBaseVII.dbf (birthday)" || return 1
  for ((i = 0; i < $1; i++)); do
    "$DRIVER" "$2" "INSERT INTO dBaseVII (NAME, BIRTHDAY, MONEY) SELECT NAME, BIRTHDAY, MONEY + $i FROM dBaseVII" || return 1
  done
}

# make_foxpro ROWS TAGGED FOLDER: a Visual FoxPro table with a memo and
# nullable fields (some NULL), written by python3-dbf; TAGGED 1 gives it a
# structural .cdx with one tag, on CODE. Needs $DRIVER when tagged.
make_foxpro() {
  "$PYTHON" - "$3/fox.dbf" "$1" <<'PY' || return 1
import dbf, sys
t = dbf.Table(sys.argv[1], 'ID I; CODE C(10); NAME C(30) NULL; NOTE M; BORN D NULL', dbf_type='vfp', codepage='cp1252')
t.open(dbf.READ_WRITE)
for i in range(1, int(sys.argv[2]) + 1):
    t.append((i, 'c%05d' % (i * 7919 % 100000), None if i % 7 == 0 else 'name %d' % i, ('note %d ' % i) * (1 + i % 40),
              None if i % 5 == 0 else dbf.Date(2000, 1 + i % 12, 1 + i % 28)))
t.close()
PY
  [ "$2" = 1 ] || return 0
  "$DRIVER" "$3" "CREATE INDEX code ON fox.dbf (code)" | grep -q '^OK'
}

# make_dbase4 DOUBLINGS TAGGED FOLDER: the dBASE IV sample table (memos), its
# rows doubled DOUBLINGS times; TAGGED 1 gives it a production .MDX with one
# tag, on NAME. Needs $DRIVER and $TESTDATA.
make_dbase4() {
  cp "$TESTDATA/dbase/dBase/dBaseIV.dbf" "$TESTDATA/dbase/dBase/dBaseIV.dbt" "$3/" && chmod u+w "$3"/dBaseIV.* || return 1
  for ((i = 0; i < $1; i++)); do
    "$DRIVER" "$3" "INSERT INTO dBaseIV (NAME, BIRTHDAY, MONEY) SELECT NAME, BIRTHDAY, MONEY + $i FROM dBaseIV" || return 1
  done
  [ "$2" = 1 ] || return 0
  "$DRIVER" "$3" "CREATE INDEX name ON dBaseIV.dbf (name)" | grep -q '^OK'
}

# make_three PX_ROWS DBF_ROWS NOTE_REPEATS FOLDER: the keyed Paradox table
# with memos, the dBASE table with memos and the wide dBASE table, side by
# side, for a script that changes all three.
make_three() { make_paradox "$1" "$4" && make_dbase "$2" "$3" "$4" && make_wide "$2" "$4"; }

# make_clipper DOUBLINGS FOLDER: the Clipper table Harbour wrote (people.dbf)
# with its eight .ntx indexes, its rows doubled DOUBLINGS times (each write
# rebuilding every index). Needs $DRIVER and $TESTDATA.
make_clipper() {
  cp "$TESTDATA/dbase/clipper/people.dbf" "$TESTDATA"/dbase/clipper/p*.ntx "$2/" && chmod u+w "$2"/* || return 1
  for ((i = 0; i < $1; i++)); do
    "$DRIVER" "$2" "INSERT INTO people (NAME, CITY, AGE, SALARY, BORN, ACTIVE) SELECT NAME, CITY, AGE, SALARY - $i, BORN, ACTIVE FROM people" || return 1
  done
}

# make_other_indexes DOUBLINGS FOLDER: the table Harbour wrote with a
# compound index of another name (fox.dbf, here hfox.dbf, and extra.cdx),
# and a non-compact .idx on NAME that XBase::Index makes, its rows doubled
# DOUBLINGS times (each write rebuilding both). Needs $DRIVER and $TESTDATA.
make_other_indexes() {
  cp "$TESTDATA/dbase/clipper/foreign/fox.dbf" "$2/hfox.dbf" && cp "$TESTDATA/dbase/clipper/foreign/extra.cdx" "$2/" &&
    chmod u+w "$2"/* &&
    (cd "$2" && perl -MXBase -MXBase::Index -e '$t = XBase->new("hfox.dbf") or die; XBase::idx->create($t, "names.idx", "NAME") or die') ||
    return 1
  for ((i = 0; i < $1; i++)); do
    "$DRIVER" "$2" "INSERT INTO hfox (NAME, AGE) SELECT SUBSTR(NAME, 1, 8) || '$i', AGE + $i FROM hfox" || return 1
  done
}

# make_clipper_keyed DOUBLINGS PX_ROWS FOLDER: the Clipper table with its
# .ntx indexes beside the keyed Paradox table. Needs $DRIVER and $TESTDATA.
make_clipper_keyed() { make_clipper "$1" "$3" && make_paradox "$2" "$3"; }

# The names and bytes of every file in a folder. The folder's lock file
# (storage/table_lock.h) holds no data and stays once made: left out.
table_files() { ls -A | grep -vx '.tessaline.lock' | sort; }
# (sha256sum reads its standard input when the folder is empty: not the
# caller's.)
folder_files() { (cd "$1" && table_files && sha256sum $(table_files) </dev/null); }
# Names and sizes only: for a table made anew, whose Paradox header holds the
# time it was made (a second later, other bytes).
folder_shape() { (cd "$1" && table_files && for f in $(table_files); do stat -c '%s %n' "$f"; done); }
