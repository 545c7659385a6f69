// Turns a statement in the classic local SQL dialect over table files into
// SQLite SQL over our virtual tables.
//
// A text compared with a date, time, timestamp or logical column is read as
// that kind by SQLite itself (column_types.h), not here.
//
// The translation works on tokens, so nothing inside quotes or comments is
// ever touched, and it never pastes a value into SQL: table names become
// double-quoted identifiers, literals keep their quoting.
//
//   customer.db, "customer.db", 'Customer.DB', customer  ->  "customer.db" AS customer
//   "text" outside a table or column position              ->  'text'
//     (a double-quoted word naming a field of the statement's tables is that field)
//   CAST(x AS CHAR(3))                                      ->  lsql_char(x, 3)
//   CAST(x AS DATE|TIME|TIMESTAMP|BOOLEAN)                  ->  lsql_date(x) ...
//   EXTRACT(YEAR FROM d)                                    ->  lsql_extract('YEAR', d)
//   SUBSTRING(s FROM n [FOR m])                             ->  substr(s, n[, m])
//   TRIM([LEADING|TRAILING|BOTH] [c] FROM s)                ->  trim/ltrim/rtrim(s[, c])
//   CURRENT_DATE, CURRENT_TIME, CURRENT_TIMESTAMP           ->  local time, not UTC
//   a / b, a % b                                            ->  a / lsql_divisor(b) (division_guard.h)
//   x > ALL (S), x = ANY (S), x < SOME (S)                  ->  x IN (S) or a CASE over S (quantified_comparison.h)
//   a computed column of the outer SELECT keeps the text the user wrote as its name.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "storage/table.h"

namespace engine {

struct Translation {
  std::string sql;                  // for sqlite3_prepare
  std::vector<std::string> tables;  // the file names referenced, as resolved
};

// What the translator learns about one table a statement names.
struct ResolvedTable {
  std::string name;                                                 // the name SQLite knows it by
  std::vector<std::pair<std::string, storage::ColumnKind>> columns;  // which words name fields
};

// Maps a table name as written ("estudiantes", "Grupos.DB") to the table of
// the folder; throws when there is none.
using TableResolver = std::function<ResolvedTable(const std::string& writtenName)>;

// The first parameter marker (":name" outside quotes, "::" excluded) of
// `statement`, without its colon, or "" when there is none.
std::string findParameter(const std::string& statement);

// Throws EDBEngineError for text that is not one statement (a second
// statement after ';', an unterminated quote).
Translation translate(const std::string& statement, const TableResolver& resolve);

}  // namespace engine
