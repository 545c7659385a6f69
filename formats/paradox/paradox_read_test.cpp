// Reading real Paradox files, checked against pxlib's reading of them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>

#include "formats/paradox/paradox_table.h"
#include "formats/paradox/testing/px_oracle.h"
#include "codepage/codepage.h"
#include "storage/byte_coding.h"
#include "storage/errors.h"
#include "sysutils/testing/test_data.h"

namespace fs = std::filesystem;
using storage::ColumnKind;
using storage::TableError;
using storage::Value;

namespace {

using namespace storage::bytes;

const fs::path kFixtures = fs::path(TESSALINE_FIXTURES) / "paradox";

std::unique_ptr<storage::Table> open(const fs::path& file, std::vector<std::string> passwords = {}) {
  storage::OpenOptions options;
  options.passwords = std::move(passwords);
  return paradox::openParadoxTable(file, options);
}

std::vector<std::vector<Value>> readAll(storage::Table& table, const storage::KeyRange& range = {}) {
  std::vector<std::vector<Value>> rows;
  auto cursor = table.scan(range);
  while (cursor->next()) {
    std::vector<Value> row;
    for (std::size_t c = 0; c < table.columns().size(); ++c) row.push_back(cursor->value(static_cast<int>(c)));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\\') out += "\\\\";
    else out += c;
  }
  return out;
}

// Our value in px_oracle's notation (times without milliseconds).
std::string oracleNotation(const Value& v) {
  if (v.isNull()) return "NULL";
  if (v.isInteger()) return std::to_string(v.asInteger());
  if (v.isReal()) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15g", v.asReal());
    return buf;
  }
  if (v.isBlob()) {
    std::string hex;
    char buf[4];
    for (auto b : v.asBlob()) {
      std::snprintf(buf, sizeof buf, "%02x", b);
      hex += buf;
    }
    return hex;
  }
  return escaped(v.asText());
}

fs::path sibling(const fs::path& table, const std::string& ext) {
  for (const auto& e : fs::directory_iterator(table.parent_path())) {
    std::string stem = e.path().stem().string(), want = table.stem().string();
    std::string x = e.path().extension().string();
    auto lower = [](std::string s) {
      for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    };
    if (lower(stem) == lower(want) && lower(x) == lower(ext)) return e.path();
  }
  return {};
}

// Compares every cell of a table with pxlib's reading. pxlib does not flag
// blank numbers, dates and times as null (it prints their raw value), shows
// BCD as text with the garbage tail of old files, and calls a Bytes value
// starting with 0 null: those cells are compared with that in mind.
void expectSameAsPxlib(const fs::path& file) {
  SCOPED_TRACE(file.string());
  auto table = open(file, {"123"});
  auto ours = readAll(*table);
  auto theirs = paradox::testing::oracleDump(file, sibling(file, ".mb"));
  ASSERT_EQ(theirs.fieldNames.size(), table->columns().size());
  for (std::size_t c = 0; c < theirs.fieldNames.size(); ++c) EXPECT_EQ(table->columns()[c].name, theirs.fieldNames[c]);
  ASSERT_EQ(ours.size(), theirs.rows.size());
  for (std::size_t r = 0; r < ours.size(); ++r) {
    ASSERT_EQ(theirs.rows[r].size(), ours[r].size()) << "row " << r;
    for (std::size_t c = 0; c < ours[r].size(); ++c) {
      const Value& v = ours[r][c];
      const int type = theirs.fieldTypes[c];
      std::string expected = theirs.rows[r][c];
      if (type == 1)  // we drop the trailing blanks of Alpha fields
        while (!expected.empty() && expected.back() == ' ') expected.pop_back();
      SCOPED_TRACE("row " + std::to_string(r) + " column " + theirs.fieldNames[c]);
      if (v.isNull() && type != 1 && type != 9 && !(type >= 0x0C && type <= 0x10)) continue;
      if (type == 0x17 && !v.isNull()) {
        const double want = std::strtod(expected.c_str(), nullptr);
        EXPECT_NEAR(v.asReal(), want, std::fabs(want) * 1e-12) << expected;
        continue;
      }
      if (type == 0x18 && expected == "NULL") continue;
      // Formatted memos are opaque rich text: ICU and iconv disagree on the
      // control characters 0x1A/0x1C of code page 437 that they hold.
      if (type == 0x0E) continue;
      // pxlib keeps the 8-byte prefix of OLE values; we drop it as for graphics.
      if (type == 0x0F && expected.size() > 16) expected = expected.substr(16);
      // pxlib prints the text of a table without a code page undecoded.
      if (type == 1 && theirs.codePage == 0)
        expected = codepage::CodePage("hp-roman8").decode(expected);
      std::string mine = oracleNotation(v);
      if ((type == 0x14 || type == 0x15) && mine.size() > 4 && mine[mine.size() - 4] == '.')
        mine.resize(mine.size() - 4);
      EXPECT_TRUE(mine == expected) << "ours:  " << mine.substr(0, 160) << "\npxlib: " << expected.substr(0, 160);
    }
  }
}

TEST(ParadoxRead, EveryFixtureReadsAsPxlibReadsIt) {
  int tables = 0;
  for (const auto& entry : fs::recursive_directory_iterator(kFixtures)) {
    std::string ext = entry.path().extension().string();
    if (ext != ".db" && ext != ".DB") continue;
    expectSameAsPxlib(entry.path());
    ++tables;
  }
  EXPECT_GT(tables, 30) << "Paradox tables under " << kFixtures;
}
}  // namespace

namespace {

TEST(ParadoxRead, ColumnsMapToTheEngineKinds) {
  struct Case {
    std::string fixture;
    int column;
    ColumnKind kind;
    std::string type;
    bool readOnly;
  };
  const Case cases[] = {
      {"fields/long.db", 0, ColumnKind::Integer, "+", true},
      {"fields/long.db", 1, ColumnKind::Integer, "I", false},
      {"fields/bcd.db", 0, ColumnKind::Number, "#", false},
      {"fields/bytes.db", 0, ColumnKind::Binary, "Y", false},
      {"fields/logical.db", 0, ColumnKind::Logical, "L", false},
      {"fields/date5.db", 0, ColumnKind::Date, "D", false},
      {"fields/date5.db", 1, ColumnKind::Time, "T", false},
      {"fields/timestamp.db", 0, ColumnKind::Timestamp, "@", false},
      {"fields/memo.db", 1, ColumnKind::Memo, "M", false},
      {"fields/fmemo.db", 1, ColumnKind::Memo, "F", false},
      {"fields/ole.db", 1, ColumnKind::Binary, "O", false},
      {"fields/graphic.db", 1, ColumnKind::Binary, "G", false},
      {"db/ORDERS.DB", 0, ColumnKind::Number, "N", false},
      {"mtdemo/CUSTOMER.DB", 0, ColumnKind::Text, "A", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    auto table = open(kFixtures / c.fixture);
    const auto& column = table->columns().at(c.column);
    EXPECT_EQ(column.kind, c.kind);
    EXPECT_EQ(column.formatType, c.type);
    EXPECT_EQ(column.readOnly, c.readOnly);
  }
  EXPECT_EQ(open(kFixtures / "mtdemo/KRENTAL.DB")->keyColumnCount(), 3);
  EXPECT_EQ(open(kFixtures / "db/CONTACTS.DB")->keyColumnCount(), 0);
}

TEST(ParadoxRead, ValuesKeepWhatTheFieldsHold) {
  // Times keep milliseconds, graphics lose their storage prefix, blanks are null.
  auto graphic = readAll(*open(kFixtures / "fields/graphic.db"));
  ASSERT_FALSE(graphic.empty());
  const auto& image = graphic[0][1].asBlob();
  ASSERT_GT(image.size(), 2u);
  EXPECT_EQ(image[0], 'B');
  EXPECT_EQ(image[1], 'M');
  auto dates = readAll(*open(kFixtures / "fields/date7.db"));
  bool sawNull = false;
  for (const auto& row : dates) sawNull = sawNull || row[0].isNull();
  EXPECT_TRUE(sawNull);
  auto bcd = readAll(*open(kFixtures / "fields/bcd.db"));
  EXPECT_EQ(bcd[0][0], Value::real(1.23));
  EXPECT_EQ(bcd[1][0], Value::real(-1.23));
  EXPECT_EQ(bcd[2][0], Value::real(0));
  EXPECT_TRUE(bcd[2][1].isNull());
}

TEST(ParadoxRead, ProtectedTablesNeedTheirPassword) {
  for (const char* name : {"encrypt/encrypted.db", "encrypt/encrypted35.db", "encrypt/encryptedmemo.db"}) {
    const fs::path file = kFixtures / name;
    SCOPED_TRACE(name);
    for (const auto& passwords : {std::vector<std::string>{}, std::vector<std::string>{"124", "secret"}}) {
      try {
        open(file, passwords);
        ADD_FAILURE() << "opened without the password";
      } catch (const TableError& e) {
        EXPECT_EQ(e.kind(), TableError::Kind::Access);
        EXPECT_EQ(std::string(e.what()), "table " + file.string() + " is password-protected");
      }
    }
    auto rows = readAll(*open(file, {"wrong", "123"}));
    EXPECT_FALSE(rows.empty());
  }
  auto rows = readAll(*open(kFixtures / "encrypt/encrypted.db", {"123"}));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[3][1], Value::text("Last one"));
}

// Damaged copies of a table must raise TableError, never crash or hang.
class ParadoxCorruption : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("paradox_corrupt_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path damaged(const std::string& fixture, const std::function<void(std::string&)>& damage) {
    std::string bytes = sysutils::testing::testDataBytes("paradox/" + fixture);
    damage(bytes);
    const fs::path file = dir_ / fs::path(fixture).filename();
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return file;
  }

  // Opens and reads everything; returns the error kind, or nullopt when it read.
  std::optional<TableError::Kind> readOutcome(const fs::path& file) {
    try {
      auto table = open(file);
      readAll(*table);
      return std::nullopt;
    } catch (const TableError& e) {
      // Names the table file, or its blob file beside it.
      EXPECT_NE(std::string(e.what()).find((file.parent_path() / file.stem()).string() + "."), std::string::npos)
          << e.what();
      return e.kind();
    }
  }

  fs::path dir_;
};

void putLe16(std::string& b, std::size_t at, int v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}

TEST_F(ParadoxCorruption, DamagedHeadersAndChainsAreReported) {
  struct Case {
    std::string what;
    std::string fixture;
    std::function<void(std::string&)> damage;
  };
  const Case cases[] = {
      {"truncated header", "db/ORDERS.DB", [](std::string& b) { b.resize(0x40); }},
      {"header size past the end", "db/ORDERS.DB", [](std::string& b) { b.resize(0x700); }},
      {"unknown field type", "db/ORDERS.DB", [](std::string& b) { b[0x78] = 0x7F; }},
      {"record size off", "db/ORDERS.DB", [](std::string& b) { putLe16(b, 0, 3); }},
      {"block size code", "db/ORDERS.DB", [](std::string& b) { b[5] = 7; }},
      {"chain loops to itself", "db/ORDERS.DB", [](std::string& b) { putLe16(b, 0x800, 1); }},
      {"chain leaves the file", "db/ORDERS.DB", [](std::string& b) { putLe16(b, 0x800, 900); }},
      {"first block past the end", "db/ORDERS.DB", [](std::string& b) { putLe16(b, 0x0E, 4000); }},
      {"impossible record count", "db/ORDERS.DB", [](std::string& b) { putLe16(b, 0x804, 30000); }},
      {"ragged record count", "db/ORDERS.DB", [](std::string& b) { putLe16(b, 0x804, 7); }},
      {"loop in a level 3 table", "mtdemo/FILMS.DB",
       [](std::string& b) {
         const int header = static_cast<unsigned char>(b[2]) | (static_cast<unsigned char>(b[3]) << 8);
         putLe16(b, header + 1024, 1);  // block 2 points back at block 1
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto outcome = readOutcome(damaged(c.fixture, c.damage));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, TableError::Kind::Corruption);
  }
}

TEST_F(ParadoxCorruption, BlobReferencesOutsideTheBlobFileAreReported) {
  // Truncate the blob file: the records still point into it.
  const fs::path db = dir_ / "memo.db";
  fs::copy_file(sysutils::testing::testDataFile("paradox/fields/memo.db"), db);
  std::string mb = sysutils::testing::testDataBytes("paradox/fields/memo.mb");
  mb.resize(4096);
  std::ofstream(dir_ / "memo.mb", std::ios::binary).write(mb.data(), static_cast<std::streamsize>(mb.size()));
  auto outcome = readOutcome(db);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, TableError::Kind::Corruption);
}

TEST_F(ParadoxCorruption, RandomByteFlipsNeverCrash) {
  std::mt19937 random(7);
  for (const char* fixture : {"db/ORDERS.DB", "fields/bcd.db", "mtdemo/RENTAL.DB", "fields/timestamp.db"}) {
    for (int round = 0; round < 60; ++round) {
      const fs::path file = damaged(fixture, [&](std::string& b) {
        for (int i = 0; i < 4; ++i) b[random() % std::min<std::size_t>(b.size(), 0x900)] = static_cast<char>(random());
      });
      readOutcome(file);  // reads or reports; either way it returns
      fs::remove(file);
    }
  }
}

}  // namespace
