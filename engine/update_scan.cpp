#include "engine/update_scan.h"

#include <sqlite3.h>

#include "engine/sql_tokens.h"
#include "engine/vtab.h"

namespace engine {

using namespace sql;

namespace {

// A name for the rowid that no field of the table takes over.
std::optional<std::string> rowidName(const ResolvedTable& table) {
  for (const char* name : {"rowid", "_rowid_", "oid"}) {
    bool taken = false;
    for (const auto& column : table.columns) taken = taken || lower(column.first) == name;
    if (!taken) return name;
  }
  return std::nullopt;
}

}  // namespace

std::optional<UpdateScan> updateAsScan(const StatementShape& shape) {
  if (shape.kind != StatementKind::Update || shape.scope.tables.size() != 1) return std::nullopt;
  const TableReference& target = shape.scope.tables.front();
  if (target.derived) return std::nullopt;
  for (const TableReference* t : shape.fileTables())
    if (t != &target && t->table.name == target.table.name) return std::nullopt;
  const std::optional<std::string> rowid = rowidName(target.table);
  if (!rowid) return std::nullopt;

  // UPDATE <table> SET a = <value>, ... [WHERE ...], read at the outer level.
  const Tokens& t = shape.tokens;
  const size_t update = nextSig(t, 0);
  if (update >= t.size() || !isWord(t[update], "UPDATE")) return std::nullopt;
  const size_t name = nextSig(t, update + 1);
  if (name >= t.size() || isWord(t[name], "OR")) return std::nullopt;  // UPDATE OR REPLACE ...
  // A statement that calls lsql_update_row itself keeps SQLite's path: in
  // the scan form its call would write rows the scan has not reached.
  for (const Token& token : t) {
    const bool quoted = token.kind == Kind::DoubleQuoted || token.kind == Kind::BackQuoted;
    if ((quoted || token.kind == Kind::Word) && lower(quoted ? unquote(token) : token.text) == "lsql_update_row")
      return std::nullopt;
  }
  size_t set = t.size(), where = t.size();
  std::vector<std::pair<size_t, size_t>> items;  // token span of each assignment
  int depth = 0;
  for (size_t i = name; i < t.size(); ++i) {
    if (isPunct(t[i], "(")) ++depth;
    if (isPunct(t[i], ")")) --depth;
    if (depth != 0 || (t[i].kind != Kind::Word && t[i].kind != Kind::Punct)) continue;
    for (const char* word : {"FROM", "RETURNING", "ORDER", "LIMIT"})
      if (isWord(t[i], word)) return std::nullopt;
    if (set == t.size()) {
      if (isWord(t[i], "SET")) set = i;
    } else if (where == t.size() && (isPunct(t[i], ",") || isWord(t[i], "WHERE"))) {
      items.emplace_back(items.empty() ? set + 1 : items.back().second + 1, i);
      if (isWord(t[i], "WHERE")) where = i;
    }
  }
  if (set == t.size()) return std::nullopt;
  if (where == t.size()) items.emplace_back(items.empty() ? set + 1 : items.back().second + 1, t.size());

  UpdateScan scan;
  scan.table = target.table.name;
  scan.sql = "SELECT lsql_update_row(" + *rowid;
  for (const auto& [begin, end] : items) {
    const size_t column = nextSig(t, begin);
    if (column >= end || (t[column].kind != Kind::Word && t[column].kind != Kind::DoubleQuoted)) return std::nullopt;
    const size_t equals = nextSig(t, column + 1);
    if (equals >= end || !isPunct(t[equals], "=") || nextSig(t, equals + 1) >= end) return std::nullopt;
    scan.columns.push_back(t[column].kind == Kind::DoubleQuoted ? unquote(t[column]) : t[column].text);
    scan.sql += ", (" + joinText(t, equals + 1, end) + ")";
  }
  scan.sql += ") FROM " + joinText(t, name, set) + joinText(t, where, t.size());
  return scan;
}

namespace {

void updateRow(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  auto& writer = *static_cast<ScanWriter*>(sqlite3_user_data(ctx));
  if (!writer.table || static_cast<size_t>(argc) != writer.targets.size() + 1)
    return sqlite3_result_error(ctx, "lsql_update_row is not available here", -1);
  try {
    for (size_t k = 0; k < writer.targets.size(); ++k) writer.row[writer.targets[k]] = fromSqlite(argv[k + 1]);
    writer.table->update(sqlite3_value_int64(argv[0]), writer.row, writer.unchanged);
    ++writer.updated;
  } catch (const std::exception& e) {
    sqlite3_result_error(ctx, e.what(), -1);
  }
}

void updatedRows(sqlite3_context* ctx) {
  sqlite3_result_int64(ctx, static_cast<ScanWriter*>(sqlite3_user_data(ctx))->updated);
}

}  // namespace

int addScanWriter(sqlite3* db, ScanWriter& writer) {
  return sqlite3_create_function_v2(db, "lsql_update_row", -1, SQLITE_UTF8, &writer, nullptr, updateRow, updatedRows,
                                    nullptr);
}

}  // namespace engine
