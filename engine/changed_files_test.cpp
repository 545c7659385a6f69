// Table files that another program deletes, replaces or cuts short between
// two statements of one run: the next statement sees the files as they are
// now, and one that no longer makes sense is a clear error naming it, never
// memos read as blanks nor memos written into a file no one else can see.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include "engine/query_test_support.h"

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Puts a copy of `file` in its place, as restoring a backup does.
void replaceWithCopy(const fs::path& file) {
  const fs::path copy = file.parent_path() / "copy.tmp";
  fs::copy_file(file, copy);
  fs::rename(copy, file);
}

class ChangedFilesTest : public engine::testing::FolderQueryTest {
 protected:
  // Three rows whose memos fill several blocks of the memo file.
  void createTable(const std::string& table) {
    run("create table " + table + " (id integer, obs blob(10,1))");
    for (int i = 1; i <= 3; ++i)
      run("insert into " + table + " values (" + std::to_string(i) + ", '" + std::string(700, char('a' + i)) + "')");
  }
};

TEST_F(ChangedFilesTest, AFileChangedBetweenStatementsIsSeenAsItIsNow) {
  struct Case {
    const char* what;
    const char* table;
    const char* changed;  // file of the table's family that another program changes
    std::function<void(const fs::path&)> change;
    std::string statement;
    const char* error;  // a part of the message; empty: the statement runs
  };
  const auto remove = [](const fs::path& p) { fs::remove(p); };
  const auto cutToHeader = [](const fs::path& p) { fs::resize_file(p, 512); };
  const auto cutInHalf = [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) / 2); };
  const auto cutTail = [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) - 30); };
  const auto cutInFirstBlock = [](const fs::path& p) { fs::resize_file(p, 2100); };
  const std::string kNew(700, 'z');
  const std::string kUpdateDbase = "update t.dbf set obs = '" + kNew + "' where id = 2";
  const std::string kUpdateParadox = "update t.db set obs = '" + kNew + "' where id = 2";
  const Case cases[] = {
      {"dBASE memo file deleted, then read", "t.dbf", "t.dbt", remove, "select max(obs) from t.dbf", "t.dbt"},
      {"dBASE memo file deleted, then written", "t.dbf", "t.dbt", remove, kUpdateDbase, "t.dbt"},
      {"dBASE memo file cut short, then read", "t.dbf", "t.dbt", cutInHalf, "select max(obs) from t.dbf", "t.dbt"},
      {"dBASE memo file cut short, then written", "t.dbf", "t.dbt", cutInHalf, kUpdateDbase,
       "the next free block is"},
      {"dBASE memo file cut to its header", "t.dbf", "t.dbt", cutToHeader, "select max(obs) from t.dbf",
       "past the end of the file"},
      {"dBASE memo file replaced by a copy", "t.dbf", "t.dbt", replaceWithCopy, kUpdateDbase, ""},
      {"dBASE table file cut short", "t.dbf", "t.dbf", cutTail, "select count(*) from t.dbf",
       "counts 3 records but the file holds"},
      {"Paradox blob file deleted", "t.db", "t.mb", remove, "select max(obs) from t.db",
       "blob file t.mb, which is missing"},
      {"Paradox blob file cut short", "t.db", "t.mb", cutInHalf, "select max(obs) from t.db", "t.mb"},
      {"Paradox blob file replaced by a copy", "t.db", "t.mb", replaceWithCopy, kUpdateParadox, ""},
      {"Paradox table file cut short", "t.db", "t.db", cutInFirstBlock, "select count(*) from t.db", "t.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    createTable(c.table);
    run(std::string("select obs from ") + c.table, false);  // the table is open, its files known
    c.change(folder_ / c.changed);
    const auto before = engine::testing::folderFiles(folder_);
    const std::string error = errorOf(c.statement, c.statement.rfind("select", 0) != 0);
    if (*c.error) {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      EXPECT_EQ(engine::testing::folderFiles(folder_), before) << "a statement that fails changes no file";
    } else {
      EXPECT_EQ(error, "no error");
      // The new memo is in the file now in the folder, not in the one replaced.
      EXPECT_NE(readFile(folder_ / c.changed).find(kNew), std::string::npos);
      run(std::string("select obs from ") + c.table + " where id = 2", false);
      EXPECT_EQ(query_.FieldByName("obs").AsString(), kNew);
    }
  }
}

}  // namespace
