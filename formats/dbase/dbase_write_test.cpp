// Writing: round trips with python3-dbf and GDAL, all-or-nothing
// transactions, and the writes we refuse.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <limits>

#include "formats/dbase/dbase_test_support.h"
#include "formats/dbase/field_codec.h"

namespace dbase::testing {
namespace {

using storage::TableError;

// A dBASE III table with memo in cp1252, written by python3-dbf.
fs::path pythonDbfTable(const fs::path& folder) {
  const fs::path file = folder / "clientes.dbf";
  python("import dbf, datetime\n"
         "t = dbf.Table('" + hostPath(file) + "', 'NOMBRE C(12); CANT N(6,2); NUM N(5,0); OK L; F D; NOTAS M',"
         " dbf_type='db3', codepage='cp1252')\n"
         "t.open(dbf.READ_WRITE)\n"
         "t.append(('Año niño', 12.5, 7, True, datetime.date(2024, 3, 7), 'hola memo ñ'))\n"
         "t.append(('Ángel', -3.25, None, None, None, None))\n"
         "t.close()\n");
  return file;
}

std::vector<Value> row(std::initializer_list<Value> values) { return values; }

TEST(DbaseWrite, TableWrittenByPythonDbfReadsBack) {
  ScratchFolder folder;
  auto table = openDbaseTable(pythonDbfTable(folder.path()), {});
  const auto rows = readRows(*table);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].values, row({text("Año niño"), real(12.5), integer(7), integer(1), text("2024-03-07"), text("hola memo ñ")}));
  EXPECT_EQ(rows[1].values, row({text("Ángel"), real(-3.25), Value(), Value(), Value(), Value()}));
}

TEST(DbaseWrite, InsertUpdateDeleteAndMemosReadBackInPythonDbfAndGdal) {
  ScratchFolder folder;
  const fs::path file = pythonDbfTable(folder.path());
  {
    auto table = openDbaseTable(file, {});
    table->begin();
    EXPECT_EQ(table->insert(row({text("Peña"), real(1.005), text("42"), text("n"), text("12/31/2023"), text("memo nuevo á")})), 3);
    table->update(1, row({text("Año niño"), real(99.99), integer(7), integer(1), text("2024-03-07"), text("otro memo")}));
    table->remove(2);
    table->commit();
  }
  EXPECT_EQ(readWithPythonDbf(file),
            "Año niño|99.99|7|True|2024-03-07|otro memo\n"
            "DEL Ángel|-3.25|None|None|None|\n"
            "Peña|1.01|42|False|2023-12-31|memo nuevo á\n");
  const std::string gdal = ogrinfo(file);
  EXPECT_NE(gdal.find("NOMBRE (String) = Peña"), std::string::npos) << gdal;
  EXPECT_NE(gdal.find("CANT (Real) = 99.99"), std::string::npos) << gdal;
  EXPECT_NE(gdal.find("F (Date) = 2023/12/31"), std::string::npos) << gdal;
  EXPECT_EQ(gdal.find("Ángel"), std::string::npos) << "GDAL shows deleted records:\n" << gdal;

  // The header: count, date of last update (year - 1900), end marker.
  const std::string bytes = contents(file);
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  EXPECT_EQ(static_cast<unsigned char>(bytes[1]), local.tm_year);
  EXPECT_EQ(static_cast<unsigned char>(bytes[4]), 3);
  const std::size_t headerLength = static_cast<unsigned char>(bytes[8]) | (static_cast<unsigned char>(bytes[9]) << 8);
  const std::size_t recordLength = static_cast<unsigned char>(bytes[10]);
  EXPECT_EQ(bytes.size(), headerLength + 3 * recordLength + 1);
  EXPECT_EQ(bytes.back(), '\x1A');
  // The memo file's next free block is past everything written.
  const std::string memo = contents(folder / "clientes.dbt");
  const std::uint32_t next = static_cast<unsigned char>(memo[0]) | (static_cast<unsigned char>(memo[1]) << 8);
  EXPECT_GE(next * 512u, memo.size());
}

// The table is shared: a row another program appends while we have the
// table open must survive our next insert.
TEST(DbaseWrite, RowsAppendedByAnotherProgramWhileOpenAreKept) {
  ScratchFolder folder;
  const fs::path file = pythonDbfTable(folder.path());
  auto table = openDbaseTable(file, {});
  python("import dbf\n"
         "t = dbf.Table('" + hostPath(file) + "')\n"
         "t.open(dbf.READ_WRITE)\n"
         "t.append(('Otro', 1, 2, False, None, 'de otro programa'))\n"
         "t.close()\n");
  table->begin();
  EXPECT_EQ(table->insert(row({text("Nuestro"), real(3), integer(4), integer(1), Value(), text("nuestro memo")})), 4);
  table->commit();
  EXPECT_EQ(readWithPythonDbf(file),
            "Año niño|12.5|7|True|2024-03-07|hola memo ñ\n"
            "Ángel|-3.25|None|None|None|\n"
            "Otro|1.0|2|False|None|de otro programa\n"
            "Nuestro|3.0|4|True|None|nuestro memo\n");
}

TEST(DbaseWrite, DbaseIvMemosAreAppendedWithBlockHeaders) {
  ScratchFolder folder;
  const fs::path file = copyFixture("dBase/dBaseIV.dbf", folder.path());
  const std::string longText(2000, 'x');
  {
    auto table = openDbaseTable(file, {});
    auto rows = readRows(*table);
    table->begin();
    rows[0].values[3] = text("nuevo");
    table->update(1, rows[0].values);
    table->insert(row({text("Nebula"), text("1990-05-05"), integer(0), text(longText), real(-1.5), Value(), real(3)}));
    table->commit();
  }
  auto table = openDbaseTable(file, {});
  const auto rows = readRows(*table);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].values[3], text("nuevo"));
  EXPECT_EQ(rows[1].values[3].asText().size(), 978u) << "other memos untouched";
  EXPECT_EQ(rows[3].values, row({text("Nebula"), text("1990-05-05"), integer(0), text(longText), real(-1.5), Value(), real(3)}));

  const std::string memo = contents(folder / "dBaseIV.dbt");
  auto le32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(memo[at]) | (static_cast<unsigned char>(memo[at + 1]) << 8) |
                                      (static_cast<unsigned char>(memo[at + 2]) << 16) | (static_cast<unsigned char>(memo[at + 3]) << 24));
  };
  EXPECT_EQ(le32(0) * 512u, memo.size());
  // GDAL shows a memo field as its block number: follow it to our block header.
  const std::string gdal = ogrinfo(file);
  const auto at = gdal.find("BIO (String) = ");
  ASSERT_NE(at, std::string::npos);
  const std::size_t block = std::stoul(gdal.substr(at + 15));
  EXPECT_EQ(memo.substr(block * 512, 4), std::string("\xff\xff\x08\x00", 4));
  EXPECT_EQ(le32(block * 512 + 4), 8u + 5u);
  EXPECT_EQ(memo.substr(block * 512 + 8, 5), "nuevo");
}

// A dBASE IV memo file whose header points inside the file keeps a list of
// freed blocks that we do not maintain: new memos are refused, other
// changes go through.
TEST(DbaseWrite, DbaseIvMemoFileWithFreedBlocksTakesNoNewMemos) {
  ScratchFolder folder;
  const fs::path file = copyFixture("dBase/dBaseIV.dbf", folder.path());
  overwrite(folder / "dBaseIV.dbt", 0, std::string("\x05\x00\x00\x00", 4));
  auto table = openDbaseTable(file, {});
  auto rows = readRows(*table);
  table->begin();
  rows[0].values[0] = text("Groot II");
  table->update(1, rows[0].values);
  rows[0].values[3] = text("a new memo");
  expectTableError([&] { table->update(1, rows[0].values); }, TableError::Kind::NotSupported, {"dBaseIV.dbt", "freed blocks"});
  table->commit();
  EXPECT_EQ(readRows(*openDbaseTable(file, {}))[0].values[0], text("Groot II"));
}

// The .dbt header's next free block is where a new memo goes: one past the
// file's end would have it written far out (a pointer of 2^31 blocks makes a
// 1 TB sparse file) or after blocks that were lost. python3-dbf leaves the
// last block short: its pointer still names the block after the file's end.
TEST(DbaseWrite, AMemoFileWhoseNextFreeBlockIsPastItsEndTakesNoMemo) {
  struct Case {
    const char* what;
    std::int64_t pastEnd;  // blocks past the block after the file's last
    bool refused;
  };
  for (const Case& c : {Case{"the block after the short last one", 0, false}, Case{"one block further", 1, true},
                        Case{"a terabyte out", 0x7FFFFFFF, true}}) {
    SCOPED_TRACE(c.what);
    ScratchFolder folder;
    const fs::path file = pythonDbfTable(folder.path());
    const fs::path memo = folder / "clientes.dbt";
    ASSERT_NE(fs::file_size(memo) % 512, 0u) << "python3-dbf wrote a whole last block";
    const std::uint32_t next =
        static_cast<std::uint32_t>(std::min<std::int64_t>((fs::file_size(memo) + 511) / 512 + c.pastEnd, 0x7FFFFFFF));
    overwrite(memo, 0, std::string{char(next), char(next >> 8), char(next >> 16), char(next >> 24)});
    const std::string dbf = contents(file), dbt = contents(memo);
    auto table = openDbaseTable(file, {});
    auto rows = readRows(*table);
    rows[1].values[5] = text("a new memo");
    if (c.refused) {
      expectTableError([&] { table->begin(); }, TableError::Kind::Corruption, {"clientes.dbt", "next free block is"});
      EXPECT_EQ(contents(file), dbf);
      EXPECT_EQ(contents(memo), dbt);
      continue;
    }
    table->begin();
    table->update(2, rows[1].values);
    table->commit();
    EXPECT_EQ(fs::file_size(memo), (next + 1) * 512u);
    EXPECT_EQ(readRows(*openDbaseTable(file, {}))[1].values[5], text("a new memo"));
    EXPECT_NE(readWithPythonDbf(file).find("a new memo"), std::string::npos);
  }
}

// A statement that reads and writes the memo of every row, as an UPDATE
// does: each row costs the same whatever the table's size (the memos that
// bound a memo's end were found again from every record after each write).
TEST(DbaseWrite, RewritingEveryMemoCostsTheSameForEachRow) {
  ScratchFolder folder;
  const fs::path file = folder / "notes.dbf";
  createDbaseTable(file, {{.name = "ID", .kind = storage::ColumnKind::Integer}, {.name = "NOTE", .kind = storage::ColumnKind::Memo}},
                   "ibm-437");
  constexpr int kRows = 30000;
  const std::string note(700, 'n');  // two blocks: its end is bounded by the next memo
  auto table = openDbaseTable(file, {});
  table->begin();
  for (int i = 0; i < kRows; ++i) table->insert({Value::integer(i), text(note)});
  table->commit();

  const auto start = std::chrono::steady_clock::now();
  table->begin();
  for (auto cursor = table->scan(); cursor->next();)
    table->update(cursor->rowId(), {cursor->value(0), text(cursor->value(1).asText() + "y")});
  table->commit();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  const auto rows = readRows(*openDbaseTable(file, {}));
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kRows));
  for (const Row& r : rows) ASSERT_EQ(r.values[1], text(note + "y")) << r.id;
}

// Memos a rolled-back statement added bound nothing afterwards: a longer
// memo written where they stood reads whole.
TEST(DbaseWrite, MemosOfARolledBackStatementBoundNoLaterMemo) {
  ScratchFolder folder;
  const fs::path file = folder / "notes.dbf";
  createDbaseTable(file, {{.name = "ID", .kind = storage::ColumnKind::Integer}, {.name = "NOTE", .kind = storage::ColumnKind::Memo}},
                   "ibm-437");
  auto table = openDbaseTable(file, {});
  table->begin();
  table->insert({Value::integer(0), text(std::string(700, 'a'))});
  table->commit();
  readRows(*table);  // its two blocks: the memos' starts are looked up
  table->begin();
  table->insert({Value::integer(1), text("b")});
  table->insert({Value::integer(2), text("c")});
  table->rollback();
  const std::string longer(1500, 'd');
  table->begin();
  table->insert({Value::integer(1), text(longer)});
  table->commit();
  EXPECT_EQ(readRows(*table).at(1).values[1], text(longer));
}

// Fields declared narrower than their type's form (a date of 6 bytes, a
// logical of none, as damaged or odd headers have them): a blank fits, a
// value is refused, and nothing is written past the field.
TEST(DbaseWrite, FieldsNarrowerThanTheirTypeTakeBlanksOnly) {
  ScratchFolder folder;
  const fs::path file = folder / "narrow.dbf";
  std::string dbf(32, '\0');
  dbf[0] = 0x03;
  const auto field = [](const char* name, char type, int length) {
    std::string d(32, '\0');
    d.replace(0, std::strlen(name), name);
    d[11] = type;
    d[16] = static_cast<char>(length);
    return d;
  };
  dbf += field("NAME", 'C', 3) + field("WHEN", 'D', 6) + field("OK", 'L', 0) + "\r\x1A";
  dbf[8] = static_cast<char>(dbf.size() - 1);  // header length: up to the terminator's end
  dbf[10] = 1 + 3 + 6;
  std::ofstream(file, std::ios::binary) << dbf;
  auto table = openDbaseTable(file, {});
  table->begin();
  table->insert({text("abc"), Value(), Value()});
  table->commit();
  EXPECT_EQ(readRows(*openDbaseTable(file, {})).size(), 1u);
  table->begin();
  expectTableError([&] { table->insert({text("def"), text("2024-03-07"), Value()}); }, TableError::Kind::Value,
                   {"WHEN", "the field is 6 bytes wide"});
  table->rollback();
  expectTableError([&] { table->begin(); table->insert({text("def"), Value(), Value::integer(1)}); },
                   TableError::Kind::Value, {"OK", "the field is 0 bytes wide"});
  table->rollback();
  EXPECT_EQ(readRows(*openDbaseTable(file, {})).size(), 1u);
}

TEST(DbaseWrite, UpdateKeepsTheBytesOfColumnsItDoesNotChange) {
  ScratchFolder folder;
  const fs::path file = copyFixture("misc/socios.dbf", folder.path());  // NUL-padded text
  const std::string before = contents(file);
  auto table = openDbaseTable(file, {});
  auto rows = readRows(*table);
  const int nombre = columnIndex(*table, "NOMBRE");
  rows[0].values[static_cast<std::size_t>(nombre)] = text("ABDIEL JOSÉ");
  table->begin();
  table->update(rows[0].id, rows[0].values);
  table->update(rows[1].id, rows[1].values);  // no change at all
  table->commit();
  const std::string after = contents(file);
  ASSERT_EQ(after.size(), before.size());
  const std::size_t headerLength = 4289, nombreOffset = 1 + 5 + 16 + 16 + 12 + 29 + 29;
  std::string expected = before.substr(headerLength);
  expected.replace(nombreOffset, 29, "ABDIEL JOS\xC9" + std::string(18, ' '));
  EXPECT_EQ(after.substr(headerLength), expected);
  EXPECT_EQ(after.substr(4, headerLength - 4), before.substr(4, headerLength - 4));
}

// A field set to the value it holds keeps its bytes, however they are
// written; other bytes, and values that differ, are written as we write
// them. The same whether the update runs inside a scan of the table (the
// record taken from the scan's buffer) or on its own.
TEST(DbaseWrite, AFieldSetToTheValueItHoldsKeepsItsBytes) {
  struct Case {
    int column;  // NUM N(5,0), CANT N(6,2), OK L, NAME C(4)
    std::string stored;
    Value value;
    std::string written;
  };
  const std::vector<Case> cases = {
      {0, "    7", integer(7), "    7"},   {0, "    7", integer(-7), "   -7"}, {0, "    7", integer(17), "   17"},
      {0, "  007", integer(7), "  007"},   {0, "  007", integer(8), "    8"},  {0, "   +7", integer(7), "   +7"},
      {0, "7    ", integer(7), "7    "},   {0, "   -0", integer(0), "   -0"}, {0, "    0", integer(0), "    0"},
      {0, "   -7", integer(7), "    7"},   {0, "  abc", integer(7), "    7"}, {0, "     ", Value(), "     "},
      {0, "     ", integer(0), "    0"},   {0, "   12", text("12"), "   12"},
      {1, "  1.5 ", real(1.5), "  1.5 "},  {1, "  1.50", real(1.504), "  1.50"}, {1, "  1.50", real(1.51), "  1.51"},
      {1, "123456", real(123456), "123456"},  // wider than N(6,2) writes it, but the same value
      {2, "?", Value(), "?"},              {2, " ", Value(), " "},             {2, "t", integer(1), "t"},
      {2, " ", integer(1), "T"},
      {3, std::string("AB\0\0", 4), text("AB"), std::string("AB\0\0", 4)}, {3, "AB  ", text("ABC"), "ABC "},
  };
  const std::size_t at[] = {0, 5, 11, 12}, width[] = {5, 6, 1, 4};
  ScratchFolder folder;
  const fs::path file = folder / "t.dbf";
  for (const Case& c : cases) {
    for (const bool inScan : {true, false}) {
      SCOPED_TRACE("'" + c.stored + "' set to " + c.value.describe() + (inScan ? " in a scan" : ""));
      std::string record = "    1  1.00FNAME";
      record.replace(at[c.column], width[c.column], c.stored);
      handMadeTable(file, 0x03, 0, {{"NUM", 'N', 5}, {"CANT", 'N', 6}, {"OK", 'L', 1}, {"NAME", 'C', 4}}, {record});
      overwrite(file, 32 + 32 + 17, "\x02");  // CANT's decimals
      const std::string before = contents(file);
      std::vector<Value> values(4);
      std::vector<bool> unchanged(4, true);
      values[static_cast<std::size_t>(c.column)] = c.value;
      unchanged[static_cast<std::size_t>(c.column)] = false;
      {
        auto table = openDbaseTable(file, {});
        table->begin();
        std::unique_ptr<storage::Cursor> cursor;
        if (inScan) {
          cursor = table->scan();
          ASSERT_TRUE(cursor->next());
        }
        table->update(1, values, unchanged);
        table->commit();
      }
      const std::string after = contents(file);
      const std::size_t field = 32 + 32 * 4 + 1 + 1 + at[c.column];
      EXPECT_EQ(after.substr(field, width[c.column]), c.written);
      if (c.written == c.stored) {
        EXPECT_EQ(after, before) << "nothing changed, nothing is written";
      }
    }
  }
}

// Writes to the record a scan stands on, after the transaction began: each
// one starts from the record as the last one left it.
TEST(DbaseWrite, WritesDuringAScanStartFromTheRecordAsLastWritten) {
  ScratchFolder folder;
  const fs::path file = handMadeTable(folder / "t.dbf", 0x03, 0, {{"NUM", 'N', 5}, {"NAME", 'C', 4}},
                                      {"    1ANNA", "    2BOB "});
  auto table = openDbaseTable(file, {});
  table->begin();
  auto cursor = table->scan();
  ASSERT_TRUE(cursor->next());
  const std::vector<bool> numOnly{false, true}, nameOnly{true, false};
  table->update(1, row({integer(8), Value()}), numOnly);
  table->update(1, row({Value(), text("EVA")}), nameOnly);
  EXPECT_EQ(cursor->value(0), integer(8));
  EXPECT_EQ(cursor->value(1), text("EVA"));
  table->remove(1);
  expectTableError([&] { table->update(1, row({integer(9), Value()}), numOnly); }, TableError::Kind::Value,
                   {"record 1", "deleted"});
  expectTableError([&] { table->remove(1); }, TableError::Kind::Value, {"record 1", "deleted"});
  ASSERT_TRUE(cursor->next());
  table->update(2, row({integer(8), Value()}), numOnly);
  table->commit();
  const std::string records = contents(file).substr(32 + 32 * 2 + 1, 2 * 10);
  EXPECT_EQ(records, "*    8EVA      8BOB ");
}

TEST(DbaseWrite, RollbackLeavesEveryFileByteForByteAsBefore) {
  ScratchFolder folder;
  const fs::path file = copyFixture("dBase/dBaseIII.dbf", folder.path());
  const std::string dbf = contents(file), dbt = contents(folder / "dBaseIII.dbt");
  auto table = openDbaseTable(file, {});
  auto rows = readRows(*table);
  table->begin();
  for (int i = 0; i < 20000; ++i)
    table->insert(row({text("row " + std::to_string(i)), text("2001-02-03"), integer(i % 2), text("memo " + std::to_string(i)),
                       real(i / 4.0), Value()}));
  for (auto& r : rows) {
    r.values[0] = text("changed");
    r.values[3] = text("changed memo");
    table->update(r.id, r.values);
  }
  table->remove(2);
  EXPECT_GT(fs::file_size(folder / "dBaseIII.dbt"), dbt.size()) << "the test must make the cache spill to disk";
  table->rollback();
  EXPECT_EQ(contents(file), dbf);
  EXPECT_EQ(contents(folder / "dBaseIII.dbt"), dbt);
  EXPECT_FALSE(fs::exists(journalPathFor(file)));
  EXPECT_EQ(readRows(*table).size(), 3u);
  EXPECT_EQ(table->estimatedRowCount(), 3);
}

// A crash: a child process writes and dies before it commits.
TEST(DbaseWrite, OpeningATableAfterACrashRestoresItFromTheJournal) {
  ScratchFolder folder;
  const fs::path file = folder / "big.dbf";
  createDbaseTable(file, {column("NAME", storage::ColumnKind::Text, 80), column("N", storage::ColumnKind::Integer, 9)}, "windows-1252");
  {
    auto table = openDbaseTable(file, {});
    table->begin();
    for (int i = 0; i < 60000; ++i) table->insert(row({text("name " + std::to_string(i)), integer(i)}));
    table->commit();
  }
  const std::string before = contents(file);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto table = openDbaseTable(file, {});
    table->begin();
    for (storage::RowId id = 1; id <= 60000; ++id) table->update(id, row({text("updated"), integer(-id)}));
    table->insert(row({text("new"), integer(1)}));
    _exit(fs::exists(journalPathFor(file)) && contents(file) != before ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the test must make the cache spill to disk";
  {
    auto recovered = openDbaseTable(file, {});
    EXPECT_FALSE(fs::exists(journalPathFor(file)));
    EXPECT_TRUE(contents(file) == before);
    EXPECT_EQ(recovered->estimatedRowCount(), 60000);
    recovered->begin();
    for (storage::RowId id = 1; id <= 60000; ++id) recovered->update(id, row({text("updated"), integer(-id)}));
    recovered->insert(row({text("new"), integer(1)}));
    recovered->commit();
  }

  auto committed = openDbaseTable(file, {});
  const auto rows = readRows(*committed);
  ASSERT_EQ(rows.size(), 60001u);
  EXPECT_EQ(rows[59999].values, row({text("updated"), integer(-60000)}));
}

TEST(DbaseWrite, ValuesThatDoNotFitAreErrorsNamingTheColumn) {
  ScratchFolder folder;
  const fs::path file = pythonDbfTable(folder.path());
  const std::string before = contents(file);
  auto table = openDbaseTable(file, {});
  table->begin();
  struct Case {
    std::vector<Value> values;
    std::vector<std::string> message;
  };
  const std::vector<Case> cases = {
      {row({text("Жук"), real(1), integer(1), Value(), Value(), Value()}), {"NOMBRE", "Ж", "clientes.dbf"}},
      {row({text("x"), real(1), integer(1), Value(), Value(), text("€ ok, Ж not")}), {"NOTAS", "Ж"}},
      {row({text("thirteen char"), real(1), integer(1), Value(), Value(), Value()}), {"NOMBRE", "C(12)"}},
      {row({text("x"), real(123456.78), integer(1), Value(), Value(), Value()}), {"CANT", "N(6,2)"}},
      {row({text("x"), real(999.995), integer(1), Value(), Value(), Value()}), {"CANT", "N(6,2)"}},
      {row({text("x"), real(1), integer(123456), Value(), Value(), Value()}), {"NUM", "N(5)"}},
      {row({text("x"), real(1), text("abc"), Value(), Value(), Value()}), {"NUM"}},
      {row({text("x"), real(1), integer(1), Value(), Value(), text("a\x1A" "b")}), {"NOTAS", "0x1A"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.front());
    expectTableError([&] { table->insert(c.values); }, TableError::Kind::Value, c.message);
    expectTableError([&] { table->update(1, c.values); }, TableError::Kind::Value, c.message);
  }
  table->commit();
  EXPECT_EQ(contents(file), before) << "failed writes changed the file";
}

TEST(DbaseWrite, NumbersAreFormattedAsDbaseWritesThem) {
  struct Case {
    Value value;
    int width, decimals;
    std::string text;  // "" when it does not fit
  };
  const std::vector<Case> cases = {
      {real(12.5), 6, 2, " 12.50"},   {real(12.345), 6, 2, " 12.35"},  {real(1.005), 6, 2, "  1.01"},
      {real(-0.004), 6, 2, "  0.00"}, {real(-0.5), 6, 2, " -0.50"},    {real(999.995), 6, 2, ""},
      {real(999.994), 6, 2, "999.99"}, {integer(0), 3, 0, "  0"},      {integer(-12), 3, 0, "-12"},
      {integer(-123), 3, 0, ""},      {real(2.5), 3, 0, "  3"},        {real(-2.5), 3, 0, " -3"},
      {real(1e20), 19, 0, ""},        {integer(7), 6, 2, "  7.00"},    {real(0.1 + 0.2), 5, 2, " 0.30"},
      {integer(std::numeric_limits<std::int64_t>::min()), 20, 0, "-9223372036854775808"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(formatNumber(c.value, c.width, c.decimals), c.text) << c.value.describe() << " in N(" << c.width << "," << c.decimals << ")";
}

TEST(DbaseWrite, UnsafeWritesAreRefusedBeforeAnythingChanges) {
  struct Case {
    const char* what;
    std::string fixtureFile;
    std::function<void(const fs::path&)> prepare;
    TableError::Kind kind;
    std::vector<std::string> message;
  };
  const std::vector<Case> cases = {
      {"production index flag", "dBase/dBaseIV.dbf", [](const fs::path& f) { overwrite(f, 28, "\x01"); },
       TableError::Kind::NotSupported, {"production index dBaseIV.MDX", "no such file"}},
      {"index file beside the table", "dBase/dBaseIII_nomemo.dbf",
       [](const fs::path& f) { std::ofstream(f.parent_path() / "DBASEIII_NOMEMO.ndx") << "x"; },
       TableError::Kind::NotSupported, {"DBASEIII_NOMEMO.ndx", "not written"}},
      {"level 7 production index flag", "dBase/dBaseVII.dbf", [](const fs::path& f) { overwrite(f, 28, "\x01"); },
       TableError::Kind::NotSupported, {"production index dBaseVII.MDX", "no such file", "dBaseVII.dbf"}},
      {"structural compound index", "foxpro/issue115.dbf",
       [](const fs::path& f) {  // COD's FOR clause made one we do not evaluate
         overwrite(f.parent_path() / "issue115.cdx", 0xC00 + 506, std::string("\x10\x00", 2));
         overwrite(f.parent_path() / "issue115.cdx", 0xC00 + 516, std::string("LEFT(cod,1)='0'\0", 16));
       },
       TableError::Kind::NotSupported, {"issue115.cdx", "tag COD", "FOR clause LEFT(cod,1)='0'"}},
      {"unfinished dBASE transaction", "dBase/dBaseIII_nomemo.dbf", [](const fs::path& f) { overwrite(f, 14, "\x01"); },
       TableError::Kind::NotSupported, {"unfinished", "dBaseIII_nomemo.dbf"}},
      {"read-only file", "dBase/dBaseIII_nomemo.dbf",
       [](const fs::path& f) { fs::permissions(f, fs::perms::owner_read | fs::perms::group_read); },
       TableError::Kind::Access, {"read-only", "dBaseIII_nomemo.dbf"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchFolder folder;
    const fs::path file = copyFixture(c.fixtureFile, folder.path());
    if (c.prepare) c.prepare(file);
    const std::string before = contents(file);
    auto table = openDbaseTable(file, {});
    expectTableError([&] { table->begin(); }, c.kind, c.message);
    EXPECT_EQ(contents(file), before);
    EXPECT_FALSE(fs::exists(journalPathFor(file)));
  }
  // Encrypted tables are not even read.
  ScratchFolder folder;
  const fs::path file = copyFixture("dBase/dBaseIII_nomemo.dbf", folder.path());
  overwrite(file, 15, "\x01");
  expectTableError([&] { openDbaseTable(file, {}); }, TableError::Kind::NotSupported, {"encrypted", "dBaseIII_nomemo.dbf"});
}

// Without its memo file a table still takes the changes that need no memo;
// a memo to write (or one to replace, which may not be read) stops the row
// with the error naming the missing file.
TEST(DbaseWrite, MissingMemoFileStopsOnlyMemoWrites) {
  ScratchFolder folder;
  const fs::path file = copyFixture("dBase/dBaseIII.dbf", folder.path());
  fs::remove(folder / "dBaseIII.dbt");
  auto table = openDbaseTable(file, {});
  const std::vector<Value> plain = row({text("Nébula"), text("2001-02-03"), integer(0), Value(), real(1.5), Value()});
  std::vector<Value> withMemo = plain;
  withMemo[3] = text("memo");
  table->begin();
  expectTableError([&] { table->insert(withMemo); }, TableError::Kind::Corruption, {"dBaseIII.dbt", "missing", "write", "BIO"});
  expectTableError([&] { table->update(1, plain); }, TableError::Kind::Corruption, {"dBaseIII.dbt", "missing", "BIO"});
  const storage::RowId added = table->insert(plain);
  table->remove(2);
  table->commit();
  EXPECT_FALSE(fs::exists(folder / "dBaseIII.dbt"));
  auto reopened = openDbaseTable(file, {});
  std::vector<Value> names;
  for (auto cursor = reopened->scan(); cursor->next();) names.push_back(cursor->value(0));
  EXPECT_EQ(names, (std::vector<Value>{text("Groot"), text("Star-Lord"), text("Nébula")}));
  EXPECT_EQ(added, 4);
}

// Code pages 620 and 895 write through our own tables too, and refuse a
// letter they lack (ñ, which 437 has where Mazovia put ń; ą, which is not
// Czech).
TEST(DbaseWrite, DosCodePagesIcuLacksWriteThroughOurOwnTables) {
  const struct {
    std::uint8_t driver;
    const char* written;
    const char* refused;
    std::string bytes;
  } cases[] = {
      {0x69, "Żółć Ął", "niño", std::string(" \xA1\xA2\x92\x8D \x8F\x92 \x1A", 10)},
      {0x68, "Kůň Ťuk", "ąb", std::string(" K\x96\xA4 \x86uk \x1A", 10)},
  };
  for (const auto& c : cases) {
    ScratchFolder folder;
    const fs::path file = handMadeTable(folder / "dos.dbf", 0x03, c.driver, {{"NAZWA", 'C', 8}}, {});
    auto table = openDbaseTable(file, {});
    table->begin();
    table->insert(row({text(c.written)}));
    expectTableError([&] { table->insert(row({text(c.refused)})); }, TableError::Kind::Value,
                     {c.driver == 0x69 ? "620" : "895", "NAZWA"});
    table->commit();
    const std::string bytes = contents(file);
    EXPECT_EQ(bytes.substr(bytes.size() - 10), c.bytes) << "driver " << int(c.driver);
  }
}

TEST(DbaseWrite, CursorsSeeWritesMadeDuringTheirScan) {
  ScratchFolder folder;
  const fs::path file = copyFixture("dBase/dBaseIII_nomemo.dbf", folder.path());
  auto table = openDbaseTable(file, {});
  auto rows = readRows(*table);
  const auto original = rows;
  auto cursor = table->scan();
  ASSERT_TRUE(cursor->next());
  table->begin();
  rows[1].values[1] = text("Z");
  table->update(2, rows[1].values);
  table->remove(3);
  ASSERT_TRUE(cursor->next());
  EXPECT_EQ(cursor->value(1), text("Z"));
  ASSERT_TRUE(cursor->next());
  EXPECT_EQ(cursor->rowId(), 4) << "the deleted record is skipped";
  const storage::RowId added = table->insert(rows[0].values);
  EXPECT_EQ(added, 11);
  EXPECT_EQ(readRows(*table).back().id, 11);
  table->rollback();
  const auto after = readRows(*table);
  ASSERT_EQ(after.size(), 10u);
  EXPECT_EQ(after[1].values, original[1].values);
}

TEST(DbaseWrite, NewTableOpensInPythonDbfAndGdalAndTakesTheirRows) {
  ScratchFolder folder;
  const fs::path file = folder / "NUEVA.DBF";
  createDbaseTable(file,
                   {column("NOMBRE", storage::ColumnKind::Text, 20), column("EDAD", storage::ColumnKind::Integer, 3),
                    column("SALDO", storage::ColumnKind::Number, 10, 2), column("ACTIVO", storage::ColumnKind::Logical),
                    column("ALTA", storage::ColumnKind::Date), column("NOTA", storage::ColumnKind::Memo)},
                   "windows-1252");
  EXPECT_TRUE(fs::exists(folder / "NUEVA.DBT"));
  {
    auto table = openDbaseTable(file, {});
    table->begin();
    table->insert(row({text("Martín"), integer(33), real(-1234.5), integer(1), text("2020-02-29"), text("línea uno\r\nlínea dos")}));
    table->insert(row({text("Sin datos"), Value(), Value(), Value(), Value(), Value()}));
    table->commit();
  }
  EXPECT_EQ(readWithPythonDbf(file),
            "Martín|33|-1234.5|True|2020-02-29|línea uno\r\nlínea dos\n"
            "Sin datos|None|None|None|None|\n");
  const std::string gdal = ogrinfo(file);
  EXPECT_NE(gdal.find("NOMBRE (String) = Martín"), std::string::npos) << gdal;
  EXPECT_NE(gdal.find("SALDO (Real) = -1234.50"), std::string::npos) << gdal;

  python("import dbf, datetime\n"
         "t = dbf.Table('" + hostPath(file) + "')\n"
         "t.open(dbf.READ_WRITE)\n"
         "t.append(('Zoë', 5, 0.25, False, datetime.date(1999, 12, 31), 'de python'))\n"
         "t.close()\n");
  auto table = openDbaseTable(file, {});
  const auto rows = readRows(*table);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].values, row({text("Zoë"), integer(5), real(0.25), integer(0), text("1999-12-31"), text("de python")}));
}

}  // namespace
}  // namespace dbase::testing
