// For tests: a fresh tables folder per test, and statements run through a
// query object the way the statement runner runs them.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "engine/connection.h"
#include "engine/query.h"
#include "storage/table_lock.h"

namespace engine::testing {

// Every file of `folder` with its bytes, to show that nothing changed. The
// folder's lock file, empty and made by the first statement, is no table's.
inline std::map<std::string, std::string> folderFiles(const std::filesystem::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename() == storage::kLockFileName) continue;
    // A link or a FIFO by what it is: reading a FIFO would wait forever.
    if (entry.is_symlink()) {
      files[entry.path().filename().string()] = "link to " + std::filesystem::read_symlink(entry.path()).string();
      continue;
    }
    if (!entry.is_regular_file()) {
      files[entry.path().filename().string()] = "not a regular file";
      continue;
    }
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

class FolderQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    folder_ = std::filesystem::temp_directory_path() /
              ("tessaline-" + std::string(test->test_suite_name()) + "-" + test->name() + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
  }

  // Executes or opens `statement` against the test's folder.
  void run(const std::string& statement, bool execute = true) {
    query_.Close();
    query_.SQL.Clear();
    query_.SQL.Add(statement);
    query_.SetDatabaseName(folder_.string());
    query_.Prepare();
    execute ? query_.ExecSQL() : query_.Open();
  }

  // The message `statement` fails with, or "no error".
  std::string errorOf(const std::string& statement, bool execute = true) {
    try {
      run(statement, execute);
    } catch (const EDatabaseError& e) {
      return e.what();
    }
    return "no error";
  }

  // Every row of the result of `statement`, tab-separated.
  std::vector<std::string> rows(const std::string& statement) {
    run(statement, false);
    std::vector<std::string> out;
    for (; !query_.Eof(); query_.Next()) {
      std::string line;
      for (int i = 0; i < query_.FieldCount(); ++i) line += (i ? "\t" : "") + query_.Fields(i).AsString();
      out.push_back(line);
    }
    return out;
  }

  // SQLite's plan for `statement`, where each {placeholder} stands for the
  // table written as its pair's second name, as SQLite knows that table.
  std::string planOf(std::string statement, const std::vector<std::pair<std::string, std::string>>& tables) {
    engine::Connection connection(folder_, {});
    for (const auto& [placeholder, table] : tables) {
      const std::string marker = "{" + placeholder + "}";
      const std::string name = "\"" + connection.useTable(table).name + "\"";
      for (auto at = statement.find(marker); at != std::string::npos; at = statement.find(marker))
        statement.replace(at, marker.size(), name);
    }
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(connection.db(), ("explain query plan " + statement).c_str(), -1, &stmt, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(connection.db());
    std::string text;
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW)
      text += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3)) + std::string("\n");
    sqlite3_finalize(stmt);
    return text;
  }

  // A condition of a lookup through an index, as below.
  struct LookupCase {
    const char* where;
    const char* hidden;
    const char* index;
  };

  // A condition of a lookup through an index: `select` + `where` + `order`
  // gives the rows a full scan gives (the condition `hidden`, its fields
  // hidden from the planner), and SQLite's plan of `planned` + `where` on
  // `table` names `index`; with no `index`, the plan holds no `noIndex`.
  void expectLookupAsAFullScan(const std::string& select, const std::string& order, const std::string& planned,
                               const std::string& table, const char* where, const char* hidden, const char* index,
                               const std::string& noIndex) {
    EXPECT_EQ(rows(select + where + order), rows(select + hidden + order)) << where;
    const std::string p = planOf(planned + where, {{"t", table}});
    if (*index)
      EXPECT_NE(p.find(index), std::string::npos) << where << ": " << p;
    else
      EXPECT_EQ(p.find(noIndex), std::string::npos) << where << ": " << p;
  }
  void expectLookupAsAFullScan(const std::string& select, const std::string& order, const std::string& planned,
                               const std::string& table, const LookupCase& c, const std::string& noIndex) {
    expectLookupAsAFullScan(select, order, planned, table, c.where, c.hidden, c.index, noIndex);
  }

  std::filesystem::path folder_;

 private:
  // Removes the folder once the query below has let go of its tables
  // (members go in reverse order): Windows keeps a folder whose files are
  // open, and a file open elsewhere cannot be removed at all.
  struct FolderRemoval {
    const std::filesystem::path* folder;
    ~FolderRemoval() {
      std::error_code ignored;
      std::filesystem::remove_all(*folder, ignored);
    }
  } removal_{&folder_};

 protected:
  TQuery query_;
};

}  // namespace engine::testing
