// Tables beside writers of ours in other processes and sessions: check waits
// for their lock, never takes a live writer's journal for an interrupted
// write, and never replays or removes one; a session that outlives its
// folder (removed and copied back) locks the new one, so no one takes its
// journal for a crash's.
#include "tablecheck/folder_check.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "engine/query.h"
#include "engine/testing/driver_process.h"
#include "storage/errors.h"
#include "storage/journal.h"
#include "storage/table_lock.h"

namespace tablecheck {
namespace {

namespace fs = std::filesystem;
using engine::testing::DriverProcess;

const std::string kInUse = "in use by another program (not checked: try again when it is done)";

using engine::testing::fileBytes;

class CheckBesideWritersTest : public engine::testing::DriverFolderTest {
 protected:
  CheckBesideWritersTest() : DriverFolderTest("check_beside_writers") {}

  void TearDown() override {
    storage::setLockWait(std::chrono::milliseconds(-1));
    DriverFolderTest::TearDown();
  }
  // `name` (id, n, pad) with ids 0 .. rows-1, n = 0; keyed when Paradox.
  void makeTable(const std::string& name, int rows, int padWidth) {
    makeDigits();
    std::vector<std::string> setup;
    const bool paradox = fs::path(name).extension() == ".db";
    setup.push_back("CREATE TABLE " + name + " (id INTEGER, n INTEGER, pad CHAR(" + std::to_string(padWidth) + ")" +
                    (paradox ? ", PRIMARY KEY (id))" : ")"));
    setup.push_back("INSERT INTO " + name +
                    " SELECT a.d * 10000 + b.d * 1000 + c.d * 100 + e.d * 10 + f.d, 0, 'x' FROM digits.dbf a, "
                    "digits.dbf b, digits.dbf c, digits.dbf e, digits.dbf f WHERE a.d * 10000 + b.d * 1000 + c.d "
                    "* 100 + e.d * 10 + f.d < " +
                    std::to_string(rows));
    for (const auto& line : run(setup)) ASSERT_EQ(line.rfind("OK", 0), 0u) << line;
  }
};

// A writer at work: its journal beside the table, part of its change
// written, the table's write lock held. Check says the table is in use and
// leaves both alone. Once the writer is gone without committing (killed),
// the journal is an interrupted write's: check reports it, still without
// replaying it, and the next statement puts the table back.
TEST_F(CheckBesideWritersTest, ALiveWritersJournalIsLeftAloneAndNotReported) {
  for (const char* name : {"t.dbf", "p.db"}) {
    SCOPED_TRACE(name);
    makeTable(name, 20000, 250);  // bigger than the journal's page cache
    const fs::path table = folder_ / name, journal = fs::path(table.string() + ".tsj");
    const std::string before = fileBytes(table);
    ASSERT_GT(before.size(), 5u << 20);
    // The writer's work so far, by a process that stops there, so that the
    // files hold still; its lock is held on here.
    storage::TableLock writersLock(table);
    writersLock.acquire(storage::LockMode::Write);
    const pid_t writer = engine::testing::forkHalfWriter(table, journal, 4096, before.size());
    ASSERT_EQ(::waitpid(writer, nullptr, 0), writer);
    ASSERT_TRUE(fs::exists(journal));
    const std::string halfWritten = fileBytes(table), journalBytes = fileBytes(journal);
    ASSERT_NE(halfWritten, before);

    storage::setLockWait(std::chrono::milliseconds(100));
    const TableReport live = CheckTable(table, {});
    EXPECT_EQ(live.problems, std::vector<std::string>{kInUse});
    EXPECT_EQ(live.line(), std::string(name) + ": " + kInUse);
    EXPECT_TRUE(fileBytes(journal) == journalBytes) << "journal changed";
    EXPECT_TRUE(fileBytes(table) == halfWritten) << "table changed";

    writersLock.release();  // the writer is gone
    const TableReport dead = CheckTable(table, {});
    ASSERT_EQ(dead.problems.size(), 1u);
    EXPECT_EQ(dead.problems[0].rfind("an interrupted write left " + journal.filename().string() + " (not replayed", 0), 0u)
        << dead.problems[0];
    EXPECT_TRUE(fileBytes(journal) == journalBytes) << "journal changed";
    EXPECT_TRUE(fileBytes(table) == halfWritten) << "table changed";

    EXPECT_EQ(run({std::string("SELECT COUNT(*) FROM ") + name}), (std::vector<std::string>{"ROWS 1", "20000"}));
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_TRUE(fileBytes(table) == before) << "table changed";
    EXPECT_TRUE(CheckTable(table, {}).ok()) << CheckTable(table, {}).line();
  }
}

// Checks in a loop beside several writers, each adding 1 to every row many
// times: no check reports anything but OK or "in use", and the table ends
// with exactly the updates the writers reported done (none reported failed
// yet applied, none lost: no journal was replayed or removed under a writer).
TEST_F(CheckBesideWritersTest, ACheckLoopBesideWritersReportsNothingFalseAndLosesNothing) {
  constexpr int kRows = 2000, kWriters = 4, kUpdatesEach = 25;
  for (const char* name : {"t.dbf", "p.db"}) {
    SCOPED_TRACE(name);
    makeTable(name, kRows, 20);
    const fs::path table = folder_ / name;
    const std::vector<std::string> updates(kUpdatesEach, std::string("UPDATE ") + name + " SET n = n + 1");
    std::vector<std::unique_ptr<DriverProcess>> writers;
    for (int w = 0; w < kWriters; ++w) writers.push_back(std::make_unique<DriverProcess>(folder_, updates, scratch_));
    int checks = 0, ok = 0, inUse = 0, falseReports = 0;
    for (bool anyRunning = true; anyRunning;) {
      const TableReport report = CheckTable(table, {});
      ++checks;
      if (report.ok()) ++ok;
      else if (report.problems == std::vector<std::string>{kInUse}) ++inUse;
      else ADD_FAILURE() << "false report " << ++falseReports << ": " << report.line();
      anyRunning = false;
      for (auto& w : writers) anyRunning = w->running() || anyRunning;
    }
    long long reported = 0, failedInUse = 0;
    for (auto& w : writers)
      for (const auto& line : w->finish()) {
        if (line == "OK " + std::to_string(kRows)) ++reported;
        else if (line.find("is in use by another program") != std::string::npos) ++failedInUse;
        else ADD_FAILURE() << "a writer failed: " << line;
      }
    const std::vector<std::string> sum = run({std::string("SELECT SUM(n), MIN(n), MAX(n) FROM ") + name});
    ASSERT_EQ(sum.size(), 2u);
    const std::string expected = std::to_string(reported * kRows) + "\t" + std::to_string(reported) + "\t" +
                                 std::to_string(reported);
    EXPECT_EQ(sum[1], expected) << "updates reported done: " << reported;
    EXPECT_FALSE(fs::exists(table.string() + ".tsj"));
    EXPECT_TRUE(CheckTable(table, {}).ok());
    std::cout << name << ": " << checks << " checks (" << ok << " OK, " << inUse << " in use, " << falseReports
              << " false), " << reported << " updates done, " << failedInUse << " failed in use, table holds "
              << sum[1] << "\n";
    EXPECT_GT(ok, 0);
  }
}

// The window keeps one session open. A backup restored meanwhile (the folder
// removed and copied back) must not leave it locking the removed folder's
// lock file: its next statement's journal would then look to every other
// process like a crash's, to be put back under the statement still writing.
TEST_F(CheckBesideWritersTest, ASessionLocksAFolderCopiedBackUnderItThroughItsNewLockFile) {
  constexpr int kRows = 40000;
  for (const char* name : {"t.dbf", "p.db"}) {
    SCOPED_TRACE(name);
    makeTable(name, kRows, 250);  // big enough for its update's journal to be there a while
    const fs::path table = folder_ / name, journal = fs::path(table.string() + ".tsj");
    TQuery session;
    session.SetDatabaseName(folder_.string());
    session.SQL.Add(std::string("SELECT COUNT(*) FROM ") + name);
    session.Open();
    EXPECT_EQ(session.Fields(0).AsString(), std::to_string(kRows));
    session.Close();

    const fs::path backup = scratch_ / "backup";
    fs::copy(folder_, backup);
    fs::remove_all(folder_);
    fs::copy(backup, folder_);
    fs::remove_all(backup);

    std::atomic<bool> done{false};
    std::string failure;
    std::thread statement([&] {
      try {
        session.SQL.Clear();
        session.SQL.Add(std::string("UPDATE ") + name + " SET n = n + 1");
        session.ExecSQL();
      } catch (const std::exception& e) {
        failure = e.what();
      }
      done = true;
    });
    while (!done && !fs::exists(journal)) std::this_thread::sleep_for(std::chrono::microseconds(100));
    bool probed = false;
    if (!done) {
      // Another program's open of the table, which would put the journal
      // back if it could take the table's exclusive lock.
      storage::setLockWait(std::chrono::milliseconds(0));
      storage::TableLock other(table);
      try {
        other.acquire(storage::LockMode::Exclusive);
        probed = !done;
        if (probed) ADD_FAILURE() << "another program locked the table under the session's statement";
      } catch (const storage::TableError& e) {
        EXPECT_EQ(e.kind(), storage::TableError::Kind::InUse) << e.what();
        probed = true;
      }
      storage::setLockWait(std::chrono::milliseconds(-1));
    }
    // A statement of another process meanwhile waits for the session's.
    const std::vector<std::string> read = run({std::string("SELECT COUNT(*), SUM(n) FROM ") + name});
    statement.join();
    EXPECT_TRUE(probed) << "the statement ended before its journal could be seen";
    EXPECT_EQ(failure, "");
    EXPECT_EQ(session.RowsAffected(), kRows);
    EXPECT_EQ(read, (std::vector<std::string>{"ROWS 1", std::to_string(kRows) + "\t" + std::to_string(kRows)}));
    EXPECT_FALSE(fs::exists(journal));
    const TableReport report = CheckTable(table, {});
    EXPECT_TRUE(report.ok()) << report.line();
    fs::remove_all(folder_);
    fs::create_directory(folder_);
  }
}

}  // namespace
}  // namespace tablecheck
