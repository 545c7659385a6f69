// An SQLite connection over the tables of one folder: every table file a
// statement names is declared as a virtual table of our module, and the
// functions the classic dialect needs are registered.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/catalog.h"
#include "engine/sql_translate.h"
#include "storage/script_transaction.h"
#include "storage/table.h"

struct sqlite3;

namespace engine {

class Connection {
 public:
  Connection(std::filesystem::path folder, storage::OpenOptions options, TableOpener opener = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* db() const { return db_; }
  const std::filesystem::path& folder() const { return catalog_.folder(); }
  const storage::OpenOptions& options() const { return options_; }

  // Resolves a table name as a statement writes it, opens the table and
  // makes sure SQLite knows it.
  ResolvedTable useTable(const std::string& writtenName);

  // The file of a table name as a statement writes it; throws when none.
  std::filesystem::path resolveTable(const std::string& writtenName) const { return catalog_.resolve(writtenName); }
  // Where a table of that name goes, made or not (Catalog::place).
  std::filesystem::path placeTable(const std::string& writtenName) const { return catalog_.place(writtenName); }

  // The same for a statement that uses the table: when there is none, what
  // a cut-short CREATE or DROP TABLE of that name left goes first
  // (Catalog::removeRemainsOf), so the table is found whole or not at all.
  std::filesystem::path findTable(const std::string& writtenName);

  // The open table SQLite knows by `vtabName`; null when none.
  TableSlot* slot(const std::string& vtabName) const { return catalog_.slot(vtabName); }

  // Closes a table whose files are about to go, and drops its virtual table.
  void forgetTable(const std::filesystem::path& file);

  // Runs SQL of our own (declarations, pragmas), which the statement
  // authorizer would refuse to a user's statement.
  void execInternal(const std::string& sql);

  // The text a comparison of the running statement could not read as its
  // column's kind (column_types.h), taken; "" when none.
  std::string takeComparisonFailure() { return std::exchange(comparisonFailure_, {}); }
  // The tables a statement uses, by the name SQLite knows them, and whether
  // it changes them. Sorted by name: every process locks in this order.
  using StatementTables = std::map<std::string, bool>;
  // Collects the tables of the statement about to be translated and
  // prepared: the ones useTable() opens and the ones SQLite's authorizer
  // sees it write.
  void beginStatement() { statementTables_.clear(); }
  const StatementTables& statementTables() const { return statementTables_; }

  // Locks `tables` for a statement (storage/table_lock.h): Write for the
  // ones it changes, Shared for the ones it only reads; each is opened
  // afresh under its lock. False, with nothing locked, when a table's
  // columns changed since the statement was prepared: prepare it again.
  // Throws EDBEngineError "table <file> is in use by another program"
  // after the bounded wait.
  bool lockStatement(const StatementTables& tables);
  void unlockStatement(const StatementTables& tables);

  // From here every table a statement changes is first enlisted in
  // `script` (its before-image kept) and keeps its write lock, whatever the
  // statements that follow do with it, until endScript(). Null: statements
  // on their own again. The connection does not own the transaction.
  void beginScript(storage::ScriptTransaction* script) { script_ = script; }
  // Releases the locks the script kept, once it committed or rolled back.
  void endScript();

 private:
  static int authorize(void* self, int action, const char* table, const char*, const char*, const char*);
  // Memory a sort keeps before it spills to scratch files.
  static constexpr int kSortMemoryKiB = 8192;
  // Points SQLite's scratch files (sorts that spill) at the tables folder.
  void spillSortsToFolder();
  void declare(TableSlot& slot);

  storage::OpenOptions options_;
  Catalog catalog_;
  sqlite3* db_ = nullptr;
  std::vector<TableSlot*> slots_;     // indexes given to the module
  std::set<std::string> declared_;
  bool internal_ = false;  // our own SQL is running: the authorizer lets it through
  std::string comparisonFailure_;
  StatementTables statementTables_;
  storage::ScriptTransaction* script_ = nullptr;
};

// Replaces how every connection made afterwards opens table files (null
// restores the file formats). Lets tests run statements over tables in memory.
void setTableOpener(TableOpener opener);

}  // namespace engine
