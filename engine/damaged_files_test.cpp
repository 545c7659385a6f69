// A corpus of damaged table files, each made in code from a small fixture
// copy, with the outcome expected of it: its rows, or an error naming the
// damaged file. Whatever the damage, reading every row, a key lookup and a
// write end in one of those, never in a crash, a hang or a huge allocation,
// and a write that fails changes no file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>

#include "engine/catalog.h"
#include "engine/query.h"
#include "engine/query_test_support.h"
#include "storage/errors.h"

namespace fs = std::filesystem;

namespace {

const fs::path kFixtures(TESSALINE_FIXTURES);

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void overwrite(const fs::path& p, std::uint64_t offset, const std::string& bytes) {
  std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Puts a FIFO in place of the file `p`: opening it to read would wait for
// a writer that never comes.
void replaceWithFifo(const fs::path& p) {
  fs::remove(p);
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
}

std::string le16(int v) { return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; }

// Every row, then a lookup of the first row's key when the table has one,
// then the first row written back as it is: "rows N" when all of it went
// through, else the message of the error.
std::string outcome(const fs::path& table) {
  try {
    auto t = engine::openTableFile(table, {});
    std::vector<std::pair<storage::RowId, std::vector<storage::Value>>> rows;
    const auto readAll = [&](storage::Cursor& cursor, bool keep) {
      while (cursor.next()) {
        std::vector<storage::Value> values;
        for (std::size_t c = 0; c < t->columns().size(); ++c) values.push_back(cursor.value(static_cast<int>(c)));
        if (keep) rows.emplace_back(cursor.rowId(), std::move(values));
      }
    };
    readAll(*t->scan(), true);
    if (rows.empty()) return "rows 0";
    if (t->keyColumnCount() > 0) {
      storage::KeyRange range;
      range.equal.push_back(rows[0].second[0]);
      readAll(*t->scan(range), false);
    }
    t->begin();
    t->update(rows[0].first, rows[0].second);
    t->commit();
    return "rows " + std::to_string(rows.size());
  } catch (const storage::TableError& e) {
    return e.what();
  }
}

// outcome(), or "hangs" when it has not ended in `limit`. A read waiting
// on a FIFO of the folder is then let go (a writer opens the FIFO and
// closes it at once), so a regression fails the test rather than hanging it.
std::string outcomeWithin(const fs::path& table, std::chrono::seconds limit) {
  auto result = std::async(std::launch::async, [table] { return outcome(table); });
  if (result.wait_for(limit) == std::future_status::ready) return result.get();
  for (const auto& entry : fs::directory_iterator(table.parent_path()))
    if (entry.is_fifo()) {
      const int writer = ::open(entry.path().c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
    }
  result.wait();
  return "hangs";
}

class DamagedFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("tessaline-damaged-" + std::to_string(::getpid()));
    fs::remove_all(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // A writable copy of a fixture table and its family files.
  fs::path copyFixture(const std::string& relative) {
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    const fs::path source = kFixtures / relative;
    for (const auto& e : fs::directory_iterator(source.parent_path())) {
      if (e.path().stem() != source.stem()) continue;
      fs::copy_file(e.path(), folder_ / e.path().filename());
      fs::permissions(folder_ / e.path().filename(), fs::perms::owner_read | fs::perms::owner_write);
    }
    return folder_ / source.filename();
  }

  fs::path folder_;
};

TEST_F(DamagedFilesTest, EachEndsWithItsRowsOrAnErrorNamingTheFile) {
  struct Case {
    const char* what;
    const char* fixture;
    const char* damaged;  // the file of the family the recipe damages
    std::function<void(const fs::path&)> damage;
    const char* expected;  // "rows N", or a part of the error, which also names `damaged`
  };
  // dBaseIII.dbf: header 225 bytes, 3 records of 70: deleted flag, NAME C(20),
  // BIRTHDAY D, IS_MAN L, BIO M(10), MONEY N, and a memo field last; memos in
  // 512-byte blocks.
  constexpr int kRecord1 = 225, kBio = 1 + 20 + 8 + 1, kMoney = kBio + 10;
  // CUSTOMER.DB: header 2048 bytes, 4 blocks of 2048 with 5 records of 394.
  constexpr int kBlock1 = 2048;
  const Case cases[] = {
      // dBASE
      {"intact dBASE III", "dbase/dBase/dBaseIII.dbf", "dBaseIII.dbf", nullptr, "rows 3"},
      {"header cut short", "dbase/dBase/dBaseIII.dbf", "dBaseIII.dbf", [](const fs::path& p) { fs::resize_file(p, 20); },
       "the header is cut short"},
      {"field descriptors cut", "dbase/dBase/dBaseIII.dbf", "dBaseIII.dbf",
       [](const fs::path& p) { fs::resize_file(p, 100); }, "past the end of the file"},
      {"record count past the file", "dbase/dBase/dBaseIII.dbf", "dBaseIII.dbf",
       [](const fs::path& p) { overwrite(p, 4, std::string("\x40\x42\x0F\x00", 4)); },
       "counts 1000000 records but the file holds 3"},
      {"records cut short", "dbase/dBase/dBaseIII.dbf", "dBaseIII.dbf",
       [](const fs::path& p) { fs::resize_file(p, kRecord1 + 70 + 30); }, "counts 3 records but the file holds 1"},
      {"line break and control bytes in a number", "dbase/dBase/dBaseIII.dbf", "dBaseIII.dbf",
       [&](const fs::path& p) { overwrite(p, kRecord1 + kMoney, std::string("1\r\n2\x1B", 5)); }, "'1\\r\\n2\\x1B"},
      {"memo pointer past the end", "dbase/dBase/dBaseIII.dbf", "dBaseIII.dbt",
       [&](const fs::path& p) { overwrite(p.parent_path() / "dBaseIII.dbf", kRecord1 + kBio, "    999999"); },
       "memo block 999999 is past the end of the file"},
      {"memo file header cut", "dbase/dBase/dBaseIII.dbf", "dBaseIII.dbt",
       [](const fs::path& p) { fs::resize_file(p.parent_path() / "dBaseIII.dbt", 10); }, "the header is cut short"},
      {"memo file cut short", "dbase/dBase/dBaseIII.dbf", "dBaseIII.dbt",
       [](const fs::path& p) { fs::resize_file(p.parent_path() / "dBaseIII.dbt", 4096); }, "dBaseIII.dbt"},
      {"next free memo block a terabyte out", "dbase/dBase/dBaseIII.dbf", "dBaseIII.dbt",
       [](const fs::path& p) { overwrite(p.parent_path() / "dBaseIII.dbt", 0, std::string("\xFF\xFF\xFF\x7F", 4)); },
       "next free block is 2147483647"},
      {"memos without end marks", "dbase/dBase/dBaseIII.dbf", "dBaseIII.dbt",
       [](const fs::path& p) {
         const fs::path memo = p.parent_path() / "dBaseIII.dbt";
         std::string bytes = readFile(memo);
         for (auto at = bytes.find("\x1A\x1A"); at != std::string::npos; at = bytes.find("\x1A\x1A", at))
           bytes.replace(at, 2, "  ");
         std::ofstream(memo, std::ios::binary | std::ios::trunc) << bytes;
       },
       "rows 3"},
      {"every row at one memo without an end mark, 4 MB to the end of the file", "dbase/dBase/dBaseIII.dbf",
       "dBaseIII.dbt",
       [&](const fs::path& p) {
         for (int row = 0; row < 3; ++row)
           for (const int memoField : {kBio, 70 - 10}) overwrite(p, kRecord1 + row * 70 + memoField, "         1");
         std::ofstream memo(p.parent_path() / "dBaseIII.dbt", std::ios::binary | std::ios::trunc);
         memo << std::string("\x01\x20\x00\x00", 4) << std::string(12, '\0') << '\x03' << std::string(495, '\0')
              << std::string(4u << 20, 'x');
       },
       "the memo at block 1 has no end mark and runs 4194304 bytes to the end of the file"},
      {"FIFO in place of the memo file", "dbase/dBase/dBaseIII.dbf", "dBaseIII.dbt",
       [](const fs::path& p) { replaceWithFifo(p.parent_path() / "dBaseIII.dbt"); }, "is not a regular file"},
      {"dBASE IV memo length past the end", "dbase/dBase/dBaseIV.dbf", "dBaseIV.dbt",
       [](const fs::path& p) { overwrite(p.parent_path() / "dBaseIV.dbt", 512 + 4, std::string("\xFF\xFF\xFF\x7F", 4)); },
       "runs past the end of the file"},
      {"FoxPro memo length of 2 GB", "dbase/foxpro/Foxpro2.dbf", "Foxpro2.fpt",
       [](const fs::path& p) { overwrite(p.parent_path() / "Foxpro2.fpt", 512 + 4, std::string("\x7F\xFF\xFF\xFF", 4)); },
       "runs past the end of the file"},
      // Paradox
      {"intact Paradox", "paradox/db/CUSTOMER.DB", "CUSTOMER.DB", nullptr, "rows 20"},
      {"header cut short", "paradox/db/CUSTOMER.DB", "CUSTOMER.DB", [](const fs::path& p) { fs::resize_file(p, 50); },
       "too short for a Paradox header"},
      {"field count past the header", "paradox/db/CUSTOMER.DB", "CUSTOMER.DB",
       [](const fs::path& p) { overwrite(p, 0x21, le16(1000)); }, "field descriptors run past the header"},
      {"first block out of range", "paradox/db/CUSTOMER.DB", "CUSTOMER.DB",
       [](const fs::path& p) { overwrite(p, 0x0E, le16(300)); }, "block 300 is outside the file"},
      {"block chain loops", "paradox/db/CUSTOMER.DB", "CUSTOMER.DB",
       [&](const fs::path& p) { overwrite(p, kBlock1 + 2 * 2048, le16(1)); }, "loops back to block 1"},
      {"impossible record count in a block", "paradox/db/CUSTOMER.DB", "CUSTOMER.DB",
       [&](const fs::path& p) { overwrite(p, kBlock1 + 4, le16(394 * 9)); }, "impossible number of records"},
      {"table cut inside a block", "paradox/db/CUSTOMER.DB", "CUSTOMER.DB",
       [&](const fs::path& p) { fs::resize_file(p, kBlock1 + 3 * 2048 + 500); }, "it was cut short"},
      // The block chain is complete by itself: reads go by it.
      {"header counting rows the blocks lack", "paradox/db/CUSTOMER.DB", "CUSTOMER.DB",
       [](const fs::path& p) { overwrite(p, 0x06, std::string("\x19\x00\x00\x00", 4)); }, "rows 20"},
      {"primary index pointing nowhere", "paradox/db/CUSTOMER.DB", "CUSTOMER.PX",
       [](const fs::path& p) { overwrite(p.parent_path() / "CUSTOMER.PX", 2048 + 6 + 4, le16(0x7FFF)); }, "rows 20"},
      {"blob file cut short", "paradox/db/CUSTOMER.DB", "CUSTOMER.MB",
       [](const fs::path& p) { fs::resize_file(p.parent_path() / "CUSTOMER.MB", 4096); }, "outside the file"},
      // fields/long.db: an autoincrement and a Long field of 4 bytes each.
      {"integer field declared 12 bytes wide", "paradox/fields/long.db", "long.db",
       [](const fs::path& p) {
         overwrite(p, 0x00, le16(16));  // the record size that goes with it
         overwrite(p, 0x78 + 3, std::string(1, '\x0C'));
       },
       "of type I is declared 12 bytes wide; that type takes 4"},
      {"FIFO in place of the blob file", "paradox/db/CUSTOMER.DB", "CUSTOMER.MB",
       [](const fs::path& p) { replaceWithFifo(p.parent_path() / "CUSTOMER.MB"); }, "is not a regular file"},
      {"secondary index cut short", "paradox/db/CUSTOMER.DB", "CUSTOMER.X06",
       [](const fs::path& p) { fs::resize_file(p.parent_path() / "CUSTOMER.X06", 30); }, "CUSTOMER.X06"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + ": " + c.what);
    const fs::path table = copyFixture(c.fixture);
    if (c.damage) c.damage(table);
    const auto before = engine::testing::folderFiles(folder_);
    const std::string result = outcomeWithin(table, std::chrono::seconds(20));
    EXPECT_NE(result.find(c.expected), std::string::npos) << result;
    if (result.rfind("rows ", 0) == 0) continue;
    EXPECT_NE(result.find(c.damaged), std::string::npos) << "the error names the damaged file: " << result;
    EXPECT_EQ(result.find('\n'), std::string::npos) << "one line: " << result;
    EXPECT_EQ(engine::testing::folderFiles(folder_), before) << "a failed read or write changes no file";
  }
}

// The hostile statement of the corpus: 10 MB of "1+1+..." over a real
// table took 1.4 GB and seconds before SQLite refused its depth. It is
// refused before anything reads it.
TEST_F(DamagedFilesTest, AHostileStatementIsRefusedAtOnceInBoundedMemory) {
  const fs::path table = copyFixture("dbase/dBase/dBaseIII.dbf");
  std::string statement = "select 1";
  while (statement.size() < 10'000'000) statement += "+1";
  statement += " from dBaseIII.dbf";
  const auto peakKilobytes = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
  };
  const long before = peakKilobytes();
  const auto start = std::chrono::steady_clock::now();
  TQuery query;
  query.SetDatabaseName(folder_.string());
  query.SQL.Add(statement);
  try {
    query.Open();
    ADD_FAILURE() << "the statement ran";
  } catch (const EDatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("bytes long, more than the 65536 a statement may have"), std::string::npos)
        << std::string(e.what()).substr(0, 300);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_LT(peakKilobytes() - before, 200 * 1024) << "kilobytes more at the peak";
  (void)table;
}

// A header that claims more fields than SQLite takes columns: the table is
// named with both counts.
TEST_F(DamagedFilesTest, ATableOfMoreFieldsThanAStatementReadsIsNamed) {
  fs::create_directories(folder_);
  constexpr int kFields = 2040;
  std::string dbf(32, '\0');
  dbf[0] = 0x03;
  dbf[4] = 1;  // one record
  dbf.replace(8, 2, le16(32 + 32 * kFields + 1));
  dbf.replace(10, 2, le16(1 + kFields));
  for (int i = 0; i < kFields; ++i) {
    std::string field(32, '\0');
    const std::string name = "F" + std::to_string(i);
    field.replace(0, name.size(), name);
    field[11] = 'C';
    field[16] = 1;
    dbf += field;
  }
  dbf += '\r';
  dbf += " " + std::string(kFields, 'a') + "\x1A";
  std::ofstream(folder_ / "wide.dbf", std::ios::binary) << dbf;
  TQuery query;
  query.SetDatabaseName(folder_.string());
  query.SQL.Add("select count(*) from wide.dbf");
  try {
    query.Open();
    ADD_FAILURE() << "the statement ran";
  } catch (const EDatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("wide.dbf: it has 2040 fields, more than the 2000 a statement can read"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
