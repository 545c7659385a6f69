#include "engine/ddl.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>

#include "engine/connection.h"
#include "engine/errors.h"
#include "engine/sql_tokens.h"
#include "formats/dbase/dbase_table.h"
#include "formats/paradox/paradox_table.h"
#include "storage/errors.h"
#include "storage/table_lock.h"

namespace fs = std::filesystem;

namespace engine {

using namespace sql;

namespace {

// A cursor over the significant tokens of one statement.
class Parser {
 public:
  explicit Parser(const std::string& statement) : statement_(statement) {
    for (Token& t : tokenize(statement))
      if (isSignificant(t)) tokens_.push_back(std::move(t));
    // One trailing ';' is allowed, as for every statement.
    if (!tokens_.empty() && isPunct(tokens_.back(), ";")) tokens_.pop_back();
  }

  bool atEnd() const { return pos_ >= tokens_.size(); }
  const Token& peek() const {
    static const Token end{Kind::Punct, ""};
    return atEnd() ? end : tokens_[pos_];
  }
  bool acceptWord(const char* w) {
    if (!isWord(peek(), w)) return false;
    ++pos_;
    return true;
  }
  bool acceptPunct(const char* p) {
    if (!isPunct(peek(), p)) return false;
    ++pos_;
    return true;
  }
  void expectPunct(const char* p) {
    if (!acceptPunct(p)) fail(std::string("'") + p + "' expected");
  }
  void expectEnd() {
    if (!atEnd()) fail("Unexpected '" + peek().text + "'");
  }

  // A table name: word, word.ext, or a quoted name.
  std::string tableName() {
    const Token& t = peek();
    if (t.kind == Kind::SingleQuoted || t.kind == Kind::DoubleQuoted) {
      ++pos_;
      return unquote(t);
    }
    if (t.kind != Kind::Word) fail("Table name expected");
    std::string name = t.text;
    ++pos_;
    if (acceptPunct(".")) {
      if (peek().kind != Kind::Word) fail("Table name expected");
      name += "." + peek().text;
      ++pos_;
    }
    return name;
  }

  // A column name: word or double-quoted.
  std::string columnName() {
    const Token& t = peek();
    if (t.kind == Kind::DoubleQuoted || t.kind == Kind::SingleQuoted) {
      ++pos_;
      return unquote(t);
    }
    if (t.kind != Kind::Word) fail("Column name expected");
    ++pos_;
    return t.text;
  }

  int number() {
    const Token& t = peek();
    if (t.kind != Kind::Number || t.text.find_first_not_of("0123456789") != std::string::npos || t.text.size() > 6) {
      fail("Number expected");
    }
    ++pos_;
    return std::stoi(t.text);
  }

  [[noreturn]] void fail(const std::string& what) const {
    throw EDBEngineError(what + " in statement: " + excerpt(statement_));
  }

 private:
  const std::string& statement_;
  Tokens tokens_;
  size_t pos_ = 0;
};

struct ColumnType {
  std::string name;  // upper case
  std::optional<int> size, scale;
};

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
storage::Column columnFor(const std::string& name, const ColumnType& t, bool paradox, const Parser& p) {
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

// A column's type as written: NAME [(size [, scale])].
ColumnType columnType(Parser& p, const std::string& column) {
  ColumnType type;
  if (p.peek().kind != Kind::Word) p.fail("Type expected for column " + column);
  type.name = upper(p.peek().text);
  p.acceptWord(type.name.c_str());
  if (p.acceptPunct("(")) {
    type.size = p.number();
    if (p.acceptPunct(",")) type.scale = p.number();
    p.expectPunct(")");
  }
  return type;
}

// The lock of a table a data definition statement creates or removes.
void lockForWriting(storage::TableLock& lock) {
  try {
    lock.acquire(storage::LockMode::Write);
  } catch (const storage::TableError& e) {
    throw EDBEngineError(e.what());
  }
}

class CreateTable : public DataDefinition {
 public:
  CreateTable(Parser& p, std::string statement) : statement_(std::move(statement)) {
    table_ = p.tableName();
    p.expectPunct("(");
    do {
      if (p.acceptWord("PRIMARY")) {
        if (!p.acceptWord("KEY")) p.fail("KEY expected after PRIMARY");
        p.expectPunct("(");
        do key_.push_back(p.columnName());
        while (p.acceptPunct(","));
        p.expectPunct(")");
        continue;
      }
      std::string name = p.columnName();
      ColumnType type = columnType(p, name);
      columns_.emplace_back(std::move(name), std::move(type));
    } while (p.acceptPunct(","));
    p.expectPunct(")");
    p.expectEnd();
    if (columns_.empty()) p.fail("A table needs at least one column");
    std::set<std::string> seen;
    for (const auto& column : columns_)
      if (!seen.insert(lower(column.first)).second) p.fail("Column " + column.first + " appears twice");
  }

  void run(Connection& connection) override {
    fs::path name(table_);
    if (name.has_parent_path()) fail("Table name must be a file of the tables folder, not a path: " + table_);
    if (table_.empty() || table_.front() == '.') fail("'" + table_ + "' is not a table name");
    if (!name.has_extension()) name += ".db";
    const std::string ext = lower(name.extension().string());
    if (ext != ".db" && ext != ".dbf") fail("Table name " + table_ + " must end in .db (Paradox) or .dbf (dBASE)");
    // Refuse to replace any table of that name, whatever its case; under the
    // table's lock, so that of two programs creating it the second sees it.
    storage::TableLock lock(connection.folder() / name);
    lockForWriting(lock);
    try {
      const fs::path existing = connection.resolveTable(name.string());
      fail("Table already exists: " + existing.filename().string());
    } catch (const EDBEngineError& e) {
      if (std::string(e.what()).starts_with("Table already exists")) throw;
    }
    const bool paradox = isParadoxFile(name);
    Parser p(statement_);
    std::vector<storage::Column> columns;
    for (const auto& [column, type] : columns_) columns.push_back(columnFor(column, type, paradox, p));
    int keyFields = 0;
    for (const std::string& k : key_) {
      if (keyFields >= static_cast<int>(columns.size()) || lower(columns[static_cast<size_t>(keyFields)].name) != lower(k)) {
        fail("The PRIMARY KEY of " + name.string() + " must be its leading columns, in order");
      }
      ++keyFields;
    }
    const fs::path file = connection.folder() / name;
    try {
      if (paradox) {
        paradox::createParadoxTable(file, columns, keyFields);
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

  std::string statement_;
  std::string table_;
  std::vector<std::pair<std::string, ColumnType>> columns_;
  std::vector<std::string> key_;
};

// The files that belong to a table: memo, indexes, validity and view files.
bool isFamilyFile(const fs::path& table, const fs::path& candidate) {
  if (lower(candidate.stem().string()) != lower(table.stem().string()) || candidate == table) return false;
  const std::string ext = lower(candidate.extension().string());
  if (!isParadoxFile(table)) return ext == ".dbt" || ext == ".fpt" || ext == ".mdx" || ext == ".ndx" || ext == ".cdx";
  static const std::regex secondaryIndex(R"(\.[xy][0-9a-g][0-9a-f])");
  return ext == ".px" || ext == ".mb" || ext == ".val" || ext == ".tv" || ext == ".fam" ||
         std::regex_match(ext, secondaryIndex);
}

class DropTable : public DataDefinition {
 public:
  explicit DropTable(Parser& p) {
    table_ = p.tableName();
    p.expectEnd();
  }

  void run(Connection& connection) override {
    const fs::path file = connection.resolveTable(table_);
    // No other program may be reading or writing the table as it goes.
    storage::TableLock lock(file);
    lockForWriting(lock);
    std::vector<fs::path> family;
    std::error_code ec;
    for (fs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
      if (isFamilyFile(file, it->path())) family.push_back(it->path());
    }
    connection.forgetTable(file);
    // The table itself goes first: once it is gone, no program opens a half
    // family.
    if (!fs::remove(file, ec) || ec) throw EDBEngineError("Cannot delete table " + file.string() + ": " + ec.message());
    for (const fs::path& f : family) {
      if (!fs::remove(f, ec) || ec) {
        throw EDBEngineError("Table " + file.filename().string() + " was dropped, but " + f.filename().string() +
                             " could not be deleted: " + ec.message());
      }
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
    const fs::path file = connection.resolveTable(table_);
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
  AlterTable(Parser& p, std::string statement) : statement_(std::move(statement)) {
    table_ = p.tableName();
    std::set<std::string> seen;
    do {
      const bool add = p.acceptWord("ADD");
      if (!add && !p.acceptWord("DROP")) p.fail("ADD or DROP expected");
      p.acceptWord("COLUMN");
      std::string name = p.columnName();
      if (!seen.insert(lower(name)).second) p.fail("Column " + name + " appears twice");
      if (add) {
        added_.emplace_back(name, columnType(p, name));
      } else {
        dropped_.push_back(std::move(name));
      }
    } while (p.acceptPunct(","));
    p.expectEnd();
  }

 private:
  void change(const fs::path& file, bool paradox, const storage::OpenOptions& options) override {
    Parser p(statement_);
    storage::TableAlteration alteration;
    alteration.dropped = dropped_;
    for (const auto& [name, type] : added_) {
      storage::Column column = columnFor(name, type, paradox, p);
      if (!paradox) column.name = upper(column.name);  // as CREATE TABLE stores them
      alteration.added.push_back(std::move(column));
    }
    if (paradox) {
      paradox::alterParadoxTable(file, alteration, options);
    } else {
      dbase::alterDbaseTable(file, alteration, options);
    }
  }

  std::string statement_;
  std::vector<std::pair<std::string, ColumnType>> added_;
  std::vector<std::string> dropped_;
};

// CREATE [UNIQUE] [ASC | DESC] INDEX name ON t (col [, col ...])
class CreateIndex : public ChangeTable {
 public:
  explicit CreateIndex(Parser& p) {
    index_.unique = p.acceptWord("UNIQUE");
    if (p.acceptWord("DESC")) {
      index_.descending = true;
    } else {
      p.acceptWord("ASC");
    }
    if (!p.acceptWord("INDEX")) p.fail("INDEX expected");
    index_.name = p.columnName();
    if (!p.acceptWord("ON")) p.fail("ON expected after the index name");
    table_ = p.tableName();
    p.expectPunct("(");
    std::set<std::string> seen;
    do {
      index_.columns.push_back(p.columnName());
      if (!seen.insert(lower(index_.columns.back())).second) p.fail("Column " + index_.columns.back() + " appears twice");
    } while (p.acceptPunct(","));
    p.expectPunct(")");
    p.expectEnd();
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
  explicit DropIndex(Parser& p) {
    std::vector<std::string> parts;
    const bool quotedTable = p.peek().kind == Kind::DoubleQuoted || p.peek().kind == Kind::SingleQuoted;
    do parts.push_back(p.columnName());
    while (p.acceptPunct("."));
    p.expectEnd();
    if (parts.size() < 2 || parts.size() > (quotedTable ? 2u : 3u)) p.fail("DROP INDEX needs table.index");
    index_ = parts.back();
    parts.pop_back();
    table_ = parts.size() == 2 ? parts[0] + "." + parts[1] : parts[0];
  }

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
  Parser p(statement);
  if (p.acceptWord("CREATE")) {
    if (p.acceptWord("TABLE")) return std::make_unique<CreateTable>(p, statement);
    if (isWord(p.peek(), "INDEX") || isWord(p.peek(), "UNIQUE") || isWord(p.peek(), "ASC") ||
        isWord(p.peek(), "DESC")) {
      return std::make_unique<CreateIndex>(p);
    }
    p.fail("Only CREATE TABLE and CREATE INDEX are known");
  }
  if (p.acceptWord("DROP")) {
    if (p.acceptWord("TABLE")) return std::make_unique<DropTable>(p);
    if (p.acceptWord("INDEX")) return std::make_unique<DropIndex>(p);
    p.fail("Only DROP TABLE and DROP INDEX are known");
  }
  if (p.acceptWord("ALTER")) {
    if (p.acceptWord("TABLE")) return std::make_unique<AlterTable>(p, statement);
    p.fail("Only ALTER TABLE is known");
  }
  return nullptr;
}

}  // namespace engine
