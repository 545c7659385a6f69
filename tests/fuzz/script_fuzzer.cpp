// A few statements, one a line, run as a script runs them against a fresh
// copy of a small folder of real tables (dBASE III with memos, FoxPro with
// a structural index, keyed Paradox with secondary indexes and blobs).
// Whatever the text, each statement ends in its result or in one of our
// errors, and afterwards every table of the folder passes the check:
// nothing a statement did, or failed to do, left a table damaged.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/query.h"
#include "engine/session.h"
#include "sysutils/exception.h"
#include "tablecheck/folder_check.h"
#include "tests/fuzz/fuzz_folder.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxStatements = 4;

const char* const kTables[] = {"dbase/dBase/dBaseIII", "dbase/foxprodb/types", "dbase/foxprodb/FOXPRO-DB-TEST",
                               "paradox/db/CUSTOMER",
                               "paradox/fields/memo"};

void copyTables(const fs::path& folder) {
  for (const char* table : kTables) {
    const fs::path stem = fs::path(TESSALINE_FIXTURES) / table;
    for (const auto& entry : fs::directory_iterator(stem.parent_path())) {
      if (entry.path().stem() != stem.filename()) continue;
      const fs::path copy = folder / entry.path().filename();
      fs::copy_file(entry.path(), copy);
      fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write);
    }
  }
}

void run(TQuery& query, const std::string& statement) {
  try {
    query.Close();
    query.SQL.Clear();
    query.SQL.Add(statement);
    std::size_t word = statement.find_first_not_of(" \t(");
    const bool opens = word != std::string::npos && statement.size() - word >= 6 &&
                       (statement.compare(word, 6, "select") == 0 || statement.compare(word, 6, "SELECT") == 0);
    if (!opens) {
      query.ExecSQL();
      return;
    }
    query.Open();
    for (; !query.Eof(); query.Next())
      for (int c = 0; c < query.FieldCount(); ++c) query.Fields(c).AsString();
    query.Close();
  } catch (const Exception&) {
    // A statement the engine refuses: its error is the outcome.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const fs::path& folder = fuzz::freshFolder();
  copyTables(folder);
  {
    TQuery query;
    query.SetDatabaseName(folder.string());
    std::size_t statements = 0;
    for (std::size_t start = 0; start < input.size() && statements < kMaxStatements; ++statements) {
      std::size_t end = input.find('\n', start);
      if (end == std::string_view::npos) end = input.size();
      const std::string line(input.substr(start, end - start));
      if (!line.empty()) run(query, line);
      start = end + 1;
    }
  }
  for (const fs::path& table : tablecheck::TablesIn(folder)) {
    const tablecheck::TableReport report = tablecheck::CheckTable(table, {});
    if (!report.ok()) fuzz::finding("after the statements, " + report.line());
  }
  return 0;
}
