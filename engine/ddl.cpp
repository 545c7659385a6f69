#include "engine/ddl.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "engine/connection.h"
#include "engine/errors.h"
#include "engine/sql_tokens.h"
#include "engine/statement_reader.h"
#include "formats/dbase/dbase_table.h"
#include "formats/paradox/paradox_table.h"
#include "storage/errors.h"
#include "storage/journal.h"
#include "storage/script_transaction.h"
#include "storage/table_lock.h"
#include "storage/os_file.h"

namespace fs = std::filesystem;

namespace engine {

using namespace sql;

namespace {

bool isParadoxFile(const fs::path& file) {
  const std::string ext = lower(file.extension().string());
  return ext != ".dbf";
}

storage::Column makeColumn(const std::string& name, storage::ColumnKind kind, int size, int decimals,
                           const std::string& formatType) {
  return {.name = name, .kind = kind, .size = size, .decimals = decimals, .readOnly = formatType == "+",
          .formatType = formatType};
}

// The widest numeric field of the dBASE III tables we create: 19
// characters, sign and point included, against 20 from dBASE IV on
// (promotic.eu, "Data type in dBase"). The classic mapping gave MONEY and
// a bare FLOAT N(20,4), a dBASE IV width; N(19,4) keeps their four decimals.
constexpr int kDbaseDigits = 19;

// The column a CREATE TABLE type makes in a table of the given format, or a
// refusal for a type the format does not have.
storage::Column columnFor(const std::string& name, const ColumnType& t, bool paradox, const StatementShape& p) {
  using K = storage::ColumnKind;
  const std::string& n = t.name;
  const int size = t.size.value_or(0);
  const int scale = t.scale.value_or(0);
  if (n == "CHAR" || n == "CHARACTER" || n == "VARCHAR") {
    if (!t.size || size < 1 || size > (paradox ? 255 : 254)) p.fail(n + " needs a length from 1 to " + (paradox ? "255" : "254"));
    return makeColumn(name, K::Text, size, 0, paradox ? "A" : "C");
  }
  if (n == "SMALLINT") return paradox ? makeColumn(name, K::Integer, 2, 0, "S") : makeColumn(name, K::Integer, 6, 0, "N");
  if (n == "INTEGER" || n == "INT") return paradox ? makeColumn(name, K::Integer, 4, 0, "I") : makeColumn(name, K::Integer, 11, 0, "N");
  if (n == "DECIMAL" || n == "NUMERIC") {
    if (paradox) {
      if (n == "DECIMAL" && !t.size) p.fail("DECIMAL needs a precision for Paradox tables");
      return n == "DECIMAL" ? makeColumn(name, K::Number, 32, scale, "#") : makeColumn(name, K::Number, 8, 0, "N");
    }
    const int digits = t.size ? size : kDbaseDigits;
    if (digits < 1 || digits > kDbaseDigits || scale < 0 || scale >= digits) {
      p.fail(n + " precision and scale do not fit a dBASE field");
    }
    return scale == 0 ? makeColumn(name, K::Integer, digits, 0, "N") : makeColumn(name, K::Number, digits, scale, "N");
  }
  if (n == "FLOAT" || n == "DOUBLE" || n == "REAL") {
    if (paradox) return makeColumn(name, K::Number, 8, 0, "N");
    const int digits = t.size ? size : kDbaseDigits;
    const int decimals = t.size ? scale : 4;
    if (digits < 1 || digits > kDbaseDigits || decimals < 0 || decimals >= digits) {
      p.fail(n + " precision and scale do not fit a dBASE field");
    }
    return makeColumn(name, K::Number, digits, decimals, "N");
  }
  if (n == "MONEY") return paradox ? makeColumn(name, K::Number, 8, 2, "$") : makeColumn(name, K::Number, kDbaseDigits, 4, "N");
  if (n == "DATE") return makeColumn(name, K::Date, paradox ? 4 : 8, 0, "D");
  if (n == "BOOLEAN") return makeColumn(name, K::Logical, 1, 0, "L");
  if (paradox) {
    if (n == "TIME") return makeColumn(name, K::Time, 4, 0, "T");
    if (n == "TIMESTAMP") return makeColumn(name, K::Timestamp, 8, 0, "@");
    if (n == "AUTOINC") return makeColumn(name, K::Integer, 4, 0, "+");
    if (n == "BYTES") {
      if (!t.size || size < 1 || size > 255) p.fail("BYTES needs a length from 1 to 255");
      return makeColumn(name, K::Binary, size, 0, "Y");
    }
  }
  if (n == "BLOB") {
    const int kept = t.size ? size : 10;
    const int subtype = t.scale.value_or(1);
    if (subtype == 1) return makeColumn(name, K::Memo, paradox ? kept : 10, 0, "M");
    if (paradox) {
      if (subtype == 2) return makeColumn(name, K::Binary, kept, 0, "B");
      if (subtype == 3) return makeColumn(name, K::Memo, kept, 0, "F");
      if (subtype == 4) return makeColumn(name, K::Binary, kept, 0, "O");
      if (subtype == 5) return makeColumn(name, K::Binary, kept, 0, "G");
    }
    p.fail("BLOB subtype " + std::to_string(subtype) + " is not available for " + (paradox ? "Paradox" : "dBASE") + " tables");
  }
  p.fail("Type " + n + " is not available for " + std::string(paradox ? "Paradox" : "dBASE") + " tables");
}

// A column ALTER TABLE adds to a .dbf: as CREATE TABLE makes it, marked
// with the type a Visual FoxPro table keeps it in (an integer as I, money
// as Y, a timestamp as T), which the table's format uses when it is one.
storage::Column dbaseColumnToAdd(const std::string& name, const ColumnType& t, const StatementShape& p) {
  if (t.name == "TIMESTAMP") return makeColumn(name, storage::ColumnKind::Timestamp, 8, 0, "T");
  storage::Column c = columnFor(name, t, false, p);
  if (t.name == "INTEGER" || t.name == "INT") c.formatType = "I";
  if (t.name == "MONEY") c.formatType = "Y";
  return c;
}

// The lock of a table a data definition statement creates or removes.
void lockForWriting(storage::TableLock& lock) {
  try {
    lock.acquire(storage::LockMode::Write);
  } catch (const storage::TableError& e) {
    throw EDBEngineError(e.what());
  }
}

// An interrupted script that changed the table is put back first, with
// every table it changed (storage/script_transaction.h): a statement that
// changed the files meanwhile would leave the script half put back.
void settleInterruptedScript(const fs::path& file) {
  if (!storage::hasScriptLeftovers(file)) return;
  try {
    storage::recoverScript(file);
  } catch (const storage::TableError& e) {
    throw EDBEngineError(e.what());
  }
}

class CreateTable : public DataDefinition {
 public:
  explicit CreateTable(StatementShape shape)
      : shape_(std::move(shape)), table_(shape_.definition.table), key_(shape_.definition.primaryKey) {
    for (const ColumnDefinition& c : shape_.definition.columns) columns_.emplace_back(c.name, c.type);
  }

  void run(Connection& connection) override {
    const std::string written = storage::utf8FromPath(storage::pathFromUtf8(table_).filename());
    if (written.empty() || written.front() == '.') fail("'" + table_ + "' is not a table name");
    const fs::path placed = connection.placeTable(table_);  // a path names the folder it goes in
    fs::path name = placed.filename();
    if (!name.has_extension()) name += ".db";
    const std::string ext = lower(name.extension().string());
    if (ext != ".db" && ext != ".dbf") fail("Table name " + table_ + " must end in .db (Paradox) or .dbf (dBASE)");
    // Refuse to replace any table of that name, whatever its case; under the
    // table's lock, so that of two programs creating it the second sees it.
    const fs::path file = placed.parent_path() / name;
    storage::TableLock lock(file);
    lockForWriting(lock);
    try {
      const fs::path existing = connection.resolveTable(storage::utf8FromPath(placed.parent_path() / name));
      fail("Table already exists: " + existing.filename().string());
    } catch (const EDBEngineError& e) {
      if (std::string(e.what()).starts_with("Table already exists")) throw;
    }
    const bool paradox = isParadoxFile(name);
    std::vector<storage::Column> columns;
    for (const auto& [column, type] : columns_) columns.push_back(columnFor(column, type, paradox, shape_));
    int keyFields = 0;
    for (const std::string& k : key_) {
      if (keyFields >= static_cast<int>(columns.size()) || lower(columns[static_cast<size_t>(keyFields)].name) != lower(k)) {
        fail("The PRIMARY KEY of " + name.string() + " must be its leading columns, in order");
      }
      ++keyFields;
    }
    try {
      if (paradox) {
        paradox::createParadoxTable(file, columns, keyFields, 7, 1252, connection.options().paradoxBlockSize);
      } else {
        if (keyFields > 0) fail("dBASE tables have no PRIMARY KEY: " + name.string());
        // dBASE stores field names in capitals.
        for (storage::Column& c : columns) c.name = upper(c.name);
        const std::string& codePage = connection.options().defaultCodePage;
        dbase::createDbaseTable(file, columns, codePage.empty() ? "windows-1252" : codePage);
      }
    } catch (const storage::TableError& e) {
      throw EDBEngineError(e.what());
    }
  }

 private:
  [[noreturn]] void fail(const std::string& what) const { throw EDBEngineError(what); }

  StatementShape shape_;
  std::string table_;
  std::vector<std::pair<std::string, ColumnType>> columns_;
  std::vector<std::string> key_;
};

class DropTable : public DataDefinition {
 public:
  explicit DropTable(const StatementShape& shape) : table_(shape.definition.table) {}

  void run(Connection& connection) override {
    const fs::path file = connection.findTable(table_);
    settleInterruptedScript(file);
    // No other program may be reading or writing the table as it goes.
    storage::TableLock lock(file);
    lockForWriting(lock);
    connection.forgetTable(file);
    try {
      storage::dropTableFiles(file);
    } catch (const storage::TableError& e) {
      std::error_code ec;
      throw EDBEngineError(fs::exists(fs::symlink_status(file, ec))
                               ? "Cannot delete table " + file.filename().string() + ": " + e.what()
                               : "Table " + file.filename().string() + " was dropped, but " + e.what() +
                                     "; the next statement that names it removes what is left");
    }
  }

 private:
  std::string table_;
};

// A statement that changes an existing table's files: run by the table's
// format under the table's exclusive lock; the connection opens the table
// afresh afterwards.
class ChangeTable : public DataDefinition {
 public:
  void run(Connection& connection) override {
    const fs::path file = connection.findTable(table_);
    settleInterruptedScript(file);
    storage::TableLock lock(file);
    lockForWriting(lock);
    connection.forgetTable(file);
    try {
      change(file, isParadoxFile(file), connection.options());
    } catch (const storage::TableError& e) {
      connection.forgetTable(file);
      throw EDBEngineError(e.what());
    }
    connection.forgetTable(file);
  }

 protected:
  virtual void change(const fs::path& file, bool paradox, const storage::OpenOptions& options) = 0;
  std::string table_;
};

// ALTER TABLE t ADD [COLUMN] col type | DROP [COLUMN] col [, ...]
class AlterTable : public ChangeTable {
 public:
  explicit AlterTable(StatementShape shape) : shape_(std::move(shape)) {
    table_ = shape_.definition.table;
    for (const ColumnDefinition& c : shape_.definition.columns) added_.emplace_back(c.name, c.type);
    dropped_ = shape_.definition.dropped;
  }

 private:
  void change(const fs::path& file, bool paradox, const storage::OpenOptions& options) override {
    storage::TableAlteration alteration;
    alteration.dropped = dropped_;
    for (const auto& [name, type] : added_) {
      storage::Column column = paradox ? columnFor(name, type, true, shape_) : dbaseColumnToAdd(name, type, shape_);
      if (!paradox) column.name = upper(column.name);  // as CREATE TABLE stores them
      alteration.added.push_back(std::move(column));
    }
    if (paradox) {
      paradox::alterParadoxTable(file, alteration, options);
    } else {
      dbase::alterDbaseTable(file, alteration, options);
    }
  }

  StatementShape shape_;
  std::vector<std::pair<std::string, ColumnType>> added_;
  std::vector<std::string> dropped_;
};

// CREATE [UNIQUE] [ASC | DESC] INDEX name ON t (col [, col ...])
class CreateIndex : public ChangeTable {
 public:
  explicit CreateIndex(const StatementShape& shape) {
    const DefinitionShape& d = shape.definition;
    table_ = d.table;
    index_.name = d.index;
    index_.columns = d.indexColumns;
    index_.unique = d.unique;
    index_.descending = d.descending;
  }

 private:
  void change(const fs::path& file, bool paradox, const storage::OpenOptions& options) override {
    if (paradox) {
      paradox::createParadoxIndex(file, index_, options);
    } else {
      dbase::createDbaseIndex(file, index_, options);
    }
  }

  storage::IndexDefinition index_;
};

// DROP INDEX t.name, DROP INDEX t.PRIMARY; the table part may be a file
// name (t.db.name) or quoted ("t.db".name).
class DropIndex : public ChangeTable {
 public:
  explicit DropIndex(const StatementShape& shape) : index_(shape.definition.index) { table_ = shape.definition.table; }

 private:
  void change(const fs::path& file, bool paradox, const storage::OpenOptions& options) override {
    if (paradox) {
      paradox::dropParadoxIndex(file, upper(index_) == storage::kPrimaryIndexName ? storage::kPrimaryIndexName : index_,
                                options);
    } else {
      dbase::dropDbaseIndex(file, index_, options);
    }
  }

  std::string index_;
};

}  // namespace

std::unique_ptr<DataDefinition> DataDefinition::parse(const std::string& statement) {
  std::optional<StatementShape> shape = readDataDefinition(statement);
  if (!shape) return nullptr;
  switch (shape->kind) {
    case StatementKind::CreateTable: return std::make_unique<CreateTable>(std::move(*shape));
    case StatementKind::AlterTable: return std::make_unique<AlterTable>(std::move(*shape));
    case StatementKind::DropTable: return std::make_unique<DropTable>(*shape);
    case StatementKind::CreateIndex: return std::make_unique<CreateIndex>(*shape);
    case StatementKind::DropIndex: return std::make_unique<DropIndex>(*shape);
    default: return nullptr;
  }
}

}  // namespace engine
