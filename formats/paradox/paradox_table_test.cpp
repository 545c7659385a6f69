// Writing Paradox tables, checked by reading them back with pxlib and with
// our reader, and by comparing bytes where nothing may change.
#include "formats/paradox/paradox_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <functional>
#include <optional>

#include "formats/paradox/binary_file.h"
#include "formats/paradox/table_check.h"
#include "formats/paradox/table_files.h"
#include "formats/paradox/table_header.h"
#include "formats/paradox/testing/px_oracle.h"
#include "storage/errors.h"
#include "sysutils/testing/file_size_limit.h"
#include "sysutils/testing/test_data.h"

namespace fs = std::filesystem;
using storage::Column;
using storage::ColumnKind;
using storage::KeyRange;
using storage::TableError;
using storage::Value;

namespace {

class ParadoxWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("paradox_write_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Copies a fixture table and its family files into the temp folder.
  fs::path copyFixture(const std::string& relative) {
    const fs::path source = sysutils::testing::testDataFile("paradox/" + relative);
    for (const auto& e : fs::directory_iterator(source.parent_path())) {
      if (e.path().stem() == source.stem()) {
        fs::copy_file(e.path(), dir_ / e.path().filename());
        fs::permissions(dir_ / e.path().filename(), fs::perms::owner_write, fs::perm_options::add);
      }
    }
    return dir_ / source.filename();
  }

  // Every file of the folder and its bytes.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::ifstream in(e.path(), std::ios::binary);
      files[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return files;
  }

  // A keyed table with memos, written by pxlib: Id, Name, Note.
  fs::path pxlibTableWithMemos() {
    const fs::path file = dir_ / "notes.db";
    std::vector<std::string> rows;
    for (int i = 1; i <= 40; ++i)
      rows.push_back(std::to_string(i) + "\tname" + std::to_string(i) + "\t" +
                     (i % 3 == 0 ? "\\N" : std::string(i * 60, static_cast<char>('a' + i % 26))));
    EXPECT_TRUE(paradox::testing::oracleCreate(file, 1, "Id:I,Name:A10,Note:M20", rows, dir_ / "notes.mb"));
    return file;
  }

  fs::path dir_;
};

std::string contentsOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::unique_ptr<storage::Table> open(const fs::path& file, std::vector<std::string> passwords = {}) {
  storage::OpenOptions options;
  options.passwords = std::move(passwords);
  return paradox::openParadoxTable(file, options);
}

struct Row {
  storage::RowId id;
  std::vector<Value> values;
};

std::vector<Row> readRows(storage::Table& table, const KeyRange& range = {}) {
  std::vector<Row> rows;
  auto cursor = table.scan(range);
  while (cursor->next()) {
    Row row{cursor->rowId(), {}};
    for (std::size_t c = 0; c < table.columns().size(); ++c) row.values.push_back(cursor->value(static_cast<int>(c)));
    rows.push_back(std::move(row));
  }
  return rows;
}

Column col(const std::string& name, ColumnKind kind, int size = 0, const std::string& type = "") {
  return {.name = name, .kind = kind, .size = size, .formatType = type};
}

Value txt(const std::string& s) { return Value::text(s); }
Value num(std::int64_t v) { return Value::integer(v); }

std::vector<std::string> pxlibColumn(const fs::path& table, std::size_t column, const fs::path& blobs = {}) {
  auto dump = paradox::testing::oracleDump(table, blobs);
  std::vector<std::string> cells;
  for (const auto& row : dump.rows) cells.push_back(column < row.size() ? row[column] : "?");
  return cells;
}

// A table of most writable types, unkeyed, level 7.
std::vector<Column> mixedColumns() {
  return {col("Name", ColumnKind::Text, 20),      col("Born", ColumnKind::Date),
          col("Small", ColumnKind::Integer, 0, "S"), col("Big", ColumnKind::Integer),
          col("Price", ColumnKind::Number, 0, "$"),  col("Ratio", ColumnKind::Number),
          col("Flag", ColumnKind::Logical),        col("Note", ColumnKind::Memo, 15),
          col("At", ColumnKind::Time),             col("Stamp", ColumnKind::Timestamp),
          col("Id", ColumnKind::Integer, 0, "+"),  col("Raw", ColumnKind::Binary, 6, "Y")};
}

TEST_F(ParadoxWrite, InsertedRowsReadBackInPxlibAndHere) {
  const fs::path file = dir_ / "mixed.db";
  paradox::createParadoxTable(file, mixedColumns(), 0);
  const std::string longNote(5000, 'x');
  {
    auto t = open(file);
    t->begin();
    t->insert({txt("Ñandú"), txt("1996-05-04"), num(-7), num(100000), Value::real(12.5), Value::real(-0.25),
               num(1), txt("short memo"), txt("13:45:30"), txt("2001-02-03 04:05:06"), Value(),
               Value::blob({1, 2, 3})});
    t->insert({txt("Bob"), Value(), Value(), Value(), Value(), Value(), num(0), txt(longNote), Value(), Value(),
               Value(), Value()});
    t->insert({Value(), Value(), Value(), Value(), Value(), Value(), Value(), Value(), Value(), Value(), Value(),
               Value()});
    t->commit();
  }
  auto dump = paradox::testing::oracleDump(file, dir_ / "mixed.mb");
  ASSERT_EQ(dump.rows.size(), 3u);
  EXPECT_EQ(dump.rows[0][0], "Ñandú");
  EXPECT_EQ(dump.rows[0][1], "1996-05-04");
  EXPECT_EQ(dump.rows[0][2], "-7");
  EXPECT_EQ(dump.rows[0][3], "100000");
  EXPECT_EQ(dump.rows[0][4], "12.5");
  EXPECT_EQ(dump.rows[0][5], "-0.25");
  EXPECT_EQ(dump.rows[0][6], "1");
  EXPECT_EQ(dump.rows[0][7], "short memo");
  EXPECT_EQ(dump.rows[0][8], "13:45:30");
  EXPECT_EQ(dump.rows[0][9], "2001-02-03 04:05:06");
  EXPECT_EQ(dump.rows[0][10], "1");
  EXPECT_EQ(dump.rows[0][11], "010203000000");
  EXPECT_EQ(dump.rows[1][6], "0");
  EXPECT_EQ(dump.rows[1][7], longNote);
  EXPECT_EQ(dump.rows[1][10], "2");
  EXPECT_EQ(dump.rows[2][0], "NULL");
  EXPECT_EQ(dump.rows[2][10], "3");

  auto t = open(file);
  auto rows = readRows(*t);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].values[0], txt("Ñandú"));
  EXPECT_EQ(rows[0].values[7], txt("short memo"));
  EXPECT_EQ(rows[1].values[7], txt(longNote));
  EXPECT_EQ(rows[0].values[11], Value::blob({1, 2, 3, 0, 0, 0}));
  for (std::size_t c = 0; c < 12; ++c) {
    if (c != 10) {
      EXPECT_TRUE(rows[2].values[c].isNull()) << c;
    }
  }
  EXPECT_EQ(rows[2].values[10], num(3));
}

TEST_F(ParadoxWrite, NewTablesTakeTheBlockSizeAsked) {
  // 40-byte records: a few blocks of each size, with the index over them.
  const struct {
    int level, asked, made;  // made 0: refused
  } cases[] = {{7, 0, 2048},  {7, 1024, 1024}, {5, 4096, 4096}, {7, 16384, 16384},
               {7, 32768, 32768}, {5, 16384, 0}, {7, 8192, 0},  {7, -1, 0}};
  for (const auto& c : cases) {
    const fs::path file = dir_ / ("blocks" + std::to_string(c.level) + "_" + std::to_string(c.asked) + ".db");
    const std::vector<Column> columns{col("Id", ColumnKind::Integer, 0, c.level >= 5 ? "I" : "S"),
                                      col("Name", ColumnKind::Text, 36)};
    if (c.made == 0) {
      EXPECT_THROW(paradox::createParadoxTable(file, columns, 1, c.level, 1252, c.asked), TableError) << c.asked;
      EXPECT_FALSE(fs::exists(file));
      continue;
    }
    paradox::createParadoxTable(file, columns, 1, c.level, 1252, c.asked);
    const int rows = 3 * (c.made - 6) / 40 + 7;
    auto t = open(file);
    t->begin();
    for (int i = rows - 1; i >= 0; --i) t->insert({num(i), txt("name " + std::to_string(i))});
    t->commit();
    {
      paradox::BinaryFile in(file, paradox::BinaryFile::Mode::Read);
      EXPECT_EQ(paradox::readTableHeader(in).blockSize, c.made);
    }
    const auto ids = pxlibColumn(file, 0);
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(rows)) << c.made;
    EXPECT_EQ(ids.back(), std::to_string(rows - 1));
    KeyRange range;
    range.equal = {num(rows - 2)};
    const auto found = readRows(*t, range);
    ASSERT_EQ(found.size(), 1u) << c.made;
    EXPECT_EQ(found[0].values[1], txt("name " + std::to_string(rows - 2)));
  }
}

TEST_F(ParadoxWrite, TablesWrittenByPxlibOpenWithTheirValues) {
  const fs::path file = dir_ / "keyed.db";
  ASSERT_TRUE(paradox::testing::oracleCreate(
      file, 1, "Id:I,Name:A10,Born:D,Small:S,Price:$,Flag:L,Note:M20,At:T,Stamp:@",
      {"1\tAlice\t1996-05-04\t1\t12.5\t1\tshort\t13:45:30\t2001-02-03 04:05:06",
       "2\tBob\t\\N\t-3\t-1.25\t0\t" + std::string(3000, 'm') + "\t\\N\t\\N",
       "5\t\\N\t2020-02-29\t\\N\t\\N\t\\N\t" + std::string(300, 'q') + "\t00:00:01\t\\N"},
      dir_ / "keyed.mb"));
  auto t = open(file);
  EXPECT_EQ(t->keyColumnCount(), 1);
  auto rows = readRows(*t);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].values[1], txt("Alice"));
  EXPECT_EQ(rows[0].values[2], txt("1996-05-04"));
  EXPECT_EQ(rows[0].values[4], Value::real(12.5));
  EXPECT_EQ(rows[0].values[5], num(1));
  EXPECT_EQ(rows[0].values[6], txt("short"));
  EXPECT_EQ(rows[0].values[7], txt("13:45:30"));
  EXPECT_EQ(rows[0].values[8], txt("2001-02-03 04:05:06"));
  EXPECT_EQ(rows[1].values[3], num(-3));
  EXPECT_EQ(rows[1].values[6], txt(std::string(3000, 'm')));
  EXPECT_EQ(rows[2].values[0], num(5));
  EXPECT_EQ(rows[2].values[6], txt(std::string(300, 'q')));
  EXPECT_TRUE(rows[2].values[1].isNull());

  // Changing a pxlib table keeps it readable by pxlib, memos included.
  t->begin();
  t->update(rows[0].id, {num(1), txt("Alicia"), rows[0].values[2], rows[0].values[3], rows[0].values[4],
                         rows[0].values[5], rows[0].values[6], rows[0].values[7], rows[0].values[8]});
  t->insert({num(3), txt("Carol"), Value(), Value(), Value(), Value(), txt(std::string(100, 'c')), Value(), Value()});
  t->commit();
  EXPECT_EQ(pxlibColumn(file, 1, dir_ / "keyed.mb"), (std::vector<std::string>{"Alicia", "Bob", "Carol", "NULL"}));
  EXPECT_EQ(pxlibColumn(file, 6, dir_ / "keyed.mb"),
            (std::vector<std::string>{"short", std::string(3000, 'm'), std::string(100, 'c'), std::string(300, 'q')}));
}

TEST_F(ParadoxWrite, UpdateAndDeleteKeepOtherRowsAndBlobs) {
  const fs::path file = pxlibTableWithMemos();
  auto t = open(file);
  auto before = readRows(*t);
  ASSERT_EQ(before.size(), 40u);
  ASSERT_EQ(before[39].values[2], txt(std::string(2400, 'o')));

  // Changing another field keeps the memo; a memo can change, grow, vanish;
  // deleted rows free theirs.
  t->begin();
  auto renamed = before[0].values;
  renamed[1] = txt("changed");
  t->update(before[0].id, renamed);
  t->remove(before[1].id);
  auto newMemo = before[3].values;
  newMemo[2] = txt(std::string(5000, 'n'));
  t->update(before[3].id, newMemo);
  auto noMemo = before[4].values;
  noMemo[2] = Value();
  t->update(before[4].id, noMemo);
  // A long memo made short enough to sit in the record drops its blob.
  auto shortMemo = before[39].values;
  shortMemo[2] = txt("short");
  t->update(before[39].id, shortMemo);
  // A row updated twice keeps the blob its first update made.
  auto twice = before[6].values;
  twice[2] = txt(std::string(3000, 't'));
  t->update(before[6].id, twice);
  twice[1] = txt("twice");
  t->update(before[6].id, twice);
  t->commit();

  auto expected = before;
  expected[0].values = renamed;
  expected[3].values = newMemo;
  expected[4].values = noMemo;
  expected[39].values = shortMemo;
  expected[6].values = twice;
  expected.erase(expected.begin() + 1);
  auto after = readRows(*t);
  ASSERT_EQ(after.size(), expected.size());
  for (std::size_t r = 0; r < after.size(); ++r) EXPECT_EQ(after[r].values, expected[r].values) << r;

  auto memos = pxlibColumn(file, 2, dir_ / "notes.mb");
  ASSERT_EQ(memos.size(), expected.size());
  for (std::size_t r = 0; r < memos.size(); ++r)
    EXPECT_EQ(memos[r], expected[r].values[2].isNull() ? "NULL" : expected[r].values[2].asText()) << r;

  // An update of a plain field leaves the blob file alone.
  const auto blobFile = snapshot()["notes.mb"];
  t->begin();
  auto again = after[5].values;
  again[1] = txt("again");
  t->update(after[5].id, again);
  t->commit();
  EXPECT_EQ(snapshot()["notes.mb"], blobFile);
  EXPECT_EQ(readRows(*t)[5].values, again);
}

TEST_F(ParadoxWrite, RollbackAndFailedStatementsLeaveEveryFileAsItWas) {
  const fs::path file = pxlibTableWithMemos();
  const auto original = snapshot();
  auto t = open(file);
  auto rows = readRows(*t);
  t->begin();
  t->remove(rows[0].id);
  auto changed = rows[1].values;
  changed[0] = num(999999);
  t->update(rows[1].id, changed);
  t->rollback();
  EXPECT_EQ(snapshot(), original);

  // A duplicate key is refused and changes nothing.
  t->begin();
  auto duplicate = rows[2].values;
  try {
    t->insert(duplicate);
    FAIL() << "duplicate key accepted";
  } catch (const TableError& e) {
    EXPECT_EQ(e.kind(), TableError::Kind::Constraint);
    EXPECT_NE(std::string(e.what()).find("Key violation in " + file.string()), std::string::npos) << e.what();
  }
  t->commit();
  EXPECT_EQ(snapshot(), original);
  EXPECT_EQ(readRows(*t).size(), rows.size());
}

TEST_F(ParadoxWrite, ValuesThatDoNotFitAreRefusedNamingTheColumn) {
  const fs::path file = dir_ / "limits.db";
  paradox::createParadoxTable(file, {col("Code", ColumnKind::Text, 3), col("Small", ColumnKind::Integer, 0, "S"),
                                     col("Big", ColumnKind::Integer, 0, "I")},
                              0);
  auto t = open(file);
  t->begin();
  struct Case {
    std::vector<Value> row;
    std::string column;
  };
  const Case cases[] = {
      {{txt("ABCD"), Value(), Value()}, "Code"},
      {{txt("€"), Value(), Value()}, ""},  // fits cp1252
      {{Value(), num(32768), Value()}, "Small"},
      {{Value(), num(-32768), Value()}, "Small"},
      {{Value(), Value(), num(2147483648LL)}, "Big"},
      {{Value(), txt("abc"), Value()}, "Small"},
  };
  for (const auto& c : cases) {
    if (c.column.empty()) {
      EXPECT_NO_THROW(t->insert(c.row));
      continue;
    }
    try {
      t->insert(c.row);
      ADD_FAILURE() << "accepted a value for " << c.column;
    } catch (const TableError& e) {
      EXPECT_EQ(e.kind(), TableError::Kind::Value) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.column), std::string::npos) << e.what();
    }
  }
  t->commit();
  EXPECT_EQ(readRows(*t).size(), 1u);
}

TEST_F(ParadoxWrite, KeyedTableKeepsKeyOrderAndIndexForLookups) {
  const fs::path file = dir_ / "big.db";
  paradox::createParadoxTable(file, {col("Id", ColumnKind::Integer), col("Name", ColumnKind::Text, 10)}, 1, 7, 437);
  const int n = 30000;  // enough blocks for a two-level index
  std::vector<int> ids(n);
  for (int i = 0; i < n; ++i) ids[i] = i * 3;
  std::shuffle(ids.begin(), ids.end(), std::mt19937(42));
  {
    auto t = open(file);
    t->begin();
    for (int id : ids) t->insert({num(id), txt("n" + std::to_string(id))});
    t->commit();
  }
  auto t = open(file);
  EXPECT_EQ(t->estimatedRowCount(), n);
  auto ours = readRows(*t);
  ASSERT_EQ(ours.size(), static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) ASSERT_EQ(ours[i].values[0], num(i * 3)) << i;
  auto theirs = pxlibColumn(file, 0);
  ASSERT_EQ(theirs.size(), static_cast<std::size_t>(n));
  EXPECT_EQ(theirs[n - 1], std::to_string((n - 1) * 3));

  // Point lookups and ranges through the index.
  const auto start = std::chrono::steady_clock::now();
  for (int id : {0, 3, 44997, 89997, 4, 90000}) {
    KeyRange range;
    range.equal = {num(id)};
    std::vector<Value> found;
    for (const auto& row : readRows(*t, range))
      if (row.values[0] == num(id)) found.push_back(row.values[1]);
    if (id % 3 == 0 && id < 3 * n) EXPECT_EQ(found, std::vector<Value>{txt("n" + std::to_string(id))}) << id;
    else EXPECT_TRUE(found.empty()) << id;
  }
  for (int i = 0; i < 1000; ++i) {
    KeyRange range;
    range.equal = {num(i * 90)};
    auto cursor = t->scan(range);
    ASSERT_TRUE(cursor->next());
    ASSERT_EQ(cursor->value(0), num(i * 90));
  }
  KeyRange between;
  between.lower = storage::KeyBound{num(300), true};
  between.upper = storage::KeyBound{num(330), false};
  int inRange = 0;
  for (const auto& row : readRows(*t, between)) {
    const auto v = row.values[0].asInteger();
    if (v >= 300 && v < 330) ++inRange;
  }
  EXPECT_EQ(inRange, 10);
  // A thousand lookups that each read a handful of blocks take well under a second.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

  // Updates that move a row to another key, and deletes.
  t->begin();
  auto rows = readRows(*t, KeyRange{{num(3)}, std::nullopt, std::nullopt});
  t->update(rows[0].id, {num(1), txt("moved")});
  EXPECT_THROW(t->insert({num(6), txt("dup")}), TableError);
  t->insert({num(3), txt("again")});
  t->commit();
  auto firstFour = readRows(*t);
  firstFour.resize(4);
  EXPECT_EQ(firstFour[0].values[0], num(0));
  EXPECT_EQ(firstFour[1].values, (std::vector<Value>{num(1), txt("moved")}));
  EXPECT_EQ(firstFour[2].values, (std::vector<Value>{num(3), txt("again")}));
  EXPECT_EQ(firstFour[3].values[0], num(6));
}

TEST_F(ParadoxWrite, AStaleIndexHidesNoRowFromLookupsNorADuplicateFromTheKeyCheck) {
  const fs::path file = dir_ / "stale.db";
  paradox::createParadoxTable(file, {col("Id", ColumnKind::Integer), col("Name", ColumnKind::Text, 10)}, 1, 7, 437);
  {
    auto t = open(file);
    t->begin();
    for (int id = 0; id < 600; ++id) t->insert({num(id), txt("n")});
    t->commit();
  }
  const fs::path px = paradox::findTableFiles(file).primaryIndex;
  std::ifstream in(px, std::ios::binary);
  const std::string oldIndex((std::istreambuf_iterator<char>(in)), {});
  in.close();
  {
    // The low keys go and high ones come: every kept row moves to an earlier block.
    auto t = open(file);
    t->begin();
    for (const auto& row : readRows(*t))
      if (row.values[0].asInteger() < 300) t->remove(row.id);
    for (int id = 1000; id < 1600; ++id) t->insert({num(id), txt("n")});
    t->commit();
  }
  std::ofstream(px, std::ios::binary | std::ios::trunc) << oldIndex;  // as another program may leave it

  auto t = open(file);
  for (int id : {300, 450, 599, 1000, 1599}) {
    KeyRange range;
    range.equal = {num(id)};
    int found = 0;
    for (const auto& row : readRows(*t, range)) found += row.values[0] == num(id);
    EXPECT_EQ(found, 1) << id;
  }
  t->begin();
  EXPECT_THROW(t->insert({num(450), txt("dup")}), TableError);
  t->rollback();
}

TEST_F(ParadoxWrite, AutoIncrementContinuesFromTheHeader) {
  const fs::path file = copyFixture("fields/long.db");
  auto t = open(file);
  auto before = readRows(*t);
  t->begin();
  const auto id = t->insert({Value(), num(77)});
  t->commit();
  auto rows = readRows(*t);
  ASSERT_EQ(rows.size(), before.size() + 1);
  std::int64_t highest = 0;
  for (const auto& r : before) highest = std::max(highest, r.values[0].asInteger());
  EXPECT_GT(rows.back().values[0].asInteger(), highest);
  EXPECT_EQ(rows.back().values[1], num(77));
  (void)id;
  EXPECT_EQ(pxlibColumn(file, 1).back(), "77");
}

TEST_F(ParadoxWrite, OldLevelsAndProtectedTablesStayReadable) {
  struct Case {
    std::string fixture;
    std::vector<std::string> passwords;
  };
  for (const Case& c : {Case{"mtdemo/CUSTOMER.DB", {}}, Case{"mtdemo/FILMS.DB", {}}, Case{"mtdemo/RENTAL.DB", {}},
                        Case{"encrypt/encrypted.db", {"123"}},
                        Case{"encrypt/encryptedmemo.db", {"123"}}, Case{"encrypt/encrypted35.db", {"123"}},
                        Case{"areas/AREACODE.DB", {}}}) {
    SCOPED_TRACE(c.fixture);
    const fs::path file = copyFixture(c.fixture);
    auto t = open(file, c.passwords);
    auto before = readRows(*t);
    ASSERT_FALSE(before.empty());
    t->begin();
    t->remove(before.back().id);
    t->insert(before.back().values);
    t->commit();
    auto after = readRows(*t);
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t r = 0; r < after.size(); ++r) EXPECT_EQ(after[r].values, before[r].values) << r;
    // A change in place, through the journal.
    t->begin();
    auto changed = after[0].values;
    const auto text = std::find_if(t->columns().begin() + t->keyColumnCount(), t->columns().end(),
                                   [](const Column& column) {
                                     return (column.kind == ColumnKind::Text && column.size >= 7) ||
                                            column.kind == ColumnKind::Memo;
                                   });
    ASSERT_NE(text, t->columns().end());
    const auto column = static_cast<std::size_t>(text - t->columns().begin());
    changed[column] = txt("changed");
    t->update(after[0].id, changed);
    t->commit();
    EXPECT_FALSE(fs::exists(file.string() + ".tsj"));
    auto reopened = readRows(*open(file, c.passwords));
    ASSERT_EQ(reopened.size(), before.size());
    EXPECT_EQ(reopened[0].values, changed);
    // The rebuilt primary index finds rows by key.
    if (t->keyColumnCount() > 0) {
      const auto& last = reopened.back().values;
      KeyRange range;
      range.equal.assign(last.begin(), last.begin() + t->keyColumnCount());
      auto found = readRows(*open(file, c.passwords), range);
      ASSERT_FALSE(found.empty());
      EXPECT_EQ(found[0].values, last);
    }
    fs::path blobs = file;
    blobs.replace_extension(".mb");
    const auto dump = paradox::testing::oracleDump(file, fs::exists(blobs) ? blobs : fs::path());
    ASSERT_EQ(dump.rows.size(), before.size());
    EXPECT_EQ(dump.rows[0][column], "changed");
  }
}

// Gives the copy of CUSTOMER.DB (sort order ANSII850) another sort order name.
void renameSortOrder(const fs::path& file, const char (&name)[9]) {
  std::fstream db(file, std::ios::in | std::ios::out | std::ios::binary);
  std::string header(0x800, '\0');
  db.read(header.data(), static_cast<std::streamsize>(header.size()));
  const auto at = header.find("ANSII850");
  ASSERT_NE(at, std::string::npos);
  db.seekp(static_cast<std::streamoff>(at));
  db.write(name, 8);
}

TEST_F(ParadoxWrite, IndexesWeCannotReorderKeepTheirOrder) {
  // CUSTOMER's index on City, its text in a sort order we have no weights for.
  const fs::path file = copyFixture("db/CUSTOMER.DB");
  renameSortOrder(file, "unknown\0");
  const auto indexBefore = paradox::testing::oracleDump(dir_ / "CUSTOMER.X06");
  ASSERT_EQ(indexBefore.rows.size(), 20u);
  auto t = open(file);
  auto rows = readRows(*t);
  t->begin();
  auto renamed = rows[0].values;
  renamed[1] = txt("Lucas");
  t->update(rows[0].id, renamed);
  t->remove(rows[1].id);
  auto moved = rows[2].values;
  moved[5] = txt("Aptos");
  EXPECT_THROW(t->update(rows[2].id, moved), TableError);
  try {
    auto added = rows[2].values;
    added[0] = Value();
    t->insert(added);
    ADD_FAILURE() << "accepted a new row";
  } catch (const TableError& e) {
    EXPECT_EQ(e.kind(), TableError::Kind::NotSupported);
    EXPECT_NE(std::string(e.what()).find("CUSTOMER.X06"), std::string::npos) << e.what();
  }
  t->commit();
  ASSERT_EQ(readRows(*t).size(), 19u);

  // Same order without the deleted row; block hints follow the new blocks
  // (five 394-byte records to a 2 KiB block, in key order).
  std::vector<std::vector<std::string>> expected;
  for (const auto& row : indexBefore.rows) {
    const int custNo = std::stoi(row[1]);
    if (custNo == 2) continue;
    const int position = custNo == 1 ? 0 : custNo - 2;
    expected.push_back({row[0], row[1], std::to_string(position / 5 + 1)});
  }
  EXPECT_EQ(paradox::testing::oracleDump(dir_ / "CUSTOMER.X06").rows, expected);
}

// ANSII850 sorts by letter before case: "alpha" goes before "Beta", where
// byte order would put it after every capital. The rebuilt index must hold
// the rows in that order, new rows and moved ones included.
TEST_F(ParadoxWrite, TextIndexesSortInTheTablesSortOrder) {
  const fs::path file = copyFixture("db/CUSTOMER.DB");
  auto t = open(file);
  auto rows = readRows(*t);
  t->begin();
  auto zeta = rows[0].values;
  zeta[5] = txt("Zeta");
  t->update(rows[0].id, zeta);
  auto beta = rows[1].values;
  beta[5] = txt("Beta");
  t->update(rows[1].id, beta);
  auto alpha = rows[2].values;
  alpha[0] = Value();
  alpha[5] = txt("alpha");
  t->insert(alpha);
  t->commit();
  ASSERT_EQ(readRows(*t).size(), rows.size() + 1);

  const paradox::ParadoxCheck check = paradox::checkParadoxFiles(file);
  for (const auto& problem : check.problems) ADD_FAILURE() << problem;
  EXPECT_TRUE(check.notVerified.empty());
  std::vector<std::string> cities;
  for (const auto& row : paradox::testing::oracleDump(dir_ / "CUSTOMER.X06").rows) cities.push_back(row[0]);
  ASSERT_EQ(cities.size(), rows.size() + 1);
  EXPECT_EQ(cities.front(), "alpha");
  EXPECT_EQ(cities.back(), "Zeta");
  EXPECT_LT(std::find(cities.begin(), cities.end(), "Beta"), std::find(cities.begin(), cities.end(), "Los Gatos"));
}

TEST_F(ParadoxWrite, NamedIndexesOverTextAreRebuiltInTheirOrder) {
  // AREACODES: text key in the sort order DBWINUS0, a named index on State.
  const fs::path file = copyFixture("db/AREACODES.DB");
  const auto before = paradox::testing::oracleDump(dir_ / "AREACODES.XG0");
  auto t = open(file);
  auto rows = readRows(*t);
  ASSERT_EQ(rows.size(), 370u);
  t->begin();
  auto changed = rows[10].values;
  changed[2] = txt("Somewhere else");
  t->update(rows[10].id, changed);
  t->remove(rows[0].id);
  t->commit();
  auto after = readRows(*t);
  ASSERT_EQ(after.size(), 369u);
  EXPECT_EQ(after[9].values, changed);

  // The index lists the same rows but the deleted one, in the same order,
  // each pointing at the block that now holds it (99 rows of 165 bytes to a
  // 16 KiB block).
  auto expectedIndex = [&](bool withFirst) {
    std::map<std::string, int> position;
    for (std::size_t i = 0; i < after.size(); ++i) position[after[i].values[0].asText()] = static_cast<int>(i);
    std::vector<std::vector<std::string>> expected;
    for (const auto& row : before.rows) {
      if (!withFirst && row[1] == rows[0].values[0].asText()) continue;
      expected.push_back({row[0], row[1], std::to_string(position.at(row[1]) / 99 + 1)});
    }
    return expected;
  };
  EXPECT_EQ(paradox::testing::oracleDump(dir_ / "AREACODES.XG0").rows, expectedIndex(false));
  // A row put back goes back to its place in the index, as Paradox sorts it.
  t->begin();
  t->insert(rows[0].values);
  t->commit();
  after = readRows(*t);
  ASSERT_EQ(after.size(), 370u);
  EXPECT_EQ(paradox::testing::oracleDump(dir_ / "AREACODES.XG0").rows, expectedIndex(true));
}

TEST_F(ParadoxWrite, IndexesWeCannotKeepRefuseTheWrite) {
  const fs::path file = copyFixture("db/CUSTOMER.DB");
  fs::remove(dir_ / "CUSTOMER.Y06");  // an X file without its Y file
  const auto original = snapshot();
  auto t = open(file);
  try {
    t->begin();
    ADD_FAILURE() << "accepted a write";
  } catch (const TableError& e) {
    EXPECT_EQ(e.kind(), TableError::Kind::NotSupported);
    EXPECT_NE(std::string(e.what()).find("CUSTOMER.X06"), std::string::npos) << e.what();
  }
  EXPECT_EQ(snapshot(), original);
}

// Paradox's indexes of tables without a key, beside tables of our own that
// have their field: the .X01 over the A10 field C, and the descending .XG0
// named Descending over the Long field Indexed. The index entries are larger
// than the records, so a file-size limit can stop the commit in either file.
struct UnkeyedIndexCase {
  const char* name;
  const char* x;  // in testdata/paradox/joins
  const char* y;
  Column column;
  bool descending;
};

const UnkeyedIndexCase kUnkeyedIndexCases[] = {
    {"A10 index", "case.x01", "case.y01", col("C", ColumnKind::Text, 10), false},
    {"descending Long index", "indexed.xg0", "indexed.yg0", col("Indexed", ColumnKind::Integer), true},
};

Value unkeyedValue(const UnkeyedIndexCase& c, int i) {
  const int v = (i * 37) % 101 - 50;  // repeats, negatives
  char text[8];
  std::snprintf(text, sizeof text, "v%03d", v + 50);
  return c.column.kind == ColumnKind::Text ? txt(text) : num(v);
}

// The X file as pxlib reads it must give, for each row of the table in file
// order, its value, its number from 1, its block and its byte offset there
// (blocks full but the last), sorted on the value and then the number.
void expectUnkeyedIndexOf(const fs::path& table, const fs::path& x, const UnkeyedIndexCase& c) {
  const auto rows = paradox::testing::oracleDump(table).rows;
  const auto entries = paradox::testing::oracleDump(x).rows;
  ASSERT_EQ(entries.size(), rows.size());
  const int recordSize = c.column.kind == ColumnKind::Text ? 10 : 4;
  const int perBlock = (2048 - 6) / recordSize;
  auto less = [&](const std::string& a, const std::string& b) {
    return c.column.kind == ColumnKind::Text ? a < b : std::stol(a) < std::stol(b);
  };
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const auto& e = entries[k];
    ASSERT_EQ(e.size(), 4u);
    const int number = std::stoi(e[1]);
    ASSERT_GE(number, 1);
    ASSERT_LE(number, static_cast<int>(rows.size()));
    EXPECT_EQ(e[0], rows[number - 1][0]) << "entry " << k;
    EXPECT_EQ(std::stoi(e[2]), (number - 1) / perBlock + 1) << "entry " << k;
    EXPECT_EQ(std::stoi(e[3]), (number - 1) % perBlock * recordSize) << "entry " << k;
    if (k == 0) continue;
    const auto& p = entries[k - 1];
    const bool valueOrder = c.descending ? less(e[0], p[0]) : less(p[0], e[0]);
    EXPECT_TRUE(valueOrder || (p[0] == e[0] && std::stoi(p[1]) < number)) << "entries " << k - 1 << ", " << k;
  }
}

// Every write rebuilds the index from the rows: in order, pointing at each
// row by its number and place, with the stamps that tie it to the table
// (X 0x2F = table 0x2D, X 0x2E = table 0x2E, Y 0x2C = X 0x2D), which our
// check then finds sound entry by entry.
TEST_F(ParadoxWrite, IndexesOfUnkeyedTablesAreRebuiltFromTheRowsByTheirPlaces) {
  for (const auto& c : kUnkeyedIndexCases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove(e.path());
    const fs::path file = dir_ / "t.db";
    paradox::createParadoxTable(file, {c.column}, 0);
    const std::string ext = fs::path(c.x).extension().string();
    const fs::path x = dir_ / ("t" + ext), y = dir_ / ("t" + fs::path(c.y).extension().string());
    for (const auto& [from, to] : {std::pair{c.x, x}, std::pair{c.y, y}}) {
      fs::copy_file(sysutils::testing::testDataFile(std::string("paradox/joins/") + from), to);
      fs::permissions(to, fs::perms::owner_write, fs::perm_options::add);
    }
    auto t = open(file);
    t->begin();
    for (int i = 0; i < 600; ++i) t->insert({unkeyedValue(c, i)});
    t->commit();
    expectUnkeyedIndexOf(file, x, c);

    // Deletes, updates of the indexed field and inserts, in one statement.
    const auto rows = readRows(*t);
    t->begin();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i % 7 == 0) t->remove(rows[i].id);
      else if (i % 5 == 0) t->update(rows[i].id, {unkeyedValue(c, static_cast<int>(i) + 1)});
    }
    for (int i = 0; i < 20; ++i) t->insert({unkeyedValue(c, 1000 + i)});
    t->commit();
    EXPECT_EQ(readRows(*t).size(), 600u - 86 + 20);
    expectUnkeyedIndexOf(file, x, c);

    const std::string db = contentsOf(file), xs = contentsOf(x), ys = contentsOf(y);
    EXPECT_EQ(xs[0x2F], db[0x2D]);
    EXPECT_EQ(xs[0x2E], db[0x2E]);
    EXPECT_EQ(ys[0x2C], xs[0x2D]);
    const paradox::ParadoxCheck check = paradox::checkParadoxFiles(file);
    for (const auto& problem : check.problems) ADD_FAILURE() << problem;
    EXPECT_TRUE(check.notVerified.empty());

    // A statement rolled back, and one whose commit fails part way (a file
    // size limit stops it in the new table or in its index), leave every
    // file as it was.
    const auto before = snapshot();
    auto change = [&] {
      t->begin();
      const auto now = readRows(*t);
      t->remove(now[3].id);
      t->update(now[10].id, {unkeyedValue(c, 7)});
      t->insert({unkeyedValue(c, 9)});
    };
    change();
    t->rollback();
    EXPECT_EQ(snapshot(), before);
    std::uintmax_t failedPastTable = 0;
    for (rlim_t limit = 2048;; limit += 1024) {
      change();
      try {
        sysutils::testing::FileSizeLimit small(limit);
        t->commit();
        break;
      } catch (const TableError&) {
        t->rollback();
      }
      ASSERT_EQ(snapshot(), before) << "limit " << limit;
      if (limit >= fs::file_size(file)) failedPastTable = limit;
    }
    EXPECT_GT(failedPastTable, 0u) << "no commit failed in the index";
    expectUnkeyedIndexOf(file, x, c);

    // The check compares an index in step entry by entry: one offset wrong
    // is found.
    {
      const int entrySize = c.column.kind == ColumnKind::Text ? 18 : 12;
      std::fstream f(x, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(2048 + 6 + entrySize - 1);
      f.put(1);
    }
    EXPECT_EQ(paradox::checkParadoxFiles(file).problems,
              std::vector<std::string>{"secondary index " + x.filename().string() +
                                       " does not hold the entries of the table's rows"});
  }
}

// An index of a table without a key over text in a sort order we cannot
// reproduce (Paradox's case.db, its sort order renamed intl850) cannot be
// rebuilt, nor kept in its old order, as a delete renumbers its entries:
// adding, deleting and changing the indexed field are refused at once.
TEST_F(ParadoxWrite, AnUnkeyedTableIndexedOnTextInAnUnknownOrderTakesNoRowsAndLosesNone) {
  const fs::path file = copyFixture("joins/case.db");
  {
    std::string bytes = contentsOf(file);
    const auto at = bytes.find("ANSII850");
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, 8, std::string("intl850\0", 8));
    std::ofstream(file, std::ios::binary) << bytes;
  }
  const auto original = snapshot();
  auto t = open(file);
  const auto rows = readRows(*t);
  ASSERT_EQ(rows.size(), 1u);
  const std::function<void()> writes[] = {[&] { t->insert({txt("otro")}); }, [&] { t->remove(rows[0].id); },
                                          [&] { t->update(rows[0].id, {txt("otro")}); }};
  for (const auto& write : writes) {
    t->begin();
    try {
      write();
      ADD_FAILURE() << "accepted a write";
    } catch (const TableError& e) {
      EXPECT_EQ(e.kind(), TableError::Kind::NotSupported);
      EXPECT_NE(std::string(e.what()).find("not added, deleted or changed in the indexed field"), std::string::npos)
          << e.what();
    }
    t->rollback();
    EXPECT_EQ(snapshot(), original);
  }
}

// The check of an index of a table without a key whose stamps say it may be
// out of date (Paradox's, beside a table of ours) reads its layout, its
// blocks and its .Y, and leaves its entries unverified.
TEST_F(ParadoxWrite, TheCheckReadsTheIndexesOfUnkeyedTablesAsFarAsTheirLayoutIsKnown) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // test data file, name in the folder
    std::uint32_t numRecords;                                 // patched into the X header unless 0
    std::string problem;                                      // empty: none
  } cases[] = {
      {"Paradox's index, never filled", {{"case.x01", "t.x01"}, {"case.y01", "t.y01"}}, 0, ""},
      {"Paradox's empty descending index", {{"indexed.xg0", "t.xg0"}, {"indexed.yg0", "t.yg0"}}, 0, ""},
      {"a miscounted index", {{"indexed.xg0", "t.xg0"}, {"indexed.yg0", "t.yg0"}}, 1,
       "secondary index t.xg0 says 1 entries in 1 blocks, its chain holds 0 in 1"},
      {"the index of a keyed table", {{"../db/CUSTOMER.X06", "t.x01"}, {"../db/CUSTOMER.Y06", "t.y01"}}, 0,
       "secondary index t.x01 does not fit the table"},
      {"no .Y", {{"case.x01", "t.x01"}}, 0, "secondary index t.x01 has no .Y file beside it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The two sample tables have one field each: an A10 and an I.
    const bool text = c.files.front().first.rfind("indexed", 0) != 0;
    paradox::createParadoxTable(dir_ / "t.db", {{"C", text ? storage::ColumnKind::Text : storage::ColumnKind::Integer,
                                                 text ? 10 : 0}},
                                0);
    std::vector<fs::path> indexFiles;
    for (const auto& [from, to] : c.files) {
      fs::copy_file(sysutils::testing::testDataFile("paradox/joins/" + from), dir_ / to);
      fs::permissions(dir_ / to, fs::perms::owner_write, fs::perm_options::add);
      indexFiles.push_back(dir_ / to);
    }
    if (c.numRecords) {
      std::fstream f(indexFiles.front(), std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(6);
      const char count[4] = {static_cast<char>(c.numRecords), 0, 0, 0};
      f.write(count, 4);
    }
    const paradox::ParadoxCheck check = paradox::checkParadoxFiles(dir_ / "t.db");
    EXPECT_EQ(check.problems, c.problem.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.problem});
    EXPECT_EQ(check.notVerified, indexFiles);
  }
}

// A commit rewrites the table's files and renames them in: one marked
// read-only must stop it before anything changes, whoever runs it (root
// included, whom the system would let replace it).
TEST_F(ParadoxWrite, AReadOnlyFamilyFileRefusesTheWrite) {
  for (const char* readOnly : {"CUSTOMER.DB", "CUSTOMER.PX", "CUSTOMER.MB", "CUSTOMER.X06", "CUSTOMER.Y06"}) {
    SCOPED_TRACE(readOnly);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const fs::path file = copyFixture("db/CUSTOMER.DB");
    fs::permissions(dir_ / readOnly, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const auto original = snapshot();
    auto t = open(file);
    try {
      t->begin();
      auto rows = readRows(*t);
      ASSERT_FALSE(rows.empty());
      t->update(rows[0].id, rows[0].values);
      t->remove(rows[1].id);
      t->commit();
      ADD_FAILURE() << "accepted a write";
    } catch (const TableError& e) {
      EXPECT_EQ(e.kind(), TableError::Kind::Access);
      EXPECT_NE(std::string(e.what()).find(readOnly), std::string::npos) << e.what();
    }
    EXPECT_EQ(snapshot(), original);
    EXPECT_EQ(fs::status(dir_ / readOnly).permissions() & fs::perms::owner_write, fs::perms::none);
  }
}

TEST_F(ParadoxWrite, TextKeysInAnInternationalSortOrderGoWhereTheOrderSays) {
  // SERVER is keyed on two text fields in the sort order ANSII850: letters
  // before case and accents, small before capital, 'Ä' as "AE". Byte order
  // would put every new key here after the old ones.
  const fs::path file = copyFixture("db/SERVER.DB");
  auto t = open(file);
  const auto rows = readRows(*t);
  ASSERT_EQ(rows.size(), 4u);
  auto keyed = [&](const std::string& type, const std::string& uri) {
    auto v = rows[3].values;
    v[0] = txt(type);
    v[1] = txt(uri);
    return v;
  };
  t->begin();
  t->insert(keyed("g", "/FIRST"));
  t->insert(keyed("P", "/\xC3\x84RGER"));
  t->insert(keyed("P", "/newcust"));
  t->update(rows[0].id, keyed("P", "/zeta"));
  // Enough rows for many blocks: the index must lead a lookup to each.
  for (int i = 0; i < 40; ++i) t->insert(keyed("p", "/item" + std::to_string(100 + i)));
  EXPECT_THROW(t->insert(keyed("P", "/NEWCUST")), TableError);
  t->commit();

  const std::vector<std::string> firstUris = {"/FIRST", "/SRCHLIST.HTM", "/item100"};
  std::vector<std::string> uris;
  for (const auto& row : readRows(*t)) uris.push_back(row.values[1].asText());
  ASSERT_EQ(uris.size(), 47u);
  EXPECT_EQ(std::vector<std::string>(uris.begin(), uris.begin() + 3), firstUris);
  EXPECT_EQ(std::vector<std::string>(uris.end() - 5, uris.end()),
            (std::vector<std::string>{"/\xC3\x84RGER", "/newcust", "/NEWCUST", "/SEARCHLIST", "/zeta"}));
  EXPECT_EQ(pxlibColumn(file, 1), uris);
  EXPECT_TRUE(paradox::checkParadoxFiles(file).problems.empty());

  // Every key is found again through the index, across the blocks.
  t->begin();
  for (int i = 0; i < 40; i += 7)
    EXPECT_THROW(t->insert(keyed("p", "/item" + std::to_string(100 + i))), TableError) << i;
  EXPECT_THROW(t->insert(keyed("P", "/zeta")), TableError);
  t->insert(keyed("P", "/item"));  // "p" and "P" are different keys
  t->commit();
  EXPECT_TRUE(paradox::checkParadoxFiles(file).problems.empty());
}

TEST_F(ParadoxWrite, TextKeysInASortOrderWeCannotReproduceKeepTheirPlaces) {
  // SERVER with another sort order named in its header: DBWINWE0, whose
  // driver we have no table for.
  const fs::path file = copyFixture("db/SERVER.DB");
  {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), {});
    const auto at = bytes.find("ANSII850");
    ASSERT_NE(at, std::string::npos);
    f.seekp(static_cast<std::streamoff>(at));
    f.write("DBWINWE0", 8);
  }
  auto t = open(file);
  auto rows = readRows(*t);
  ASSERT_EQ(rows.size(), 4u);
  t->begin();
  auto changed = rows[1].values;
  changed[2] = txt("OTHERLIB");
  t->update(rows[1].id, changed);
  t->remove(rows[2].id);
  // New keys would need the sort order: refused, the rest of the work stands.
  auto rekeyed = rows[0].values;
  rekeyed[1] = txt("/ELSEWHERE");
  EXPECT_THROW(t->update(rows[0].id, rekeyed), TableError);
  try {
    t->insert(rows[2].values);
    ADD_FAILURE() << "accepted a new key";
  } catch (const TableError& e) {
    EXPECT_EQ(e.kind(), TableError::Kind::NotSupported);
    EXPECT_NE(std::string(e.what()).find("DBWINWE0"), std::string::npos) << e.what();
  }
  t->commit();
  auto after = readRows(*t);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].values, rows[0].values);
  EXPECT_EQ(after[1].values, changed);
  EXPECT_EQ(after[2].values, rows[3].values);
  EXPECT_EQ(pxlibColumn(file, 2), (std::vector<std::string>{"HERCULES", "OTHERLIB", "HERCULES"}));
}

TEST_F(ParadoxWrite, AnInterruptedReplaceIsFinishedOnOpen) {
  const fs::path file = copyFixture("fields/long.db");
  auto t = open(file);
  auto rows = readRows(*t);
  t->begin();
  t->remove(rows[0].id);
  t->commit();
  const auto committed = snapshot();
  // Put the old bytes back and leave the new ones as a crash before the
  // renames would: new versions beside, and the intent file.
  fs::copy_file(file, paradox::newVersionPath(file));
  fs::copy_file(dir_ / "long.px", paradox::newVersionPath(dir_ / "long.px"));
  fs::copy_file(sysutils::testing::testDataFile("paradox/fields/long.db"), file, fs::copy_options::overwrite_existing);
  fs::copy_file(sysutils::testing::testDataFile("paradox/fields/long.px"), dir_ / "long.px", fs::copy_options::overwrite_existing);
  std::ofstream(file.string() + ".commit~") << "long.db.new~\tlong.db\nlong.px.new~\tlong.px\nend\n";
  auto reopened = open(file);
  EXPECT_EQ(readRows(*reopened).size(), rows.size() - 1);
  auto after = snapshot();
  EXPECT_EQ(after.size(), committed.size());
  EXPECT_EQ(after["long.db"], committed.at("long.db"));
}

// Intent files no crash of ours can leave: refused, naming the file, and no
// file anywhere changes.
TEST_F(ParadoxWrite, AHostileIntentFileIsRefusedAndChangesNothing) {
  fs::create_directory(dir_ / "tables");
  const fs::path outside = dir_ / "outside.db";
  struct Case {
    const char* what;
    std::string intent;
    std::function<void(const fs::path&)> prepare = [](const fs::path&) {};
  };
  // Every entry under the test folder: bytes of files, targets of links.
  auto tree = [&] {
    std::map<std::string, std::string> entries;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      const std::string name = fs::relative(e.path(), dir_).string();
      if (e.is_symlink()) entries[name] = "link to " + fs::read_symlink(e.path()).string();
      else if (e.is_regular_file()) entries[name] = contentsOf(e.path());
      else entries[name] = "folder";
    }
    return entries;
  };
  const std::vector<Case> cases = {
      {"a parent folder", "../outside.db.new~\tlong.db\nend\n"},
      {"onto a parent folder", "long.db.new~\t../outside.db\nend\n"},
      {"an absolute path", "/tmp/x.new~\tlong.db\nend\n"},
      {"another table", "other.db.new~\tother.db\nend\n"},
      {"a file not a new version", "long.px\tlong.db\nend\n"},
      {"a name with control bytes", "long.db.new~\tlong.db\x1b[2J\nend\n"},
      {"an unfinished hostile intent", "long.db.new~\t../outside.db\n"},
      {"a symlinked new version", "long.db.new~\tlong.db\nend\n",
       [&](const fs::path& t) {
         fs::remove(t / "long.db.new~");
         fs::create_symlink(outside, t / "long.db.new~");
       }},
      {"a symlinked target", "long.px.new~\tlong.px\nend\n",
       [&](const fs::path& t) {
         fs::copy_file(t / "long.px", t / "long.px.new~");
         fs::rename(t / "long.px", dir_ / "long.px");
         fs::create_symlink(dir_ / "long.px", t / "long.px");
       }},
      {"a symlinked intent", "", [&](const fs::path& t) {
         std::ofstream(dir_ / "elsewhere") << "long.db.new~\tlong.db\nend\n";
         fs::create_symlink(dir_ / "elsewhere", t / "long.db.commit~");
       }},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_ / "tables");
    fs::remove(dir_ / "long.px");
    fs::create_directory(dir_ / "tables");
    std::ofstream(outside) << "outside";
    const fs::path t = dir_ / "tables";
    for (const char* name : {"long.db", "long.px"}) fs::copy_file(sysutils::testing::testDataFile(std::string("paradox/fields/") + name), t / name);
    fs::copy_file(t / "long.db", t / "long.db.new~");
    if (!c.intent.empty()) std::ofstream(t / "long.db.commit~") << c.intent;
    c.prepare(t);
    const auto before = tree();
    try {
      open(t / "long.db");
      ADD_FAILURE() << c.what << ": opened";
    } catch (const TableError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find("long.db.commit~"), std::string::npos) << c.what << ": " << message;
      EXPECT_EQ(message.find('\x1b'), std::string::npos) << c.what << ": raw bytes in " << message;
    }
    EXPECT_TRUE(tree() == before) << c.what;
  }
}

// New versions left by a rewrite killed before its intent file was whole
// are removed on open; nothing else is.
TEST_F(ParadoxWrite, LeftoverNewVersionsAreRemovedOnOpen) {
  const fs::path file = copyFixture("fields/long.db");
  const std::string table = contentsOf(file);
  fs::copy_file(file, dir_ / "LONG.DB.new~");
  fs::copy_file(file, dir_ / "long.px.new~");
  fs::copy_file(file, dir_ / "long.X02.new~");
  fs::copy_file(file, dir_ / "other.db.new~");          // another table's
  fs::copy_file(file, dir_ / "long.txt.new~");          // not of the family
  fs::create_directory(dir_ / "long.mb.new~");           // not a regular file
  fs::create_symlink(dir_ / "other.db.new~", dir_ / "long.Y02.new~");
  // An intent cut short by the crash: the renames had not begun.
  std::ofstream(file.string() + ".commit~") << "long.db.new~\tlong.db\nlong.px.new~\tlo";
  auto t = open(file);
  EXPECT_FALSE(readRows(*t).empty());
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"long.db", "long.px", "other.db.new~", "long.txt.new~", "long.mb.new~",
                                         "long.Y02.new~"}));
  EXPECT_TRUE(contentsOf(file) == table);
}

}  // namespace

namespace {

// The year change of the sample school database, done at the table level
// the way the engine does it: every table stays readable by pxlib.
TEST_F(ParadoxWrite, SampleSchoolYearChange) {
  const fs::path source = fs::path(TESSALINE_SOURCE_DIR) / "examples/escuela";
  for (const auto& e : fs::directory_iterator(source)) {
    const auto ext = e.path().extension().string();
    if (ext == ".db" || ext == ".px" || ext == ".mb") fs::copy_file(e.path(), dir_ / e.path().filename());
  }
  auto columnOf = [](storage::Table& t, const std::string& name) {
    for (std::size_t c = 0; c < t.columns().size(); ++c)
      if (t.columns()[c].name == name) return static_cast<int>(c);
    ADD_FAILURE() << "no column " << name;
    return 0;
  };
  // Runs `change` on every row of a table in one transaction; it returns
  // the new row, or nullopt to delete it.
  auto forEachRow = [&](const std::string& table,
                        const std::function<std::optional<std::vector<Value>>(storage::Table&, std::vector<Value>)>&
                            change) {
    auto t = open(dir_ / (table + ".db"));
    auto rows = readRows(*t);
    t->begin();
    for (auto& row : rows) {
      auto changed = change(*t, row.values);
      if (!changed) t->remove(row.id);
      else if (*changed != row.values) t->update(row.id, *changed);
    }
    t->commit();
  };

  forEachRow("estudiantes", [&](storage::Table& t, std::vector<Value> row) -> std::optional<std::vector<Value>> {
    const Value& situation = row[columnOf(t, "situacionfinal")];
    Value& grade = row[columnOf(t, "igrado")];
    if ((situation.isNull() || situation == num(1) || situation == num(4)) && grade != num(-99))
      grade = num(grade.asInteger() + 1);
    return row;
  });
  forEachRow("estudiantes", [&](storage::Table& t, std::vector<Value> row) -> std::optional<std::vector<Value>> {
    for (const char* name : {"situacionfinal", "observaciones", "motivoentrbod", "gradoantesbod"})
      row[columnOf(t, name)] = Value();
    row[columnOf(t, "estapazsalvo")] = num(1);
    return row;
  });
  forEachRow("estudiantes", [&](storage::Table& t, std::vector<Value> row) -> std::optional<std::vector<Value>> {
    if (row[columnOf(t, "igrado")].asInteger() > 11) return std::nullopt;
    row[columnOf(t, "subido")] = num(0);
    return row;
  });
  for (const char* table : {"notas", "conceval"})
    forEachRow(table, [](storage::Table&, std::vector<Value>) -> std::optional<std::vector<Value>> { return {}; });
  forEachRow("config", [&](storage::Table& t, std::vector<Value> row) -> std::optional<std::vector<Value>> {
    row[columnOf(t, "anioactual")] = num(2019);
    return row;
  });
  for (const char* table : {"orvmaterias", "orvprofesores", "movmat"})
    forEachRow(table, [&](storage::Table& t, std::vector<Value> row) -> std::optional<std::vector<Value>> {
      row[columnOf(t, "subido")] = num(0);
      return row;
    });
  {
    auto students = open(dir_ / "estudiantes.db");
    auto groups = open(dir_ / "grupos.db");
    std::set<std::pair<std::int64_t, std::string>> have, add;
    for (const auto& g : readRows(*groups)) have.insert({g.values[1].asInteger(), g.values[2].asText()});
    for (const auto& s : readRows(*students)) {
      std::pair<std::int64_t, std::string> key{s.values[columnOf(*students, "igrado")].asInteger(),
                                               s.values[columnOf(*students, "igrupo")].asText()};
      if (!have.count(key)) add.insert(key);
    }
    ASSERT_FALSE(add.empty());
    groups->begin();
    for (const auto& [grade, group] : add) groups->insert({Value(), num(grade), txt(group), Value(), Value()});
    groups->commit();
    auto all = readRows(*groups);
    EXPECT_EQ(all.size(), have.size() + add.size());
    EXPECT_EQ(all.back().values[0], num(static_cast<std::int64_t>(all.size())));  // autoincrement went on
  }

  // pxlib reads every table with the values the statements left.
  auto students = paradox::testing::oracleDump(dir_ / "estudiantes.db", dir_ / "estudiantes.mb");
  ASSERT_FALSE(students.rows.empty());
  for (const auto& row : students.rows) {
    EXPECT_LE(std::stoi(row[4]), 11);  // igrado
    EXPECT_EQ(row[6], "NULL");         // situacionfinal
    EXPECT_EQ(row[7], "NULL");         // observaciones
    EXPECT_EQ(row[10], "1");           // estapazsalvo
    EXPECT_EQ(row[11], "0");           // subido
  }
  EXPECT_TRUE(paradox::testing::oracleDump(dir_ / "notas.db").rows.empty());
  EXPECT_TRUE(paradox::testing::oracleDump(dir_ / "conceval.db").rows.empty());
  EXPECT_EQ(paradox::testing::oracleDump(dir_ / "config.db").rows.at(0).at(1), "2019");
  for (const auto& row : paradox::testing::oracleDump(dir_ / "movmat.db").rows) EXPECT_EQ(row.back(), "0");
}

}  // namespace

namespace {

// Rebuilding the sample's maintained index on City (text in the sort order
// ANSII850) must give back the file Paradox wrote, but for the counters that
// tie it to the new table.
TEST_F(ParadoxWrite, RebuiltSecondaryIndexMatchesTheOneParadoxWrote) {
  const fs::path file = copyFixture("db/CUSTOMER.DB");
  const auto before = snapshot();
  auto t = open(file);
  auto rows = readRows(*t);
  // Taking a row out and putting it back rewrites table and indexes.
  t->begin();
  t->remove(rows[3].id);
  t->insert(rows[3].values);
  t->commit();
  const auto after = snapshot();
  for (const char* name : {"CUSTOMER.X06", "CUSTOMER.Y06"}) {
    SCOPED_TRACE(name);
    const std::string& old = before.at(name);
    const std::string& now = after.at(name);
    ASSERT_EQ(now.size(), old.size());
    std::vector<std::size_t> differ;
    for (std::size_t i = 0; i < old.size(); ++i)
      if (old[i] != now[i]) differ.push_back(i);
    // Only the change counter (0x2D) and the ties (0x2C in .Y, 0x2F in .X) move.
    for (std::size_t i : differ) EXPECT_TRUE(i == 0x2C || i == 0x2D || i == 0x2F) << "offset " << i;
  }
  // The ties follow the table: X 0x2F = PX 0x2C, Y 0x2C - X 0x2D as before.
  EXPECT_EQ(after.at("CUSTOMER.X06")[0x2F], after.at("CUSTOMER.PX")[0x2C]);
  EXPECT_EQ(static_cast<std::uint8_t>(after.at("CUSTOMER.Y06")[0x2C] - after.at("CUSTOMER.X06")[0x2D]),
            static_cast<std::uint8_t>(before.at("CUSTOMER.Y06")[0x2C] - before.at("CUSTOMER.X06")[0x2D]));

  // A change of the indexed field moves the entry.
  t->begin();
  auto moved = rows[0].values;
  moved[5] = txt("AAA First");
  t->update(rows[0].id, moved);
  t->commit();
  std::ifstream x(dir_ / "CUSTOMER.X06", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(x)), {});
  EXPECT_EQ(bytes.substr(0x800 + 6, 9), "AAA First");
}

}  // namespace

namespace {

TEST_F(ParadoxWrite, ScansInATransactionSeeItsChanges) {
  const fs::path file = pxlibTableWithMemos();
  auto t = open(file);
  auto rows = readRows(*t);
  t->begin();
  auto changed = rows[0].values;
  changed[1] = txt("first");
  t->update(rows[0].id, changed);
  t->remove(rows[1].id);
  t->insert({num(100), txt("new"), txt(std::string(700, 'z'))});
  auto seen = readRows(*t);
  ASSERT_EQ(seen.size(), rows.size());
  EXPECT_EQ(seen[0].values, changed);
  EXPECT_EQ(seen[1].values, rows[2].values);
  EXPECT_EQ(seen.back().values, (std::vector<Value>{num(100), txt("new"), txt(std::string(700, 'z'))}));
  // The row ids handed out stay good for changes in the same transaction.
  auto again = seen.back().values;
  again[1] = txt("newer");
  t->update(seen.back().id, again);
  t->remove(seen[0].id);
  // A scan that outlives the transaction reports it instead of reading freed rows.
  auto stale = t->scan();
  ASSERT_TRUE(stale->next());
  t->commit();
  EXPECT_THROW(stale->next(), TableError);
  EXPECT_THROW(stale->value(0), TableError);
  auto after = readRows(*t);
  ASSERT_EQ(after.size(), rows.size() - 1);
  EXPECT_EQ(after.back().values, again);
  EXPECT_EQ(after[0].values, rows[2].values);
}

TEST_F(ParadoxWrite, ACommitThatFailsLeavesEveryFileAsItWas) {
  // A header that counts one row more than the blocks hold: found while
  // writing, after the new files were started.
  const fs::path file = pxlibTableWithMemos();
  {
    std::fstream db(file, std::ios::in | std::ios::out | std::ios::binary);
    db.seekp(6);
    const char count[] = {41, 0, 0, 0};
    db.write(count, 4);
  }
  const auto original = snapshot();
  auto t = open(file);
  auto rows = readRows(*t);
  t->begin();
  auto changed = rows[0].values;
  changed[2] = txt(std::string(3000, 'w'));  // the blob file is rewritten too
  t->update(rows[0].id, changed);
  try {
    t->commit();
    ADD_FAILURE() << "committed";
  } catch (const TableError& e) {
    EXPECT_EQ(e.kind(), TableError::Kind::Corruption);
  }
  t->rollback();
  EXPECT_EQ(snapshot(), original);
}

}  // namespace

namespace {

TEST_F(ParadoxWrite, NewTablesKeyedOnTextTakeRowsInByteOrder) {
  const fs::path file = dir_ / "codes.db";
  paradox::createParadoxTable(file, {col("Code", ColumnKind::Text, 4), col("Name", ColumnKind::Text, 20)}, 1);
  auto t = open(file);
  t->begin();
  for (const char* code : {"b", "Ábc", "a", "B", "a1"}) t->insert({txt(code), txt(std::string("name ") + code)});
  t->commit();
  EXPECT_EQ(pxlibColumn(file, 0), (std::vector<std::string>{"B", "a", "a1", "b", "Ábc"}));
  // A key of the file is refused at once; one repeated among added rows when
  // they are put in order at commit.
  t->begin();
  EXPECT_THROW(t->insert({txt("B"), Value()}), TableError);
  t->insert({txt("c"), Value()});
  t->insert({txt("c"), Value()});
  EXPECT_THROW(t->commit(), TableError);
  t->rollback();
  EXPECT_EQ(pxlibColumn(file, 0), (std::vector<std::string>{"B", "a", "a1", "b", "Ábc"}));
  KeyRange range;
  range.equal = {txt("a1")};
  auto found = readRows(*t, range);
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].values[1], txt("name a1"));
}

TEST_F(ParadoxWrite, ARangeOnATextKeyHidesNoRowTheEngineWouldTake) {
  // The engine compares this table's text in cp1252 byte order, as the file
  // keeps its keys: "O’Brien" (0x92) before "Oñate" (0xF1), though by code
  // point (U+2019, U+00F1) it would come after. The range may give more rows,
  // never fewer.
  const fs::path file = dir_ / "names.db";
  paradox::createParadoxTable(file, {col("Name", ColumnKind::Text, 20)}, 1);
  auto t = open(file);
  EXPECT_EQ(t->textOrder(), (storage::TextOrder{"", "cp1252"}));
  t->begin();
  for (const char* name : {"O\u2019Brien", "O\u00F1ate", "Zoe"}) t->insert({txt(name)});
  t->commit();
  const struct {
    std::optional<storage::KeyBound> lower, upper;
    std::vector<const char*> needed;
  } cases[] = {
      {storage::KeyBound{txt("O\u00F1"), false}, std::nullopt, {"O\u00F1ate", "Zoe"}},
      {std::nullopt, storage::KeyBound{txt("O\u00F1"), false}, {"O\u2019Brien"}},
      {storage::KeyBound{txt("O\u2019"), true}, storage::KeyBound{txt("O\u00F1b"), true}, {"O\u2019Brien", "O\u00F1ate"}},
  };
  for (const auto& c : cases) {
    KeyRange range;
    range.lower = c.lower;
    range.upper = c.upper;
    const auto rows = readRows(*t, range);
    for (const char* needed : c.needed) {
      bool found = false;
      for (const auto& row : rows) found = found || row.values[0] == txt(needed);
      EXPECT_TRUE(found) << needed;
    }
  }
}

}  // namespace

namespace {

TEST_F(ParadoxWrite, RowsAddedToAnUnkeyedTableGoInPlace) {
  // A level 3 table whose last block ends before the end of its block size.
  const fs::path file = copyFixture("areas/AREACODE.DB");
  auto t = open(file);
  auto before = readRows(*t);
  const auto sizeBefore = fs::file_size(file);
  t->begin();
  std::vector<std::vector<Value>> added;
  for (int i = 0; i < 300; ++i) {
    auto row = before[static_cast<std::size_t>(i) % before.size()].values;
    row[0] = txt(std::to_string(900 + i % 99));
    added.push_back(row);
    t->insert(row);
  }
  t->commit();
  EXPECT_GT(fs::file_size(file), sizeBefore);
  auto after = readRows(*t);
  ASSERT_EQ(after.size(), before.size() + added.size());
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i].values, before[i].values) << i;
  for (std::size_t i = 0; i < added.size(); ++i) EXPECT_EQ(after[before.size() + i].values, added[i]) << i;
  EXPECT_EQ(paradox::testing::oracleDump(file).rows.size(), after.size());

  // Rolled back, nothing of it stays.
  const auto committed = snapshot();
  t->begin();
  t->insert(added[0]);
  t->update(after[0].id, added[1]);
  t->rollback();
  EXPECT_EQ(snapshot(), committed);
}

}  // namespace

namespace {

TEST_F(ParadoxWrite, TablesThatCannotBeCreatedAreRefusedWithoutAFile) {
  struct Case {
    std::string what;
    std::vector<Column> columns;
    int keys;
    int level;
    int codePage;
  };
  const Case cases[] = {
      {"unknown type", {col("a", ColumnKind::Text, 5, "Q")}, 0, 7, 1252},
      {"alpha without size", {col("a", ColumnKind::Text, 0)}, 0, 7, 1252},
      {"alpha too long", {col("a", ColumnKind::Text, 256)}, 0, 7, 1252},
      {"long integer at level 4", {col("a", ColumnKind::Integer, 0, "I")}, 0, 4, 1252},
      {"memo keeping too much", {col("a", ColumnKind::Memo, 241)}, 0, 7, 1252},
      {"level 3", {col("a", ColumnKind::Text, 5)}, 0, 3, 1252},
      {"more keys than columns", {col("a", ColumnKind::Text, 5)}, 2, 7, 1252},
      {"unknown code page", {col("a", ColumnKind::Text, 5)}, 0, 7, 12345},
      {"no columns", {}, 0, 7, 1252},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = dir_ / "bad.db";
    EXPECT_THROW(paradox::createParadoxTable(file, c.columns, c.keys, c.level, c.codePage), TableError);
    EXPECT_FALSE(fs::exists(file));
  }
  // Every level that can be created opens with its columns.
  for (int level : {4, 5, 7}) {
    const fs::path file = dir_ / ("level" + std::to_string(level) + ".db");
    paradox::createParadoxTable(file, {col("Id", ColumnKind::Integer, 0, "S"), col("Note", ColumnKind::Memo, 30)}, 1,
                                level, 850);
    auto t = open(file);
    EXPECT_EQ(t->columns().at(1).size, 30);
    EXPECT_EQ(t->keyColumnCount(), 1);
    t->begin();
    t->insert({num(1), txt(std::string(500, 'x'))});
    t->commit();
    fs::path blobs = file;
    blobs.replace_extension(".mb");
    EXPECT_EQ(pxlibColumn(file, 1, blobs), std::vector<std::string>{std::string(500, 'x')});
  }
}

}  // namespace

namespace {

// Rows wide enough that the changed records of one statement pass what the
// table holds in memory and go to its scratch file.
TEST_F(ParadoxWrite, StatementsChangingMoreRowsThanMemoryHoldsCommitOrChangeNothing) {
  constexpr int kRows = 6000;
  struct Case {
    const char* name;
    bool reverse;    // rows changed against block order
    bool lastFails;  // the last row takes a key another row has
  };
  for (const Case c : {Case{"in order", false, false}, Case{"reversed", true, false},
                       Case{"last row fails", false, true}}) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_ / "wide.db";
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove(e.path());
    paradox::createParadoxTable(file, {col("Id", ColumnKind::Integer), col("A", ColumnKind::Text, 255),
                                       col("B", ColumnKind::Text, 255), col("C", ColumnKind::Text, 255)},
                                1);
    auto t = open(file);
    t->begin();
    for (int i = 0; i < kRows; ++i) t->insert({num(i), txt("a" + std::to_string(i)), txt("b"), Value::null()});
    t->commit();
    const auto original = snapshot();

    auto rows = readRows(*t);
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(kRows));
    if (c.reverse) std::reverse(rows.begin(), rows.end());
    auto changedValues = [](const Row& row) {
      auto v = row.values;
      v[1] = txt("changed " + v[1].asText());
      v[3] = txt(std::string(200, 'c'));
      return v;
    };
    t->begin();
    for (std::size_t i = 0; i + 1 < rows.size(); ++i) t->update(rows[i].id, changedValues(rows[i]));
    if (c.lastFails) {
      auto clash = changedValues(rows.back());
      clash[0] = rows.front().values[0];
      EXPECT_THROW(t->update(rows.back().id, clash), TableError);
      t->rollback();
      EXPECT_EQ(snapshot(), original);
      EXPECT_EQ(readRows(*t).front().values[1], txt("a0"));
      continue;
    }
    t->update(rows.back().id, changedValues(rows.back()));
    // A scan in the transaction sees every row changed; so does the table after.
    for (bool committed : {false, true}) {
      if (committed) t->commit();
      auto seen = readRows(*t);
      ASSERT_EQ(seen.size(), static_cast<std::size_t>(kRows));
      for (int i : {0, kRows / 2, kRows - 1}) {
        EXPECT_EQ(seen[i].values[1], txt("changed a" + std::to_string(i)));
        EXPECT_EQ(seen[i].values[3], txt(std::string(200, 'c')));
      }
    }
    const auto dump = paradox::testing::oracleDump(file);
    ASSERT_EQ(dump.rows.size(), static_cast<std::size_t>(kRows));
    EXPECT_EQ(dump.rows[kRows - 1][1], "changed a" + std::to_string(kRows - 1));
  }
}

}  // namespace

// pxlib writes a keyed table with no rows with a primary index of no
// levels: sound for the check, and the first rows go in and keep it sound.
TEST_F(ParadoxWrite, AnEmptyKeyedTableIsSoundAndTakesItsFirstRows) {
  const fs::path file = dir_ / "empty.db";
  ASSERT_TRUE(paradox::testing::oracleCreate(file, 1, "Id:I,Name:A10", {}));
  ASSERT_TRUE(fs::exists(dir_ / "empty.PX"));
  EXPECT_EQ(paradox::checkParadoxFiles(file).problems, std::vector<std::string>{});
  {
    auto table = open(file);
    table->begin();
    table->insert({Value::integer(3), Value::text("x")});
    table->insert({Value::integer(1), Value::text("y")});
    table->commit();
  }
  EXPECT_EQ(paradox::checkParadoxFiles(file).problems, std::vector<std::string>{});
  const auto dump = paradox::testing::oracleDump(file);
  ASSERT_EQ(dump.rows.size(), 2u);
  EXPECT_EQ(dump.rows[0][0], "1");
  EXPECT_EQ(dump.rows[1][0], "3");
}
