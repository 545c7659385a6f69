// A whole table family from one input (a .dbf with its .dbt/.fpt/.cdx/.mdx,
// a .db with its .px/.mb/.Xnn ...), written to a folder, then opened as the
// engine opens it: every value of every row read, a lookup by the key and
// through each secondary index, two write transactions, the folder checked.
// Whatever the bytes, each step ends in its rows or in one of our errors.
// Findings besides crashes and sanitizer reports:
//   - a write that fails leaves a file changed;
//   - a write that succeeds leaves a table that no longer reads, or reads
//     other rows than the ones written.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/catalog.h"
#include "storage/table.h"
#include "sysutils/exception.h"
#include "tablecheck/folder_check.h"
#include "tests/fuzz/fuzz_folder.h"

namespace {

namespace fs = std::filesystem;
using Row = std::pair<storage::RowId, std::vector<storage::Value>>;

const storage::OpenOptions kOptions{{"123"}, "windows-1252", 0};

std::vector<Row> readAll(storage::Table& table, storage::Cursor& cursor) {
  std::vector<Row> rows;
  while (cursor.next()) {
    std::vector<storage::Value> values;
    for (std::size_t c = 0; c < table.columns().size(); ++c) values.push_back(cursor.value(static_cast<int>(c)));
    rows.emplace_back(cursor.rowId(), std::move(values));
  }
  return rows;
}

// The rows' values as statements see them: a damaged number that reads as
// NaN is NULL to SQLite, and is written back so.
std::vector<std::vector<storage::Value>> valuesOf(const std::vector<Row>& rows) {
  std::vector<std::vector<storage::Value>> values;
  for (const Row& row : rows) {
    values.push_back(row.second);
    for (storage::Value& value : values.back())
      if (value.isReal() && std::isnan(value.asReal())) value = storage::Value::null();
  }
  return values;
}

// A table just written must open and read again.
std::vector<Row> reread(const fs::path& file) {
  try {
    auto table = engine::openTableFile(file, kOptions);
    return readAll(*table, *table->scan());
  } catch (const Exception& error) {
    fuzz::finding(std::string("a table that read before a write does not read after it: ") + error.what());
  }
}

// A transaction that fails must leave every file as it was.
template <class Change>
bool transaction(storage::Table& table, const fs::path& folder, const Change& change) {
  const auto before = fuzz::folderFiles(folder);
  try {
    table.begin();
    change();
    table.commit();
    return true;
  } catch (const Exception&) {
    try {
      table.rollback();
    } catch (const Exception&) {
    }
    if (fuzz::folderFiles(folder) != before) fuzz::finding("a write that failed changed a file");
    return false;
  }
}

void exercise(const fs::path& folder, const fs::path& file) {
  std::vector<Row> rows;
  {
    auto table = engine::openTableFile(file, kOptions);
    rows = readAll(*table, *table->scan());
    if (rows.empty()) return;
    if (table->keyColumnCount() > 0) {
      storage::KeyRange range;
      range.equal.push_back(rows[0].second[0]);
      readAll(*table, *table->scan(range));
    }
    for (const storage::SecondaryIndexInfo& index : table->secondaryIndexes()) {
      if (index.columns.empty()) continue;
      storage::KeyRange range;
      range.equal.push_back(rows[0].second[static_cast<std::size_t>(index.columns[0])]);
      readAll(*table, *table->scanIndex(index, range));
    }
    // The first row written back as it is: the table reads the same after.
    if (transaction(*table, folder, [&] { table->update(rows[0].first, rows[0].second); }) &&
        valuesOf(reread(file)) != valuesOf(rows))
      fuzz::finding("a row written back as it was changed the rows the table reads");
  }
  // A new row copied from the first and the last row removed.
  auto table = engine::openTableFile(file, kOptions);
  rows = readAll(*table, *table->scan());
  if (rows.empty()) return;
  if (transaction(*table, folder, [&] {
        table->insert(rows[0].second);
        table->remove(rows.back().first);
      }))
    reread(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<fuzz::FamilyFile> files = fuzz::splitFamily(data, size);
  if (files.empty()) return -1;  // not an input of this target: kept out of the corpus
  const fs::path& folder = fuzz::freshFolder();
  fuzz::writeFiles(folder, files);
  for (const fs::path& file : tablecheck::TablesIn(folder)) {
    try {
      exercise(folder, file);
    } catch (const Exception&) {
      // A damaged file: an error naming it is the right outcome.
    }
    tablecheck::CheckTable(file, kOptions);
  }
  return 0;
}
