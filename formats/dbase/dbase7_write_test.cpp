// Writing dBASE level 7 tables. No independent program here reads level 7
// (GDAL takes its 48-byte descriptors for 32-byte ones, python3-dbf and Perl
// XBase refuse the version), so rows are checked against the bytes dBASE
// itself wrote for the same values in the fixtures.
#include "formats/dbase/dbase_test_support.h"

namespace dbase::testing {
namespace {

using storage::TableError;

std::size_t u16At(const std::string& bytes, std::size_t at) {
  return static_cast<unsigned char>(bytes[at]) | static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + 1])) << 8;
}

std::string record(const std::string& dbf, std::size_t index) {
  const std::size_t headerLength = u16At(dbf, 8), recordLength = u16At(dbf, 10);
  return dbf.substr(headerLength + index * recordLength, recordLength);
}

// Every row of a fixture inserted again gets the very bytes dBASE gave it:
// text, N, D, L and the sign-flipped big-endian I, O and @.
TEST(Dbase7Write, InsertedRowsHaveTheBytesDbaseWroteForTheSameValues) {
  for (const char* name : {"dBaseVII_int.dbf", "dBaseVII_double.dbf", "dBaseVII_ts.dbf"}) {
    SCOPED_TRACE(name);
    ScratchFolder folder;
    const fs::path file = copyFixture(std::string("dBase/") + name, folder.path());
    const std::string before = contents(file);
    auto table = openDbaseTable(file, {});
    const auto rows = readRows(*table);
    ASSERT_FALSE(rows.empty());
    table->begin();
    for (const Row& r : rows) table->insert(r.values);
    table->commit();
    const std::string after = contents(file);
    const std::size_t stored = u16At(before, 4);  // records before ours, deleted ones included
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const std::size_t original = static_cast<std::size_t>(rows[i].id - 1);
      EXPECT_EQ(record(after, stored + i), record(before, original)) << "row " << rows[i].id;
    }
    EXPECT_EQ(readRows(*table).size(), 2 * rows.size());
  }
}

TEST(Dbase7Write, InsertUpdateDeleteWithMemosAndAutoincrement) {
  ScratchFolder folder;
  const fs::path file = copyFixture("dBase/dBaseVII.dbf", folder.path());
  const std::string before = contents(file);
  auto table = openDbaseTable(file, {});
  const auto rows = readRows(*table);
  ASSERT_EQ(rows.size(), 3u);
  const int autoInc = columnIndex(*table, "AUTO_INC"), bio = columnIndex(*table, "BIO"),
            integerField = columnIndex(*table, "INTEGER"), stamp = columnIndex(*table, "DATETIME"),
            blobField = columnIndex(*table, "BLOB"), nameField = columnIndex(*table, "NAME");
  std::vector<Value> added = rows[0].values;
  added[static_cast<std::size_t>(autoInc)] = Value();
  added[static_cast<std::size_t>(bio)] = text("Я есть Грут");  // the table is in cp866
  added[static_cast<std::size_t>(blobField)] = blob(std::string("\x00\x01\x1A\xFF", 4));
  std::vector<Value> changed = rows[1].values;
  changed[static_cast<std::size_t>(integerField)] = integer(-7);
  changed[static_cast<std::size_t>(stamp)] = text("2024-03-07 13:45:30.250");
  changed[static_cast<std::size_t>(bio)] = text("new biography");
  table->begin();
  EXPECT_EQ(table->insert(added), 4);
  table->update(rows[1].id, changed);
  table->remove(rows[2].id);
  table->commit();

  const std::string after = contents(file);
  // The + field took the descriptor's next value (3) and advanced it.
  const std::size_t counterAt = 68 + 48 * static_cast<std::size_t>(autoInc) + 42;
  EXPECT_EQ(after.substr(counterAt, 4), std::string("\x04\x00\x00\x00", 4));
  EXPECT_EQ(record(after, 3).substr(1, 20), record(before, 0).substr(1, 20));  // NAME
  // Memo block numbers are zero-padded, as level 7 writes them.
  const std::size_t bioAt = 1 + 20 + 8 + 1;
  EXPECT_EQ(record(after, 3).substr(bioAt, 2), "00");
  EXPECT_EQ(record(after, 2)[0], '*');
  EXPECT_EQ(after.substr(32, 32), before.substr(32, 32)) << "language driver name";
  EXPECT_EQ(after.substr(u16At(after, 8) - 1, 1), "\r");
  EXPECT_EQ(after.back(), '\x1A');

  auto reopened = openDbaseTable(file, {});
  const auto now = readRows(*reopened);
  ASSERT_EQ(now.size(), 3u);
  std::vector<Value> expected = added;
  expected[static_cast<std::size_t>(autoInc)] = integer(3);
  EXPECT_EQ(now[2].values, expected);
  EXPECT_EQ(now[1].values, changed);
  EXPECT_EQ(now[0].values, rows[0].values);
  EXPECT_EQ(now[2].values[static_cast<std::size_t>(nameField)], rows[0].values[static_cast<std::size_t>(nameField)]);
}

TEST(Dbase7Write, AFailureAtALateRowLeavesEveryFileAsItWas) {
  ScratchFolder folder;
  const fs::path file = copyFixture("dBase/dBaseVII.dbf", folder.path());
  const std::string dbf = contents(file), dbt = contents(folder / "dBaseVII.dbt");
  auto table = openDbaseTable(file, {});
  const auto rows = readRows(*table);
  const int autoInc = columnIndex(*table, "AUTO_INC"), bio = columnIndex(*table, "BIO"),
            nameField = columnIndex(*table, "NAME");
  table->begin();
  std::vector<Value> row = rows[0].values;
  row[static_cast<std::size_t>(autoInc)] = Value();
  for (int i = 0; i < 500; ++i) {
    row[static_cast<std::size_t>(bio)] = text("memo " + std::to_string(i));
    table->insert(row);
  }
  row[static_cast<std::size_t>(nameField)] = text(std::string(21, 'x'));  // NAME is C(20)
  expectTableError([&] { table->insert(row); }, TableError::Kind::Value, {"NAME", "dBaseVII.dbf"});
  std::vector<Value> givenAutoValue = rows[0].values;  // the table assigns + values
  givenAutoValue[static_cast<std::size_t>(autoInc)] = integer(99);
  expectTableError([&] { table->update(rows[0].id, givenAutoValue); }, TableError::Kind::Value,
                   {"AUTO_INC", "autoincrement"});
  table->rollback();
  EXPECT_EQ(contents(file), dbf);
  EXPECT_EQ(contents(folder / "dBaseVII.dbt"), dbt);
  EXPECT_FALSE(fs::exists(journalPathFor(file)));
}

}  // namespace
}  // namespace dbase::testing
