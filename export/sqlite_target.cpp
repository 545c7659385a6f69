// The SQLite output: one database file, a table per source table with its
// key as PRIMARY KEY and its indexes, rows bound in their own kinds (no
// text round trip for numbers), all in one transaction.
#include <sqlite3.h>

#include <stdexcept>

#include "export/staged_output.h"
#include "export/target.h"
#include "export/value_text.h"

namespace tableexport {

namespace {

using storage::Value;

class SqliteTarget : public Target {
 public:
  explicit SqliteTarget(const std::filesystem::path& file) : file_(file) {
    file_.closeStream();  // SQLite writes it through its own handle
    if (sqlite3_open_v2(storage::utf8FromPath(file_.temporary()).c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
      fail("cannot be opened");
    // The file is not in place until it is whole: no journal is needed,
    // and commit() syncs it once.
    exec("PRAGMA page_size=65536");  // fewer, larger pages: a bulk load writes them whole
    exec("PRAGMA journal_mode=OFF");
    exec("PRAGMA synchronous=OFF");
    exec("PRAGMA locking_mode=EXCLUSIVE");
    exec("PRAGMA cache_size=-16384");  // 16 MiB, whatever the tables' size
    exec("BEGIN");
  }
  ~SqliteTarget() override {
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
  }

  void beginTable(const TableShape& shape) override {
    shape_ = &shape;
    std::string create = "CREATE TABLE " + quotedName(shape.name) + " (";
    std::string insert = "INSERT INTO " + quotedName(shape.name) + " VALUES (";
    for (std::size_t i = 0; i < shape.columns.size(); ++i) {
      if (i) {
        create += ", ";
        insert += ", ";
      }
      create += quotedName(shape.columns[i].name) + " " + sqliteType(shape.columns[i], shape.family);
      insert += "?";
    }
    if (!shape.key.empty()) {
      create += ", PRIMARY KEY (";
      for (std::size_t i = 0; i < shape.key.size(); ++i)
        create += (i ? ", " : "") + quotedName(shape.columns[static_cast<std::size_t>(shape.key[i])].name);
      create += ")";
    }
    exec(create + ")");
    sqlite3_finalize(insert_);
    insert_ = nullptr;
    if (sqlite3_prepare_v2(db_, (insert + ")").c_str(), -1, &insert_, nullptr) != SQLITE_OK) fail("cannot take table " + shape.name);
  }

  void row(const std::vector<Value>& values) override {
    for (int i = 0; i < static_cast<int>(values.size()); ++i) {
      const Value& v = values[static_cast<std::size_t>(i)];
      if (v.isNull()) sqlite3_bind_null(insert_, i + 1);
      else if (v.isInteger()) sqlite3_bind_int64(insert_, i + 1, v.asInteger());
      else if (v.isReal()) sqlite3_bind_double(insert_, i + 1, v.asReal());
      else if (v.isText())
        sqlite3_bind_text64(insert_, i + 1, v.asText().data(), v.asText().size(), SQLITE_STATIC, SQLITE_UTF8);
      else
        sqlite3_bind_blob64(insert_, i + 1, v.asBlob().data(), v.asBlob().size(), SQLITE_STATIC);
    }
    if (sqlite3_step(insert_) != SQLITE_DONE) fail("cannot take a row of " + shape_->sourceFile);
    sqlite3_reset(insert_);
  }

  void endTable() override {
    for (const storage::DeclaredIndex& index : shape_->indexes) {
      std::string create = "CREATE INDEX " + quotedName(shape_->name + "_" + index.name) + " ON " +
                           quotedName(shape_->name) + " (";
      for (std::size_t i = 0; i < index.columns.size(); ++i)
        create += (i ? ", " : "") + quotedName(shape_->columns[static_cast<std::size_t>(index.columns[i])].name) +
                  (index.descending ? " DESC" : "");
      exec(create + ")");
    }
  }

  void finish() override {
    sqlite3_finalize(insert_);
    insert_ = nullptr;
    exec("COMMIT");
    if (sqlite3_close(db_) != SQLITE_OK) fail("cannot be closed");
    db_ = nullptr;
    file_.commit();
  }

 private:
  void exec(const std::string& sql) {
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) fail("failed at: " + sql);
  }
  [[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("Export file " + file_.final().string() + " " + what + ": " +
                             (db_ ? sqlite3_errmsg(db_) : "out of memory"));
  }

  StagedFile file_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  const TableShape* shape_ = nullptr;
};

}  // namespace

std::unique_ptr<Target> makeSqliteTarget(const std::filesystem::path& file) {
  return std::make_unique<SqliteTarget>(file);
}

}  // namespace tableexport
