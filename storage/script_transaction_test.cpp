#include "storage/script_transaction.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>

#include "storage/errors.h"
#include "storage/journal.h"
#include "storage/table_lock.h"
#include "sysutils/testing/file_size_limit.h"

namespace storage {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeAll(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Every file of a folder, bytes and modification time, but the lock file.
using Snapshot = std::map<std::string, std::pair<std::string, fs::file_time_type>>;
Snapshot snapshot(const fs::path& folder) {
  Snapshot files;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename() != kLockFileName)
      files[entry.path().filename().string()] = {readAll(entry.path()), fs::last_write_time(entry.path())};
  return files;
}

// Two tables of a folder: a dBASE one with its memo file, a Paradox one
// with its index. The transaction copies files; what they hold is not read.
class ScriptTransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("script_transaction_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    writeAll(dbf(), std::string(5000, 'd'));
    writeAll(folder_ / "alumnos.dbt", std::string(700, 'm'));
    writeAll(db(), std::string(9000, 'p'));
    writeAll(folder_ / "notas.px", std::string(300, 'x'));
    // Times a copy would not keep.
    fs::last_write_time(dbf(), fs::file_time_type::clock::now() - std::chrono::hours(50));
  }
  void TearDown() override { fs::remove_all(folder_); }

  fs::path dbf() const { return folder_ / "alumnos.dbf"; }
  fs::path db() const { return folder_ / "notas.db"; }

  // What a script's statements do to the tables: in place, grown, cut,
  // a new family file and a statement's journal left.
  void change() {
    writeAll(dbf(), std::string(6000, 'D'));
    writeAll(folder_ / "alumnos.dbt", "m");
    writeAll(db(), std::string(9000, 'P'));
    writeAll(folder_ / "notas.mb", "new blobs");
    writeAll(folder_ / "notas.db.tsj", "a statement's journal");
  }

  // A script killed after it changed both tables: a child process that
  // never commits nor rolls back.
  void crashedScript() {
    const pid_t child = ::fork();
    if (child == 0) {
      ScriptTransaction script(folder_);
      TableLock a(dbf()), b(db());
      a.acquire(LockMode::Write);
      b.acquire(LockMode::Write);
      script.enlist(dbf());
      script.enlist(db());
      change();
      ::_exit(0);  // no destructor runs: as a kill
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
  }

  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(kBeforeImageSuffix) || name.ends_with(kScriptRecordSuffix) || name.ends_with(".tsj"))
        names.push_back(name);
    }
    return names;
  }

  fs::path folder_;
};

TEST_F(ScriptTransactionTest, RollbackPutsEveryTableBackToTheByteAndTheTime) {
  const Snapshot before = snapshot(folder_);
  const ino_t inode = fs::status(dbf()).type() == fs::file_type::regular ? [&] {
    struct stat st;
    ::stat(dbf().c_str(), &st);
    return st.st_ino;
  }() : 0;
  ScriptTransaction script(folder_);
  script.enlist(dbf());
  script.enlist(db());
  script.enlist(db());  // once is enough
  EXPECT_EQ(script.tables(), (std::vector<fs::path>{dbf(), db()}));
  change();
  script.rollback();
  EXPECT_TRUE(snapshot(folder_) == before);
  struct stat st;
  ::stat(dbf().c_str(), &st);
  EXPECT_EQ(st.st_ino, inode) << "a file is put back in place, for the programs that hold it open";
}

TEST_F(ScriptTransactionTest, CommitKeepsTheChangesAndLeavesNothing) {
  ScriptTransaction script(folder_);
  script.enlist(dbf());
  script.enlist(db());
  EXPECT_FALSE(hasScriptLeftovers(dbf())) << "the copies of a running script of this process are its own";
  change();
  fs::remove(folder_ / "notas.db.tsj");
  Snapshot after = snapshot(folder_);
  for (const std::string& name : leftovers()) after.erase(name);
  script.commit();
  EXPECT_TRUE(snapshot(folder_) == after);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(ScriptTransactionTest, ADestroyedTransactionRollsBack) {
  const Snapshot before = snapshot(folder_);
  {
    ScriptTransaction script(folder_);
    script.enlist(db());
    change();
  }
  // Only the enlisted table goes back.
  Snapshot expected = before;
  for (const char* changed : {"alumnos.dbf", "alumnos.dbt"}) expected[changed] = snapshot(folder_)[changed];
  EXPECT_TRUE(snapshot(folder_) == expected);
}

// The next open of either table puts both back, whatever a statement's
// journal says, and leaves nothing.
TEST_F(ScriptTransactionTest, AKilledScriptIsPutBackWholeByTheNextOpenOfAnyOfItsTables) {
  const Snapshot before = snapshot(folder_);
  for (const fs::path& opened : {dbf(), db()}) {
    SCOPED_TRACE(opened.filename().string());
    crashedScript();
    EXPECT_TRUE(hasScriptLeftovers(dbf()));
    EXPECT_TRUE(hasScriptLeftovers(db()));
    EXPECT_FALSE(scriptRecordOf(opened).empty());
    recoverScript(opened);
    EXPECT_TRUE(snapshot(folder_) == before);
    EXPECT_FALSE(hasScriptLeftovers(dbf()));
    EXPECT_FALSE(hasScriptLeftovers(db()));
  }
}

// A copy of a script that finished, or that had only begun to copy the
// table, is a leftover: it goes and the table stays as it is.
TEST_F(ScriptTransactionTest, ACopyNoRecordNamesIsALeftover) {
  writeAll(folder_ / "notas.db.tsb", "old");
  writeAll(folder_ / "notas.px.tsb", "old");
  const std::string now = readAll(db());
  EXPECT_TRUE(hasScriptLeftovers(db()));
  recoverScript(db());
  EXPECT_EQ(readAll(db()), now);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// A record is used only when it and every copy it names are the very ones
// the script made in this folder; otherwise nothing changes and the
// message names the record.
TEST_F(ScriptTransactionTest, ARecordThatDoesNotCheckOutChangesNothing) {
  const struct {
    const char* name;
    std::function<void(const fs::path& folder)> spoil;
    const char* why;
  } cases[] = {
      {"the folder copied elsewhere", [](const fs::path&) {}, "written in another folder"},
      {"a copy changed", [](const fs::path& f) { writeAll(f / "alumnos.dbt.tsb", std::string(700, 'z')); },
       "is not the one it made"},
      {"a copy gone", [](const fs::path& f) { fs::remove(f / "notas.px.tsb"); }, "is not there"},
      {"the record's bytes changed",
       [](const fs::path& f) {
         for (const auto& e : fs::directory_iterator(f))
           if (e.path().extension() == kScriptRecordSuffix) {
             std::string bytes = readAll(e.path());
             bytes[20] ^= 1;
             writeAll(e.path(), bytes);
           }
       },
       "header is damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    crashedScript();
    fs::path where = folder_;
    const fs::path copy = folder_.string() + ".copy";
    if (std::string(c.name) == "the folder copied elsewhere") {
      fs::remove_all(copy);
      fs::copy(folder_, copy);
      where = copy;
    }
    c.spoil(where);
    const Snapshot before = snapshot(where);
    try {
      recoverScript(where / "notas.db");
      ADD_FAILURE() << "the record was used";
    } catch (const TableError& e) {
      EXPECT_NE(std::string(e.what()).find("the script record " + where.string() + "/.tessaline-"), std::string::npos)
          << e.what();
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
    }
    EXPECT_TRUE(snapshot(where) == before);
    fs::remove_all(copy);
    // Back to the tables of SetUp for the next case.
    TearDown();
    SetUp();
  }
}

// A full disk while the copies are made: the table is not enlisted, its
// copies go, and the tables before it still roll back.
TEST_F(ScriptTransactionTest, AFullDiskWhileCopyingLeavesTheTableUntouched) {
  const Snapshot before = snapshot(folder_);
  ScriptTransaction script(folder_);
  script.enlist(folder_ / "alumnos.dbf");
  writeAll(dbf(), "changed");
  {
    const sysutils::testing::FileSizeLimit limit(4000);  // the .db's 9000 bytes do not fit
    EXPECT_THROW(script.enlist(db()), TableError);
  }
  EXPECT_FALSE(script.enlisted(db()));
  EXPECT_FALSE(fs::exists(folder_ / "notas.db.tsb"));
  script.rollback();
  EXPECT_TRUE(snapshot(folder_) == before);
}

TEST_F(ScriptTransactionTest, TablesOfAnotherFolderAreRefused) {
  const fs::path other = folder_ / "historico";
  fs::create_directories(other);
  writeAll(other / "viejo.dbf", "x");
  ScriptTransaction script(folder_);
  try {
    script.enlist(other / "viejo.dbf");
    ADD_FAILURE() << "enlisted";
  } catch (const TableError& e) {
    EXPECT_NE(std::string(e.what()).find("viejo.dbf is in another folder"), std::string::npos) << e.what();
  }
  script.commit();
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace storage
