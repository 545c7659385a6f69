#include "tablecheck/folder_check.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "storage/ascii_case.h"
#include "engine/catalog.h"
#include "formats/dbase/cdx_reader.h"
#include "formats/dbase/dbase_table.h"
#include "formats/dbase/mdx_file.h"
#include "formats/dbase/ndx_check.h"
#include "formats/paradox/table_check.h"
#include "storage/journal.h"
#include "storage/os_file.h"

namespace tablecheck {

namespace fs = std::filesystem;

namespace {

bool isParadox(const fs::path& file) { return storage::asciiUpper(file.extension().string()) == ".DB"; }

// What an interrupted write leaves beside a table: the rollback journal of
// both formats (storage/journal.h) and the Paradox replace intent
// (formats/paradox/table_files.h).
std::vector<fs::path> leftoversOf(const fs::path& file) {
  std::vector<fs::path> found;
  std::vector<fs::path> candidates = {dbase::journalPathFor(file)};
  if (isParadox(file)) candidates.push_back(fs::path(file) += ".commit~");
  std::error_code ec;
  for (const fs::path& p : candidates)
    if (fs::exists(p, ec)) found.push_back(p);
  return found;
}

// dBASE index files beside the table.
std::vector<std::string> dbaseIndexesOf(const fs::path& file) {
  std::vector<std::string> found;
  const std::string stem = storage::asciiUpper(file.stem().string());
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(file.parent_path(), ec)) {
    const std::string ext = storage::asciiUpper(entry.path().extension().string());
    const bool index = ext == ".MDX" || ext == ".CDX" || ext == ".NDX" || ext == ".NTX" || ext == ".IDX";
    if (index && storage::asciiUpper(entry.path().stem().string()) == stem) found.push_back(entry.path().filename().string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

void checkParadox(const fs::path& file, TableReport& report) {
  const paradox::ParadoxCheck check = paradox::checkParadoxFiles(file);
  report.problems.insert(report.problems.end(), check.problems.begin(), check.problems.end());
  for (const fs::path& p : check.notVerified) report.notVerified.push_back(p.filename().string());
}

// The production .MDX, a FoxPro table's structural .cdx and an .NDX of the
// table's name keyed on one field are checked against the records; other
// index files beside the table are only named.
void checkDbase(const fs::path& file, const storage::OpenOptions& options, TableReport& report) {
  const dbase::ProductionIndexCheck mdx = dbase::checkProductionIndex(file);
  const dbase::CompoundIndexCheck cdx =
      dbase::checkCompoundIndex(file, options.defaultCodePage.empty() ? dbase::kDefaultCodePage : options.defaultCodePage);
  for (const auto* problems : {&mdx.problems, &cdx.problems})
    report.problems.insert(report.problems.end(), problems->begin(), problems->end());
  for (const std::string& name : dbaseIndexesOf(file)) {
    if (name == mdx.checkedFile || name == cdx.checkedFile) continue;
    if (storage::asciiUpper(fs::path(name).extension().string()) == ".NDX") {
      const dbase::NdxCheck ndx = dbase::checkNdx(file.parent_path() / storage::pathFromUtf8(name), file);
      report.problems.insert(report.problems.end(), ndx.problems.begin(), ndx.problems.end());
      if (ndx.verified) continue;
    }
    report.notVerified.push_back(name);
  }
  report.notVerified.insert(report.notVerified.end(), cdx.notVerified.begin(), cdx.notVerified.end());
}

// Reads every value of every row: memo and blob references are followed.
void scanEveryValue(storage::Table& table) {
  const int columns = static_cast<int>(table.columns().size());
  const std::unique_ptr<storage::Cursor> cursor = table.scan();
  while (cursor->next())
    for (int c = 0; c < columns; ++c) cursor->value(c);
}

}  // namespace

std::string TableReport::line() const {
  std::string text = file.filename().string() + ": ";
  if (!ok()) {
    for (std::size_t i = 0; i < problems.size(); ++i) text += (i ? "; " : "") + problems[i];
    return text;
  }
  text += "OK";
  if (!notVerified.empty()) {
    text += " (indexes not verified:";
    for (const std::string& name : notVerified) text += " " + name;
    text += ")";
  }
  return text;
}

std::vector<fs::path> TablesIn(const fs::path& folder) {
  std::vector<fs::path> tables;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string ext = storage::asciiUpper(entry.path().extension().string());
    if ((ext == ".DB" || ext == ".DBF") && entry.is_regular_file()) tables.push_back(entry.path());
  }
  std::sort(tables.begin(), tables.end());
  return tables;
}

TableReport CheckTable(const fs::path& file, const storage::OpenOptions& options) {
  TableReport report{file};
  for (const fs::path& leftover : leftoversOf(file)) {
    report.problems.push_back("an interrupted write left " + leftover.filename().string() +
                              " (not replayed: the next open by this program puts the table back from it)");
  }
  if (!report.ok()) return report;
  try {
    const std::unique_ptr<storage::Table> table = engine::openTableFile(file, options);
    scanEveryValue(*table);
    if (isParadox(file)) checkParadox(file, report);
    // A header that counts more records than the file holds already failed
    // the open; what is left to say is which index files go unverified.
    else checkDbase(file, options, report);
  } catch (const std::exception& error) {
    report.problems.push_back(error.what());
  }
  return report;
}

}  // namespace tablecheck
