#include "tablecheck/folder_check.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <system_error>

#include "storage/ascii_case.h"
#include "engine/catalog.h"
#include "formats/dbase/cdx_reader.h"
#include "formats/dbase/dbase_table.h"
#include "formats/dbase/dbf_header.h"
#include "formats/dbase/field_codec.h"
#include "formats/dbase/mdx_file.h"
#include "formats/dbase/ndx_check.h"
#include "formats/dbase/ndx_file.h"
#include "formats/dbase/idx_file.h"
#include "formats/dbase/index_ownership.h"
#include "formats/dbase/ntx_file.h"
#include "formats/dbase/unkept_index.h"
#include "formats/paradox/table_check.h"
#include "storage/errors.h"
#include "storage/journal.h"
#include "storage/os_file.h"
#include "storage/script_transaction.h"
#include "storage/table_lock.h"

namespace tablecheck {

namespace fs = std::filesystem;

namespace {

bool isParadox(const fs::path& file) { return storage::asciiUpper(file.extension().string()) == ".DB"; }

// What an interrupted write leaves beside a table: the rollback journal of
// both formats (storage/journal.h), the Paradox replace intent
// (formats/paradox/table_files.h) and new versions of the table's files a
// rewrite had not put in place. Only meaningful under the table's lock: a
// live writer's journal is there too while it works.
struct Leftover {
  fs::path file;
  std::string fate;  // what the next open by this program does with it
};
std::vector<Leftover> leftoversOf(const fs::path& file) {
  std::vector<Leftover> found;
  std::vector<fs::path> candidates = {dbase::journalPathFor(file)};
  if (isParadox(file)) candidates.push_back(fs::path(file) += ".commit~");
  std::error_code ec;
  for (const fs::path& p : candidates)
    if (fs::symlink_status(p, ec).type() != fs::file_type::not_found)
      found.push_back({p, "not replayed: the next open by this program puts the table back from it"});
  for (const fs::path& p : storage::leftoverNewVersions(file))
    found.push_back({p, "not removed: the next open by this program removes it"});
  if (storage::hasScriptLeftovers(file)) {
    const fs::path copy = file.string() + storage::kBeforeImageSuffix;
    try {
      const fs::path record = storage::scriptRecordOf(file);
      found.push_back({copy, record.empty()
                                 ? "a copy no unfinished script names: the next open by this program removes it"
                                 : "a script that did not end: the next open by this program puts back every table "
                                   "its record " + record.filename().string() + " names"});
    } catch (const std::exception& error) {
      found.push_back({copy, error.what()});
    }
  }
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

// The production .MDX, a FoxPro table's structural .cdx, and the .ntx and
// .NDX files of the table (any name) whose keys we compute are checked
// against the records; other index files beside the table are only named.
void checkDbase(const fs::path& file, const storage::OpenOptions& options, TableReport& report) {
  // A field whose layout we do not know stops the reading of any row; a
  // table without rows is told here.
  const dbase::Header header = dbase::readHeader(storage::JournaledFile(file, false));
  for (const dbase::Field& field : header.fields)
    if (const std::string layout = dbase::unknownLayout(field, header.dialect); !layout.empty())
      report.problems.push_back("field " + storage::printable(field.name) + " has " + layout +
                                ", which this program does not know");
  const dbase::ProductionIndexCheck mdx = dbase::checkProductionIndex(file);
  const dbase::CompoundIndexCheck cdx =
      dbase::checkCompoundIndex(file, options.defaultCodePage.empty() ? dbase::kDefaultCodePage : options.defaultCodePage);
  for (const auto* problems : {&mdx.problems, &cdx.problems})
    report.problems.insert(report.problems.end(), problems->begin(), problems->end());
  for (const std::string& name : dbaseIndexesOf(file)) {
    const std::string ext = storage::asciiUpper(fs::path(name).extension().string());
    if (name == mdx.checkedFile || name == cdx.checkedFile || ext == ".NTX" || ext == ".NDX" || ext == ".IDX")
      continue;  // checked, or named below with those of other names
    report.notVerified.push_back(name);
  }
  report.notVerified.insert(report.notVerified.end(), cdx.notVerified.begin(), cdx.notVerified.end());
  const auto walkEach = [&](const dbase::OwnedIndexFiles& owned, const auto& check) {
    for (const fs::path& path : owned.files) {
      const auto result = check(path, file);
      report.problems.insert(report.problems.end(), result.problems.begin(), result.problems.end());
      if (!result.verified) report.notVerified.push_back(path.filename().string());
    }
    for (const dbase::OwnedIndexFiles::Unclear& u : owned.unclear) {
      if (u.damaged) report.problems.push_back(u.why);
      else report.notVerified.push_back(u.path.filename().string());
    }
  };
  walkEach(dbase::ntxFilesOf(file, header), dbase::checkNtx);
  walkEach(dbase::ndxFilesOf(file, header), dbase::checkNdx);
  // Compound indexes not named after the table, tag by tag as a structural
  // one, and .idx files (a compact one the same way).
  const std::string codePage = options.defaultCodePage.empty() ? dbase::kDefaultCodePage : options.defaultCodePage;
  struct Walked {
    bool verified;
    std::vector<std::string> problems;
  };
  const auto compound = [&](bool singleTag) {
    return [&, singleTag](const fs::path& path, const fs::path& table) {
      if (singleTag && !dbase::idxIsCompact(path)) {
        const dbase::IdxCheck c = dbase::checkNonCompactIdx(path, table, codePage);
        return Walked{c.verified, c.problems};
      }
      const dbase::CompoundIndexCheck c = dbase::checkCompoundIndexFile(table, path, codePage, singleTag);
      report.notVerified.insert(report.notVerified.end(), c.notVerified.begin(), c.notVerified.end());
      return Walked{true, c.problems};  // its tags not verified are named above
    };
  };
  walkEach(dbase::cdxFilesOf(file, header), compound(false));
  walkEach(dbase::idxFilesOf(file, header), compound(true));
  // Harbour's .nsx and a non-production .MDX are only named.
  for (const dbase::UnkeptIndex& u : dbase::unkeptIndexesOf(file, header)) report.notVerified.push_back(u.path.filename().string());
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

namespace {

// The table a file that is no table may belong to (storage::belongsToTable):
// `t.px`, `t.db.new~` and `t.db.tsj` to `t.db`, `t.dbt` to `t.dbf` …; empty
// when none.
std::vector<fs::path> tablesOfFile(const fs::path& file) {
  const std::string leftover = storage::leftoverOf(file.filename().string());
  const fs::path base = file.parent_path() / (leftover.empty() ? file.filename().string() : leftover);
  const std::string ext = storage::asciiUpper(base.extension().string());
  if (ext == ".DB" || ext == ".DBF") return {base};
  std::vector<fs::path> tables;
  for (const char* tableExt : {".db", ".dbf"}) {
    fs::path table = base;
    table.replace_extension(tableExt);
    if (storage::belongsToTable(table, file.filename().string())) tables.push_back(table);
  }
  return tables;
}

std::string namesOf(const std::vector<fs::path>& files) {
  std::string names;
  for (const fs::path& f : files) names += (names.empty() ? "" : " ") + storage::printable(f.filename().string());
  return names;
}

// A table that is not there, reported for the files of its name that are.
void checkRemains(const fs::path& file, TableReport& report) {
  const storage::TableRemains remains = storage::remainsOfTable(file);
  if (!remains.ours.empty())
    report.problems.push_back("no table; a CREATE TABLE, DROP TABLE or write cut short left " + namesOf(remains.ours) +
                              " (not removed: the next statement that names the table removes them)");
  if (!remains.strays.empty())
    report.problems.push_back("no table, but files of its name are here: " + namesOf(remains.strays) +
                              " (CREATE TABLE does not make the table over them)");
}

// True when `index` is an index file of any name that belongs to one of the
// dBASE `tables` (index_ownership.h): a .cdx or .ntx of Harbour's named
// otherwise than its table is no remains of a table of its own name.
bool ownedByATable(const fs::path& index, const std::vector<fs::path>& tables) {
  const std::string ext = storage::asciiUpper(index.extension().string());
  using Finder = dbase::OwnedIndexFiles (*)(const fs::path&, const dbase::Header&);
  Finder find = ext == ".NTX" ? &dbase::ntxFilesOf : ext == ".NDX" ? &dbase::ndxFilesOf
              : ext == ".CDX" ? &dbase::cdxFilesOf : ext == ".IDX" ? &dbase::idxFilesOf : nullptr;
  if (!find) return false;
  for (const fs::path& table : tables) {
    if (storage::asciiUpper(table.extension().string()) != ".DBF") continue;
    try {
      const dbase::OwnedIndexFiles owned = find(table, dbase::readHeader(storage::JournaledFile(table, false)));
      for (const fs::path& f : owned.files)
        if (f.filename() == index.filename()) return true;
    } catch (const storage::TableError&) {
      // A table we cannot read owns nothing here.
    }
  }
  return false;
}

}  // namespace

std::vector<fs::path> TablesIn(const fs::path& folder) {
  std::vector<fs::path> tables;
  std::set<std::string> names;            // of every entry, in capitals
  std::map<std::string, fs::path> owners;  // tables the other files belong to, by name in capitals
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string ext = storage::asciiUpper(entry.path().extension().string());
    names.insert(storage::asciiUpper(entry.path().filename().string()));
    if ((ext == ".DB" || ext == ".DBF") && entry.is_regular_file()) tables.push_back(entry.path());
    else
      for (const fs::path& table : tablesOfFile(entry.path()))
        owners.emplace(storage::asciiUpper(table.filename().string()), table);
  }
  for (const auto& [name, table] : owners) {
    if (names.count(name)) continue;  // there
    const storage::TableRemains remains = storage::remainsOfTable(table);
    const bool strays = std::any_of(remains.strays.begin(), remains.strays.end(),
                                    [&](const fs::path& f) { return !ownedByATable(f, tables); });
    if (!remains.ours.empty() || strays) tables.push_back(table);
  }
  std::sort(tables.begin(), tables.end());
  return tables;
}

TableReport CheckTable(const fs::path& file, const storage::OpenOptions& options) {
  TableReport report{file};
  // Under the table's shared lock no writer of ours is at work on it, so a
  // journal (or what a CREATE TABLE or DROP TABLE leaves) found then is an
  // interrupted write's, never a live writer's, and no writer can start one
  // while the table is read and checked.
  storage::TableLock lock(file);
  try {
    lock.acquire(storage::LockMode::Shared);
  } catch (const storage::TableError& error) {
    report.problems.push_back(error.kind() == storage::TableError::Kind::InUse
                                  ? "in use by another program (not checked: try again when it is done)"
                                  : std::string(error.what()));
    return report;
  }
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) {
    checkRemains(file, report);
    if (report.ok()) report.problems.push_back("no such table");
    return report;
  }
  for (const Leftover& leftover : leftoversOf(file))
    report.problems.push_back("an interrupted write left " + leftover.file.filename().string() + " (" + leftover.fate + ")");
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
