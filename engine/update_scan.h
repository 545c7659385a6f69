// An UPDATE run as a scan of its table.
//
// SQLite runs every UPDATE of a virtual table with a WHERE that may match
// several rows in two passes: it copies each new row into a temporary table,
// then hands the copies to the table one by one. For an UPDATE of every row
// of a big table that copy costs more than the change itself. An UPDATE of
// one table that nothing else in the statement reads (no subquery over the
// same table, no FROM) runs instead as
//
//   SELECT rowid, (<new value>), ... FROM t WHERE ...
//
// through the same translation, each row's new values going to the table
// while the scan is on that row: a row's new values depend only on that row,
// so writing it before the scan reaches the next one changes nothing the
// scan reads, as long as the write does not move the row (query.cpp keeps
// key and indexed columns on SQLite's path).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/statement_shape.h"

namespace engine {

struct UpdateScan {
  std::string sql;                   // the SELECT
  std::string table;                 // the name SQLite knows the table by
  std::vector<std::string> columns;  // the column each value after the rowid sets, as written
};

// The scan form of a translated UPDATE (its shape after every pass), or
// nullopt for any other statement and for an UPDATE that needs SQLite's own
// two passes.
std::optional<UpdateScan> updateAsScan(const StatementShape& shape);

}  // namespace engine
