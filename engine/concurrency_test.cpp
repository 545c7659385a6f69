// Several processes running statements on one folder at once, through the
// statement driver: no update reported done is lost, no reader sees half a
// statement, a held lock makes others wait and then fail clearly, and a live
// writer's journal is never rolled back under it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "engine/query.h"
#include "engine/testing/driver_process.h"
#include "formats/dbase/dbase_table.h"
#include "formats/paradox/paradox_table.h"
#include "storage/errors.h"
#include "storage/journal.h"
#include "storage/table_lock.h"

namespace {

namespace fs = std::filesystem;

using engine::testing::fileBytes;

using Driver = engine::testing::DriverProcess;

class ConcurrencyTest : public engine::testing::DriverFolderTest {
 protected:
  ConcurrencyTest() : DriverFolderTest("concurrency_test") {}

  // A table `name` (id, n) holding ids 0 .. rows-1 with n = 0, filled from
  // digits.dbf.
  void makeTable(const std::string& name, int rows) {
    makeDigits();
    const bool paradox = fs::path(name).extension() == ".db";
    std::vector<std::string> setup{std::string("CREATE TABLE ") + name + " (id INTEGER, n INTEGER" +
                                   (paradox ? ", PRIMARY KEY (id))" : ")")};
    setup.push_back("INSERT INTO " + name +
                    " SELECT a.d * 100 + b.d * 10 + c.d, 0 FROM digits.dbf a, digits.dbf b, digits.dbf c WHERE "
                    "a.d * 100 + b.d * 10 + c.d < " +
                    std::to_string(rows));
    for (const auto& line : run(setup)) ASSERT_EQ(line.rfind("OK", 0), 0u) << line;
  }
  long long value(const std::string& query) {
    const auto out = run({query});
    EXPECT_EQ(out.size(), 2u);
    return out.size() == 2 ? std::stoll(out[1]) : -1;
  }
};

bool isInUse(const std::string& line) {
  return line.rfind("ERROR table ", 0) == 0 && line.find(" is in use by another program") != std::string::npos;
}

// Two processes add 1 to a row many times each, on the same row or on
// different rows: the counts equal the updates reported done.
TEST_F(ConcurrencyTest, ConcurrentUpdatesLoseNothing) {
  constexpr int kUpdates = 30;
  for (const char* table : {"t.dbf", "p.db"}) {
    for (const bool sameRow : {true, false}) {
      SCOPED_TRACE(std::string(table) + (sameRow ? " same row" : " different rows"));
      fs::remove_all(folder_);
      fs::create_directory(folder_);
      makeTable(table, 10);
      std::vector<std::string> statements[2];
      for (int p = 0; p < 2; ++p)
        for (int i = 0; i < kUpdates; ++i)
          statements[p].push_back(std::string("UPDATE ") + table + " SET n = n + 1 WHERE id = " +
                                  std::to_string(sameRow ? 1 : p + 1));
      Driver a(folder_, statements[0], scratch_), b(folder_, statements[1], scratch_);
      const std::vector<std::string> out[2] = {a.finish(), b.finish()};
      long long done[2] = {0, 0};
      for (int p = 0; p < 2; ++p)
        for (const auto& line : out[p]) {
          if (line == "OK 1") ++done[p];
          else EXPECT_TRUE(isInUse(line)) << line;  // the only acceptable failure
        }
      EXPECT_GT(done[0] + done[1], 0);
      if (sameRow) {
        EXPECT_EQ(value(std::string("SELECT n FROM ") + table + " WHERE id = 1"), done[0] + done[1]);
      } else {
        EXPECT_EQ(value(std::string("SELECT n FROM ") + table + " WHERE id = 1"), done[0]);
        EXPECT_EQ(value(std::string("SELECT n FROM ") + table + " WHERE id = 2"), done[1]);
      }
      EXPECT_EQ(value(std::string("SELECT SUM(n) FROM ") + table), done[0] + done[1]);
    }
  }
}

// A script run as one step holds every table it changed until its end:
// another process neither reads nor writes them meanwhile (it waits, then
// fails clearly), and then sees all of the script or, rolled back, none.
TEST_F(ConcurrencyTest, AScriptOfOneStepHoldsItsTablesToItsEnd) {
  makeTable("t.dbf", 10);
  makeTable("p.db", 10);
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    TQuery query;
    query.SetDatabaseName(folder_.string());
    query.BeginScript();
    for (const char* statement : {"UPDATE t.dbf SET n = n + 1", "UPDATE p.db SET n = n + 1"}) {
      query.SQL.Clear();
      query.SQL.Add(statement);
      query.ExecSQL();
    }
    for (const auto& line : run({"SELECT SUM(n) FROM t.dbf", "UPDATE p.db SET n = 0"}, "50"))
      EXPECT_TRUE(isInUse(line)) << line;
    if (commit) query.CommitScript();
    else query.RollbackScript();
    EXPECT_EQ(value("SELECT SUM(n) FROM t.dbf"), 10);
    EXPECT_EQ(value("SELECT SUM(n) FROM p.db"), 10);
  }
}

// A reader loops over the sum of a column while a writer adds 1 to every row
// several times: every sum it sees is a whole number of statements. The
// Paradox writer also moves every row to a new key, which rewrites the table
// and replaces its files.
TEST_F(ConcurrencyTest, AReaderNeverSeesHalfAStatement) {
  constexpr int kRows = 1000;
  const struct {
    const char* table;
    const char* update;
  } cases[] = {
      {"t.dbf", "UPDATE t.dbf SET n = n + 1"},
      {"p.db", "UPDATE p.db SET n = n + 1"},
      {"p.db", "UPDATE p.db SET n = n + 1, id = id + 1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.update);
    fs::remove_all(folder_);
    fs::create_directory(folder_);
    makeTable(c.table, kRows);
    const std::vector<std::string> writes(6, c.update);
    const std::vector<std::string> reads(150, std::string("SELECT COUNT(*), SUM(n) FROM ") + c.table);
    Driver writer(folder_, writes, scratch_), reader(folder_, reads, scratch_);
    const auto written = writer.finish(), read = reader.finish();
    int statements = 0;
    for (const auto& line : written) {
      if (line == "OK " + std::to_string(kRows)) ++statements;
      else EXPECT_TRUE(isInUse(line)) << line;
    }
    for (std::size_t i = 0; i < read.size(); ++i) {
      if (read[i].rfind("ROWS", 0) != 0) {
        EXPECT_TRUE(isInUse(read[i])) << read[i];
        continue;
      }
      ASSERT_LT(i + 1, read.size());
      const std::string row = read[++i];
      const auto tab = row.find('\t');
      ASSERT_NE(tab, std::string::npos) << row;
      EXPECT_EQ(row.substr(0, tab), std::to_string(kRows));
      const long long sum = std::stoll(row.substr(tab + 1));
      EXPECT_EQ(sum % kRows, 0) << "half a statement seen: " << row;
      EXPECT_LE(sum / kRows, statements);
    }
    EXPECT_EQ(value(std::string("SELECT SUM(n) FROM ") + c.table), 1LL * statements * kRows);
  }
}

// While another program holds a table's lock, statements on it wait a
// bounded time and fail naming it; a writer's journal found meanwhile is
// left alone (only the holder of the exclusive lock may roll it back).
TEST_F(ConcurrencyTest, AHeldTableMakesOthersFailClearlyAndItsJournalIsLeftAlone) {
  makeTable("t.dbf", 3);
  makeTable("p.db", 3);
  const struct {
    const char* table;
    fs::path journal;
  } cases[] = {
      {"t.dbf", dbase::journalPathFor(folder_ / "t.dbf")},
      {"p.db", paradox::journalPathFor(folder_ / "p.db")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    const fs::path file = folder_ / c.table;
    const std::string before = fileBytes(file);
    const std::string select = std::string("SELECT SUM(n) FROM ") + c.table;
    const std::string update = std::string("UPDATE ") + c.table + " SET n = n + 1";
    storage::TableLock writer(file);
    writer.acquire(storage::LockMode::Write);
    for (const bool withJournal : {false, true}) {
      if (withJournal) std::ofstream(c.journal) << "a live writer's journal, half written";
      for (const auto& line : run({select, update}, "100")) {
        EXPECT_EQ(line, "ERROR table " + file.string() + " is in use by another program");
      }
      EXPECT_EQ(fileBytes(file), before);
    }
    EXPECT_EQ(fileBytes(c.journal), "a live writer's journal, half written");
    fs::remove(c.journal);
    writer.release();
    EXPECT_EQ(run({update, select}), (std::vector<std::string>{"OK 3", "ROWS 1", "3"}));
  }
}

// A statement prepared before another program gave a table new columns runs
// against the table as it is when the statement locks it.
TEST_F(ConcurrencyTest, AStatementPreparedBeforeAnotherProgramChangedTheTableSeesItsNewColumns) {
  makeTable("t.dbf", 3);
  TQuery query;
  query.SetDatabaseName(folder_.string());
  query.SQL.Add("SELECT * FROM t.dbf");
  query.Prepare();
  ASSERT_EQ(run({"DROP TABLE t.dbf", "CREATE TABLE t.dbf (a INTEGER, b INTEGER, c INTEGER)",
                 "INSERT INTO t.dbf VALUES (1, 2, 3)"}),
            (std::vector<std::string>{"OK 0", "OK 0", "OK 1"}));
  query.Open();
  ASSERT_EQ(query.FieldCount(), 3);
  EXPECT_EQ(query.Fields(2).AsString(), "3");
  query.Close();
}

// A writer killed halfway leaves its journal and a half-written table. While
// another process holds the table, a statement leaves them alone; once no
// one does, the next statement puts the table back before it reads a row.
TEST_F(ConcurrencyTest, ADeadWritersJournalIsRolledBackOnlyOnceNoOneHoldsTheTable) {
  // Bigger than the journal's page cache, so that changed pages reach the file.
  makeDigits();
  std::vector<std::string> setup{"CREATE TABLE t.dbf (id INTEGER, n INTEGER, pad CHAR(250))"};
  setup.push_back("INSERT INTO t.dbf SELECT a.d * 10000 + b.d * 1000 + c.d * 100 + e.d * 10 + f.d, 0, 'x' FROM "
                  "digits.dbf a, digits.dbf b, digits.dbf c, digits.dbf e, digits.dbf f WHERE a.d < 2");
  ASSERT_EQ(run(setup), (std::vector<std::string>{"OK 0", "OK 20000"}));
  const fs::path table = folder_ / "t.dbf", journal = dbase::journalPathFor(table);
  const std::string before = fileBytes(table);
  ASSERT_GT(before.size(), 5u << 20);

  const pid_t writer = engine::testing::forkHalfWriter(table, journal, 1024, before.size());  // killed
  ASSERT_EQ(::waitpid(writer, nullptr, 0), writer);
  ASSERT_TRUE(fs::exists(journal));
  const std::string halfWritten = fileBytes(table), journalBytes = fileBytes(journal);
  ASSERT_NE(halfWritten, before);

  storage::TableLock other(table);
  other.acquire(storage::LockMode::Shared);  // a reader elsewhere: recovery must wait for it
  EXPECT_EQ(run({"SELECT SUM(n) FROM t.dbf"}, "100"),
            (std::vector<std::string>{"ERROR table " + table.string() + " is in use by another program"}));
  EXPECT_EQ(fileBytes(table), halfWritten);
  EXPECT_EQ(fileBytes(journal), journalBytes);
  other.release();

  EXPECT_EQ(run({"SELECT COUNT(*), SUM(n) FROM t.dbf"}), (std::vector<std::string>{"ROWS 1", "20000\t0"}));
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_EQ(fileBytes(table), before);
}

}  // namespace
