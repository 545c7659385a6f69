#include "engine/query.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>

#include "engine/column_types.h"
#include "engine/connection.h"
#include "engine/ddl.h"
#include "engine/sql_tokens.h"
#include "engine/session.h"
#include "engine/sql_translate.h"
#include "engine/sqlite_messages.h"
#include "engine/vtab.h"
#include "storage/ascii_case.h"
#include "storage/os_file.h"

struct TQuery::State {
  engine::ScanWriter writer;  // where the scan form writes; outlives the connection
  std::unique_ptr<engine::Connection> connection;
  sqlite3_stmt* statement = nullptr;
  // An UPDATE's scan form (update_scan.h), run in its place when the table allows.
  sqlite3_stmt* scan = nullptr;
  engine::UpdateScan scanForm;
  std::string preparedText;
  std::string parameter;  // a marker the statement holds; it has no value
  bool parameterOnly = false;  // prepared as far as a statement with a marker goes
  std::unique_ptr<engine::DataDefinition> ddl;  // a prepared CREATE/DROP/ALTER, run by our code
  bool active = false;
  bool eof = true;
  std::int64_t rowsAffected = -1;
  std::vector<std::unique_ptr<TField>> fields;
  engine::Connection::StatementTables tables;  // of the prepared statement
  bool locked = false;                          // the statement holds their locks
  bool inScript = false;                        // between BeginScript and its end
  std::unique_ptr<storage::ScriptTransaction> script;  // made at the script's first table

  void unlock() {
    if (locked) connection->unlockStatement(tables);
    locked = false;
  }
  ~State() {
    unlock();
    if (script && connection) {
      script.reset();  // rolls back: a script never ended is not done
      connection->endScript();
    }
    sqlite3_finalize(statement);
    sqlite3_finalize(scan);
  }
};

namespace {

// The statement as a message shows it: without its line break.
std::string excerpt(const std::string& text) {
  std::string s = text;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return engine::sql::excerpt(s);
}

}  // namespace

// ---- TQueryText -----------------------------------------------------------

void TQueryText::Clear() {
  lines_.clear();
  owner_.TextChanged();
}

void TQueryText::Add(const std::string& line) {
  lines_.push_back(line);
  owner_.TextChanged();
}

std::string TQueryText::Text() const {
  std::string text;
  for (const std::string& line : lines_) text += line + "\r\n";
  return text;
}

// ---- TField ---------------------------------------------------------------

// In the user's regional forms (Session.TextForms()): the listing is pasted
// into a spreadsheet in the user's language.
std::string TField::AsString() const {
  sqlite3_stmt* stmt = owner_.state_->statement;
  if (!owner_.state_->active || owner_.state_->eof) {
    throw EDatabaseError("No current record for field '" + name_ + "'");
  }
  const engine::TextForms& forms = Session.TextForms();
  const auto kind = kind_;
  switch (sqlite3_column_type(stmt, index_)) {
    case SQLITE_NULL: return {};
    case SQLITE_INTEGER: {
      const sqlite3_int64 v = sqlite3_column_int64(stmt, index_);
      if (kind == storage::ColumnKind::Logical && (v == 0 || v == 1)) return v ? "True" : "False";
      return std::to_string(v);
    }
    case SQLITE_FLOAT: return engine::formatNumber(sqlite3_column_double(stmt, index_), forms.decimalSeparator);
    case SQLITE_TEXT: {
      const std::string text(reinterpret_cast<const char*>(sqlite3_column_text(stmt, index_)),
                             static_cast<size_t>(sqlite3_column_bytes(stmt, index_)));
      if (kind == storage::ColumnKind::Date) return engine::formatDate(text, forms.dateFormat);
      if (kind == storage::ColumnKind::Time) return engine::formatTime(text, forms.timeFormat);
      if (kind == storage::ColumnKind::Timestamp) return engine::formatTimestamp(text, forms);
      return text;
    }
    default: return "(BLOB)";
  }
}

bool TField::IsNull() const {
  return !owner_.state_->active || owner_.state_->eof ||
         sqlite3_column_type(owner_.state_->statement, index_) == SQLITE_NULL;
}

// ---- TQuery ---------------------------------------------------------------

TQuery::TQuery() : SQL(*this), state_(std::make_unique<State>()) {}
TQuery::~TQuery() = default;

void TQuery::Unprepare() {
  Close();
  sqlite3_finalize(state_->statement);
  state_->statement = nullptr;
  sqlite3_finalize(state_->scan);
  state_->scan = nullptr;
  state_->preparedText.clear();
  state_->parameterOnly = false;
  state_->ddl.reset();
}

void TQuery::TextChanged() { Unprepare(); }

void TQuery::SetDatabaseName(const std::string& directory) {
  if (directory == databaseName_) return;
  if (state_->script) throw EDBEngineError("The tables folder cannot change while a script runs as one step");
  Unprepare();
  state_->connection.reset();
  databaseName_ = directory;
}

bool TQuery::Prepared() const { return state_->statement != nullptr || state_->parameterOnly || state_->ddl; }
bool TQuery::Active() const { return state_->active; }
std::int64_t TQuery::RowsAffected() const { return state_->rowsAffected; }

void TQuery::Prepare() {
  const std::string text = SQL.Text();
  if (Prepared() && state_->preparedText == text) return;
  Unprepare();

  const storage::OpenOptions options{Session.Passwords(), Session.DefaultCodePage(), Session.ParadoxBlockSize()};
  if (!state_->connection || state_->connection->options().passwords != options.passwords ||
      state_->connection->options().defaultCodePage != options.defaultCodePage ||
      state_->connection->options().paradoxBlockSize != options.paradoxBlockSize) {
    if (state_->script) throw EDBEngineError("The session's settings cannot change while a script runs as one step");
    state_->connection = std::make_unique<engine::Connection>(storage::pathFromUtf8(databaseName_), options);
    if (engine::addScanWriter(state_->connection->db(), state_->writer) != SQLITE_OK)
      throw EDBEngineError(std::string("The update function cannot be registered: ") +
                           sqlite3_errmsg(state_->connection->db()));
  }
  engine::Connection& connection = *state_->connection;

  std::string statement = text;
  while (!statement.empty() && (statement.back() == '\n' || statement.back() == '\r')) statement.pop_back();
  if (statement.find_first_not_of(" \t\r\n") == std::string::npos) {
    throw EDBEngineError("no statement to run: the line is blank");
  }
  state_->parameter = engine::findParameter(statement);
  state_->ddl = engine::DataDefinition::parse(statement);
  if (state_->ddl) {
    state_->preparedText = text;
    state_->rowsAffected = -1;
    return;
  }
  refuseUnknownStatement(statement);
  connection.beginStatement();
  const engine::Translation translation =
      engine::translate(statement, [&](const std::string& name) { return connection.useTable(name); });

  sqlite3_stmt* prepared = nullptr;
  if (sqlite3_prepare_v2(connection.db(), translation.sql.c_str(), -1, &prepared, nullptr) != SQLITE_OK) {
    // A parameter marker where a value should stand (an unquoted 10:30) is
    // reported as the missing value when the statement runs.
    if (state_->parameter.empty()) {
      throw EDBEngineError(engine::userMessage(sqlite3_errmsg(connection.db()), sqlite3_error_offset(connection.db()),
                                               statement, translation.tokens) +
                           " in statement: " + excerpt(statement));
    }
    state_->parameterOnly = true;
  } else if (!prepared) {
    // Only comments or a lone ';': SQLite gives no statement to run.
    const engine::sql::Tokens tokens = engine::sql::tokenize(statement);
    const bool comment = std::any_of(tokens.begin(), tokens.end(),
                                     [](const auto& t) { return t.kind == engine::sql::Kind::Comment; });
    throw EDBEngineError(std::string("no statement to run, only ") + (comment ? "a comment" : "';'") +
                         " in statement: " + excerpt(statement));
  }
  state_->statement = prepared;
  state_->preparedText = text;
  state_->rowsAffected = -1;
  state_->tables = connection.statementTables();
  // The UPDATE itself is prepared all the same: it names the tables the
  // statement writes and reports what is wrong with it.
  if (prepared && translation.scan &&
      sqlite3_prepare_v2(connection.db(), translation.scan->sql.c_str(), -1, &state_->scan, nullptr) == SQLITE_OK) {
    state_->scanForm = *translation.scan;
  } else {
    sqlite3_finalize(state_->scan);
    state_->scan = nullptr;
  }
}

namespace {

void checkParameter(const std::string& parameter) {
  if (!parameter.empty()) throw EDatabaseError("No value for parameter '" + parameter + "'");
}

}  // namespace

// Only queries and changes of rows reach SQLite; the dialect has nothing else
// (no PRAGMA, ATTACH, transactions or views).
void TQuery::refuseUnknownStatement(const std::string& statement) {
  const engine::sql::Tokens tokens = engine::sql::tokenize(statement);
  const size_t first = engine::sql::nextSig(tokens, 0);
  if (first == tokens.size() || engine::sql::isPunct(tokens[first], "(")) return;
  static const std::set<std::string> sqliteOnly = {"PRAGMA", "ATTACH", "DETACH",  "BEGIN",   "COMMIT",
                                                   "END",    "ROLLBACK", "SAVEPOINT", "RELEASE", "VACUUM",
                                                   "ANALYZE", "REINDEX", "EXPLAIN", "WITH",    "REPLACE", "VALUES"};
  if (!sqliteOnly.count(engine::sql::upper(tokens[first].text))) return;  // SQLite judges the rest
  throw EDBEngineError("Capability not supported: " + tokens[first].text + " statements (in statement: " +
                       engine::sql::excerpt(statement) + ")");
}

// Steps once; turns an engine failure into EDBEngineError naming the
// statement. A comparison that could not read its text fails the step too.
static int step(engine::Connection& connection, sqlite3_stmt* stmt, const std::string& text) {
  const int rc = sqlite3_step(stmt);
  const std::string failure = connection.takeComparisonFailure();
  if ((rc != SQLITE_ROW && rc != SQLITE_DONE) || !failure.empty()) {
    std::string message = failure.empty() ? sqlite3_errmsg(sqlite3_db_handle(stmt)) : failure;
    sqlite3_reset(stmt);
    throw EDBEngineError(message + " in statement: " + excerpt(text));
  }
  return rc;
}

// A statement locks its tables from before it reads the first row until its
// changes are committed (ExecSQL) or its last row is read (Open), so no other
// process sees it half applied or changes a row it read before writing it.
void TQuery::LockTables() {
  if (state_->inScript) {
    if (!state_->script) state_->script = std::make_unique<storage::ScriptTransaction>(storage::pathFromUtf8(databaseName_));
    state_->connection->beginScript(state_->script.get());
  }
  for (int attempt = 0;; ++attempt) {
    if (state_->connection->lockStatement(state_->tables)) {
      state_->locked = true;
      return;
    }
    // A table's columns changed since the statement was translated.
    if (attempt == 2) throw EDBEngineError("The columns of a table keep changing in statement: " + excerpt(SQL.Text()));
    Unprepare();
    Prepare();
  }
}

void TQuery::ExecSQL() {
  Prepare();
  checkParameter(state_->parameter);
  Close();
  if (state_->ddl) {
    if (state_->inScript) throw EDBEngineError(DataDefinitionInScriptMessage(SQL.Text()));
    state_->ddl->run(*state_->connection);
    state_->rowsAffected = 0;
    return;
  }
  LockTables();
  struct Unlock {
    State& state;
    ~Unlock() { state.unlock(); }
  } unlock{*state_};
  if (state_->scan && RunAsScan()) return;
  sqlite3_stmt* stmt = state_->statement;
  while (step(*state_->connection, stmt, state_->preparedText) == SQLITE_ROW) {
  }
  state_->rowsAffected = sqlite3_stmt_readonly(stmt) ? 0 : sqlite3_changes64(sqlite3_db_handle(stmt));
  sqlite3_reset(stmt);
}

// Runs a prepared UPDATE as its scan form (update_scan.h), with the same
// outcome as SQLite's run of it: the table's transaction begins before the
// first row is read, a failure at any row rolls the whole statement back,
// and every error names the statement. False, having done nothing, when the
// update could move rows under the scan: it changes a key or indexed column.
bool TQuery::RunAsScan() {
  engine::Connection& connection = *state_->connection;
  const engine::TableSlot* slot = connection.slot(state_->scanForm.table);
  if (!slot || !slot->table) return false;
  storage::Table& table = *slot->table;
  const std::vector<storage::Column>& columns = table.columns();
  std::vector<bool> unchanged(columns.size(), true);
  std::vector<size_t> targets;  // the column of each value after the rowid
  for (const std::string& name : state_->scanForm.columns) {
    size_t c = 0;
    while (c < columns.size() && storage::asciiLower(columns[c].name) != storage::asciiLower(name)) ++c;
    if (c == columns.size() || !unchanged[c] || static_cast<int>(c) < table.keyColumnCount()) return false;
    unchanged[c] = false;
    targets.push_back(c);
  }
  for (const storage::SecondaryIndexInfo& index : table.secondaryIndexes())
    for (int c : index.columns)
      if (!unchanged[static_cast<size_t>(c)]) return false;

  const std::string& text = state_->preparedText;
  auto named = [&](const std::exception& e) { return EDBEngineError(std::string(e.what()) + " in statement: " + excerpt(text)); };
  try {
    table.beginUpdateScan(unchanged);
  } catch (const std::exception& e) {
    throw named(e);
  }
  // The scan yields one row, the count, once every row is written; a row
  // the table refuses fails the step with the table's message.
  engine::ScanWriter& writer = state_->writer;
  writer.targets = std::move(targets);
  writer.unchanged = std::move(unchanged);
  writer.row.assign(columns.size(), storage::Value::null());
  writer.updated = 0;
  writer.table = &table;
  struct Detach {
    engine::ScanWriter& writer;
    ~Detach() { writer.table = nullptr; }
  } detach{writer};
  sqlite3_stmt* scan = state_->scan;
  try {
    while (step(connection, scan, text) == SQLITE_ROW) {
    }
    sqlite3_reset(scan);
    try {
      table.commit();
    } catch (const std::exception& e) {
      throw named(e);
    }
  } catch (...) {
    sqlite3_reset(scan);
    table.rollback();
    throw;
  }
  state_->rowsAffected = writer.updated;
  return true;
}

bool TQuery::InScript() const { return state_->inScript; }

bool TQuery::IsDataDefinition(const std::string& statement) {
  const engine::sql::Tokens tokens = engine::sql::tokenize(statement);
  const size_t first = engine::sql::nextSig(tokens, 0);
  if (first == tokens.size()) return false;
  const std::string word = engine::sql::upper(tokens[first].text);
  return word == "CREATE" || word == "ALTER" || word == "DROP";
}

std::string TQuery::DataDefinitionInScriptMessage(const std::string& statement) {
  return "A data definition statement cannot run in a script that runs as one step (it makes, renames or removes "
         "table files, which the script does not put back): " + excerpt(statement);
}

void TQuery::BeginScript() {
  if (state_->inScript) throw EDBEngineError("A script is already running as one step");
  state_->inScript = true;
}

void TQuery::CommitScript() {
  if (!state_->inScript) return;
  Close();
  if (state_->script) {
    try {
      state_->script->commit();
    } catch (const std::exception& e) {
      RollbackScript();
      throw EDBEngineError(std::string("The script's changes were not kept: ") + e.what());
    }
    state_->script.reset();
  }
  if (state_->connection) state_->connection->endScript();
  state_->inScript = false;
}

void TQuery::RollbackScript() {
  if (!state_->inScript) return;
  state_->inScript = false;
  Unprepare();
  std::string failure;
  if (state_->script) {
    try {
      state_->script->rollback();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    state_->script.reset();
  }
  // Every table is opened afresh: the files under the open ones changed.
  state_->connection.reset();
  if (!failure.empty())
    throw EDBEngineError("The script's tables could not all be put back (" + failure +
                         "); they are put back when one of them is next opened");
}

void TQuery::Open() {
  Prepare();
  checkParameter(state_->parameter);
  Close();
  if (state_->ddl || sqlite3_column_count(state_->statement) == 0) {
    // The statement yields no rows, but it runs all the same.
    ExecSQL();
    throw EDatabaseError("Error creating cursor handle");
  }
  LockTables();
  sqlite3_stmt* stmt = state_->statement;  // prepared again when a table's columns changed
  const int columns = sqlite3_column_count(stmt);
  int rc;
  try {
    rc = step(*state_->connection, stmt, state_->preparedText);
  } catch (...) {
    state_->unlock();
    throw;
  }
  state_->rowsAffected = 0;
  state_->active = true;
  state_->eof = rc == SQLITE_DONE;
  if (state_->eof) state_->unlock();
  // A name that repeats an earlier one gets the first free "_1", "_2", ...
  std::vector<std::string> taken;
  auto isTaken = [&](const std::string& n) {
    for (const std::string& t : taken)
      if (storage::asciiLower(t) == storage::asciiLower(n)) return true;
    return false;
  };
  for (int i = 0; i < columns; ++i) {
    const char* raw = sqlite3_column_name(stmt, i);
    std::string name = raw ? raw : "";
    if (isTaken(name)) {
      for (int k = 1;; ++k) {
        if (!isTaken(name + "_" + std::to_string(k))) {
          name += "_" + std::to_string(k);
          break;
        }
      }
    }
    taken.push_back(name);
    state_->fields.push_back(std::unique_ptr<TField>(new TField(*this, i, name, engine::kindOfDeclaredType(sqlite3_column_decltype(stmt, i)))));
  }
}

void TQuery::Close() {
  if (state_->statement) sqlite3_reset(state_->statement);
  state_->unlock();
  state_->active = false;
  state_->eof = true;
  state_->fields.clear();
}

int TQuery::FieldCount() const { return static_cast<int>(state_->fields.size()); }

TField& TQuery::Fields(int index) {
  if (index < 0 || index >= FieldCount()) throw EDatabaseError("Field index out of range: " + std::to_string(index));
  return *state_->fields[static_cast<size_t>(index)];
}

TField& TQuery::FieldByName(const std::string& name) {
  for (auto& field : state_->fields)
    if (storage::asciiLower(field->FieldName()) == storage::asciiLower(name)) return *field;
  throw EDatabaseError("Field '" + name + "' not found");
}

bool TQuery::Eof() const { return !state_->active || state_->eof; }

void TQuery::Next() {
  if (Eof()) return;
  try {
    state_->eof = step(*state_->connection, state_->statement, state_->preparedText) == SQLITE_DONE;
  } catch (...) {
    state_->unlock();
    throw;
  }
  if (state_->eof) state_->unlock();
}
