#include "export/folder_export.h"

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>

#include "engine/catalog.h"
#include "engine/row_progress.h"
#include "export/target.h"
#include "formats/dbase/dbase_table.h"
#include "formats/paradox/paradox_table.h"
#include "storage/ascii_case.h"
#include "storage/column_names.h"
#include "storage/table_lock.h"

namespace tableexport {

namespace fs = std::filesystem;

namespace {

bool isParadox(const fs::path& file) { return storage::asciiUpper(file.extension().string()) == ".DB"; }

// One table of the snapshot: locked, then opened under the lock.
struct SnapshotTable {
  fs::path file;
  std::unique_ptr<storage::TableLock> lock;
  std::unique_ptr<storage::Table> table;
  TableShape shape;
};

[[noreturn]] void failFor(const fs::path& file, const std::string& what) {
  throw std::runtime_error("Export stopped at table " + file.string() + ": " + what);
}

std::vector<fs::path> requestedTables(const ExportRequest& request) {
  std::error_code ec;
  if (!fs::is_directory(request.folder, ec))
    throw std::runtime_error("Tables folder does not exist: " + request.folder.string());
  if (request.tables.empty()) {
    std::vector<fs::path> all = tableFilesIn(request.folder);
    if (all.empty()) throw std::runtime_error("No tables (.db, .dbf) found in " + request.folder.string());
    return all;
  }
  const engine::Catalog catalog(request.folder, request.options, nullptr);
  std::vector<fs::path> files;
  for (const std::string& name : request.tables) {
    const fs::path file = catalog.resolve(name);  // throws naming the table
    if (std::find(files.begin(), files.end(), file) == files.end()) files.push_back(file);
  }
  return files;
}

// The output may not be inside the tables folder: an export changes no byte
// there.
void refuseOutputInFolder(const ExportRequest& request) {
  std::error_code ec;
  const fs::path folder = fs::weakly_canonical(request.folder, ec);
  const fs::path output = fs::weakly_canonical(fs::absolute(request.output, ec), ec);
  const auto [end, _] = std::mismatch(folder.begin(), folder.end(), output.begin(), output.end());
  if (end == folder.end())
    throw std::runtime_error("The export's output " + request.output.string() + " is inside the tables folder " +
                             request.folder.string() + ", which an export never changes");
}

// The table names of the output: the file's name without its extension in
// lower case, as statements name the tables; a name that two files share
// (alumnos.db and alumnos.dbf) keeps the extension of each: alumnos_db.
std::vector<std::string> outputNames(const std::vector<fs::path>& files) {
  std::map<std::string, int> uses;
  const auto stem = [](const fs::path& f) { return storage::asciiLower(f.stem().string()); };
  for (const fs::path& f : files) ++uses[stem(f)];
  std::vector<std::string> names;
  for (const fs::path& f : files) {
    std::string name = stem(f);
    if (uses[name] > 1) name += "_" + storage::asciiLower(f.extension().string().substr(1));
    names.push_back(name);
  }
  return names;
}

TableShape shapeOf(const fs::path& file, const storage::Table& table, const std::string& name, bool withDeleted) {
  TableShape shape;
  shape.name = name;
  shape.sourceFile = file.string();
  shape.family = isParadox(file) ? Family::Paradox : Family::Dbase;
  shape.columns = table.columns();
  if (withDeleted && shape.family == Family::Dbase) {
    storage::Column flag;
    flag.name = "_deleted";
    flag.kind = storage::ColumnKind::Logical;
    flag.formatType = "L";
    shape.columns.push_back(flag);
  }
  storage::nameRepeatedColumns(shape.columns);
  for (int i = 0; i < table.keyColumnCount(); ++i) shape.key.push_back(i);
  for (const storage::DeclaredIndex& index : table.declaredIndexes()) {
    // An index over exactly the key adds nothing to the PRIMARY KEY.
    if (index.columns != shape.key || index.descending) shape.indexes.push_back(index);
  }
  return shape;
}

// Shared locks on every table first, then each opened under
// its lock: no statement of ours changes any of them until the export ends.
std::vector<SnapshotTable> takeSnapshot(const ExportRequest& request, const std::vector<fs::path>& files) {
  const std::vector<std::string> names = outputNames(files);
  std::vector<SnapshotTable> tables(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    tables[i].file = files[i];
    tables[i].lock = std::make_unique<storage::TableLock>(files[i]);
    try {
      tables[i].lock->acquire(storage::LockMode::Shared);
    } catch (const std::exception& error) {
      failFor(files[i], error.what());
    }
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    const fs::path& file = files[i];
    // Putting back an interrupted write changes the table's files; that is
    // for a statement, under the exclusive lock.
    if (isParadox(file) ? paradox::hasInterruptedWrite(file) : dbase::hasInterruptedWrite(file))
      failFor(file, "a write to it was interrupted and has not been put back (the next statement on the table, "
                    "or 'tessaline check', names what was left); export it after that");
    try {
      tables[i].table = engine::openTableFile(file, request.options);
      tables[i].shape = shapeOf(file, *tables[i].table, names[i], request.withDeleted);
    } catch (const std::exception& error) {
      failFor(file, error.what());
    }
  }
  return tables;
}

std::unique_ptr<Target> makeTarget(const ExportRequest& request) {
  switch (request.format) {
    case Format::Sqlite: return makeSqliteTarget(request.output);
    case Format::Postgresql: return makePostgresqlTarget(request.output, request.folder.string());
    case Format::Csv: return makeCsvTarget(request.output, request.byteOrderMark);
  }
  throw std::logic_error("unknown export format");
}

// One row at a time, from the table to the output: memory stays the same
// whatever the table's size.
std::int64_t copyRows(SnapshotTable& source, Target& target, bool withDeleted) {
  const std::size_t fieldCount = source.table->columns().size();
  std::vector<storage::Value> row(source.shape.columns.size());
  const bool flagged = row.size() > fieldCount;
  const std::unique_ptr<storage::Cursor> cursor = withDeleted ? source.table->scanWithDeleted() : source.table->scan();
  std::int64_t rows = 0;
  while (cursor->next()) {
    for (std::size_t i = 0; i < fieldCount; ++i) row[i] = cursor->value(static_cast<int>(i));
    if (flagged) row[fieldCount] = storage::Value::integer(cursor->deleted() ? 1 : 0);
    target.row(row);
    engine::noteRowVisited();
    ++rows;
  }
  return rows;
}

}  // namespace

std::vector<fs::path> tableFilesIn(const fs::path& folder) {
  std::vector<fs::path> tables;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string ext = storage::asciiUpper(entry.path().extension().string());
    if ((ext == ".DB" || ext == ".DBF") && entry.is_regular_file(ec)) tables.push_back(entry.path());
  }
  std::sort(tables.begin(), tables.end());
  return tables;
}

ExportSummary exportFolder(const ExportRequest& request) {
  refuseOutputInFolder(request);
  const std::vector<fs::path> files = requestedTables(request);
  std::vector<SnapshotTable> tables = takeSnapshot(request, files);
  const std::unique_ptr<Target> target = makeTarget(request);
  ExportSummary summary;
  const int total = static_cast<int>(tables.size());
  for (int i = 0; i < total; ++i) {
    SnapshotTable& source = tables[static_cast<std::size_t>(i)];
    if (request.onTable) request.onTable(i, total, source.shape.name);
    try {
      target->beginTable(source.shape);
      summary.rows += copyRows(source, *target, request.withDeleted);
      target->endTable();
    } catch (const std::exception& error) {
      failFor(source.file, error.what());
    }
    ++summary.tables;
  }
  target->finish();
  if (request.onTable) request.onTable(total, total, {});
  return summary;  // the locks go with `tables`
}

}  // namespace tableexport
