// An UPDATE run as a scan of its table.
//
// SQLite runs every UPDATE of a virtual table with a WHERE that may match
// several rows in two passes: it copies each new row into a temporary table,
// then hands the copies to the table one by one. For an UPDATE of every row
// of a big table that copy costs more than the change itself. An UPDATE of
// one table that nothing else in the statement reads (no subquery over the
// same table, no FROM) runs instead as
//
//   SELECT lsql_update_row(rowid, (<new value>), ...) FROM t WHERE ...
//
// through the same translation. The aggregate function writes each row
// while the scan is on it, without the row leaving SQLite's loop. A row's
// new values depend only on that row, so writing it before the scan
// reaches the next one changes nothing the scan reads, as long as the write
// does not move the row (query.cpp keeps key and indexed columns on
// SQLite's path).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/statement_shape.h"
#include "storage/table.h"

struct sqlite3;

namespace engine {

struct UpdateScan {
  std::string sql;                   // the SELECT of lsql_update_row(rowid, <new value>, ...)
  std::string table;                 // the name SQLite knows the table by
  std::vector<std::string> columns;  // the column each value after the rowid sets, as written
};

// The scan form of a translated UPDATE (its shape after every pass), or
// nullopt for any other statement and for an UPDATE that needs SQLite's own
// two passes.
std::optional<UpdateScan> updateAsScan(const StatementShape& shape);

// Where lsql_update_row writes while a scan form runs: `row` holds the
// table's columns, the k-th value after the rowid going to `targets[k]`.
// Outside a run `table` is null and the function fails, so a script that
// calls it gets an error, not a write.
struct ScanWriter {
  storage::Table* table = nullptr;
  std::vector<size_t> targets;
  std::vector<bool> unchanged;  // as Table::update takes it
  std::vector<storage::Value> row;
  std::int64_t updated = 0;
};

// Registers lsql_update_row on `db`, writing through `writer`, which must
// outlive the connection's statements. A row the table refuses fails the
// statement with the table's message.
int addScanWriter(sqlite3* db, ScanWriter& writer);

}  // namespace engine
