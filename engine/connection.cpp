#include "engine/connection.h"

#include <sqlite3.h>

#include <algorithm>

#include "engine/column_types.h"
#include "engine/errors.h"
#include "engine/sql_functions.h"
#include "engine/sql_tokens.h"
#include "engine/text_order.h"
#include "engine/vtab.h"
#include "storage/column_names.h"
#include "storage/errors.h"

namespace engine {

namespace {

using storage::quotedIdentifier;

void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string message = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    throw EDBEngineError(message);
  }
}

TableOpener& tableOpener() {
  static TableOpener opener;
  return opener;
}

}  // namespace

void setTableOpener(TableOpener opener) { tableOpener() = std::move(opener); }

// A user's statement may read and write our tables and call functions;
// everything else (ATTACH, PRAGMA, CREATE of SQLite's own objects ...) is
// refused, so no statement can reach past the tables folder. The tables it
// writes are noted for its locks.
int Connection::authorize(void* self, int action, const char* table, const char*, const char*, const char*) {
  auto& connection = *static_cast<Connection*>(self);
  if (connection.internal_) return SQLITE_OK;
  switch (action) {
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
      if (table) connection.statementTables_[table] = true;
      return SQLITE_OK;
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_FUNCTION:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    default:
      return SQLITE_DENY;
  }
}

Connection::Connection(std::filesystem::path folder, storage::OpenOptions options, TableOpener opener)
    : options_(options), catalog_(std::move(folder), std::move(options), opener ? std::move(opener) : tableOpener()) {
  // SQLite counts the memory it allocates under a process-wide mutex: a lock,
  // an unlock and the counting for every text value a scan hands it, a
  // quarter of a LIKE scan. Nothing here reads the counts. It can only be
  // turned off before SQLite starts; later, the call fails and changes
  // nothing.
  static const int memoryCounts [[maybe_unused]] = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  // A connection is used by one thread only: without SQLite's own mutexes a
  // statement over a million rows saves a lock and unlock per value read.
  if (sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw EDBEngineError("Cannot start the SQL engine: " + message);
  }
  // A double-quoted word is a name, never a silent string: the translator has
  // already turned the dialect's quoted strings into single-quoted ones.
  sqlite3_db_config(db_, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
  // What SQLite is given is a statement within the bounds of sql_tokens.h,
  // translated: room for what translation adds, and no more.
  sqlite3_limit(db_, SQLITE_LIMIT_SQL_LENGTH, static_cast<int>(16 * sql::kMaxStatementBytes));
  sqlite3_db_config(db_, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
  if (registerTableModule(db_, &slots_, &comparisonFailure_) != SQLITE_OK || registerSqlFunctions(db_) != SQLITE_OK ||
      registerKindCollations(db_, &comparisonFailure_) != SQLITE_OK || registerTextOrders(db_) != SQLITE_OK) {
    std::string message = sqlite3_errmsg(db_);
    sqlite3_close(db_);
    throw EDBEngineError("Cannot start the SQL engine: " + message);
  }
  sqlite3_set_authorizer(db_, authorize, this);
  // String comparison in the old engine was case-sensitive, LIKE included.
  execInternal("PRAGMA case_sensitive_like = ON");
  // Sorts (ORDER BY, GROUP BY, DISTINCT, index builds of SQLite's own) keep
  // up to this much in memory and spill the rest to unnamed scratch files:
  // a statement takes the same memory over a table of any size.
  execInternal("PRAGMA temp_store = FILE");
  execInternal("PRAGMA cache_size = -" + std::to_string(kSortMemoryKiB));
  spillSortsToFolder();
}

// SQLite keeps one scratch folder for the whole process; it is set to the
// tables folder of the connection made last (when it can write there, else
// the system's stays), which has room for what its tables hold, where /tmp
// may be small or in memory. Only before the connection declares its
// tables: the setting drops the connection's temporary schema.
void Connection::spillSortsToFolder() {
  static std::string current;
  const std::string folder = catalog_.folder().string();
  if (folder == current) return;
  std::string quoted;
  for (char c : folder) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  internal_ = true;
  const int rc = sqlite3_exec(db_, ("PRAGMA temp_store_directory = '" + quoted + "'").c_str(), nullptr, nullptr, nullptr);
  internal_ = false;
  if (rc == SQLITE_OK) current = folder;
}

void Connection::execInternal(const std::string& sql) {
  internal_ = true;
  try {
    exec(db_, sql);
  } catch (...) {
    internal_ = false;
    throw;
  }
  internal_ = false;
}

void Connection::forgetTable(const std::filesystem::path& file) {
  const std::string name = catalog_.forget(file);
  if (!name.empty() && declared_.erase(name)) execInternal("DROP TABLE temp." + quotedIdentifier(name));
}

Connection::~Connection() { sqlite3_close_v2(db_); }

std::filesystem::path Connection::findTable(const std::string& writtenName) {
  try {
    return catalog_.resolve(writtenName);
  } catch (const EDBEngineError&) {
    catalog_.removeRemainsOf(writtenName);
    throw;
  }
}

ResolvedTable Connection::useTable(const std::string& writtenName) {
  const std::filesystem::path file = findTable(writtenName);
  TableSlot* opened = nullptr;
  try {
    opened = &catalog_.open(file);
  } catch (const storage::TableError& e) {
    throw EDBEngineError(e.what());  // the engine's error class, with the table's message
  }
  TableSlot& slot = *opened;
  declare(slot);
  statementTables_.emplace(slot.vtabName, false);
  ResolvedTable resolved{slot.vtabName, {}};
  for (const storage::Column& c : slot.table->columns()) resolved.columns.emplace_back(c.name, c.kind);
  return resolved;
}

void Connection::declare(TableSlot& slot) {
  const bool known = declared_.count(slot.vtabName) > 0;
  if (known && !slot.columnsChanged) return;
  if (known) {
    execInternal("DROP TABLE temp." + quotedIdentifier(slot.vtabName));
    declared_.erase(slot.vtabName);
  }
  auto it = std::find(slots_.begin(), slots_.end(), &slot);
  const size_t index = it == slots_.end() ? (slots_.push_back(&slot), slots_.size() - 1)
                                          : static_cast<size_t>(it - slots_.begin());
  execInternal("CREATE VIRTUAL TABLE temp." + quotedIdentifier(slot.vtabName) + " USING tessaline(" +
               std::to_string(index) + ")");
  declared_.insert(slot.vtabName);
  slot.columnsChanged = false;
}

bool Connection::lockStatement(const StatementTables& tables) {
  try {
    for (const auto& [name, write] : tables) {
      TableSlot* slot = catalog_.slot(name);
      if (!slot || !slot->lock) continue;  // not a table of ours (SQLite's own)
      // A table the script changed keeps its write lock: never downgraded.
      catalog_.lockForStatement(*slot, write || slot->heldForScript);
      if (write && script_ && !slot->heldForScript) {
        std::vector<std::string> others;
        if (slot->table)
          for (const std::filesystem::path& file : slot->table->indexFilesOfOtherNames())
            others.push_back(file.filename().string());
        script_->enlist(slot->path, others);
        slot->heldForScript = true;
      }
      if (slot->columnsChanged) {
        declare(*slot);
        unlockStatement(tables);
        return false;
      }
    }
  } catch (const storage::TableError& e) {
    unlockStatement(tables);
    throw EDBEngineError(e.what());
  } catch (...) {
    unlockStatement(tables);
    throw;
  }
  return true;
}

void Connection::unlockStatement(const StatementTables& tables) {
  for (const auto& [name, write] : tables) {
    TableSlot* slot = catalog_.slot(name);
    if (!slot) continue;
    slot->statementLookups.reset();
    if (slot->lock && !slot->heldForScript) slot->lock->release();
  }
}

void Connection::endScript() {
  script_ = nullptr;
  for (TableSlot* slot : catalog_.allSlots()) {
    if (!slot->heldForScript) continue;
    slot->heldForScript = false;
    if (slot->lock) slot->lock->release();
  }
}

}  // namespace engine
