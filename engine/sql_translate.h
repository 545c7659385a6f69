// Turns a statement in the classic local SQL dialect over table files into
// SQLite SQL over our virtual tables.
//
// A text compared with a date, time, timestamp or logical column is read as
// that kind by SQLite itself (column_types.h), not here.
//
// The statement is read once into its shape (statement_reader.h) and
// rewritten by the passes of translation_passes.h, on tokens: nothing inside
// quotes or comments is ever touched, and no value is ever pasted into SQL.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/statement_shape.h"
#include "engine/update_scan.h"

namespace engine {

struct Translation {
  std::string sql;                  // for sqlite3_prepare
  sql::Tokens tokens;               // the tokens of `sql`, each with where the user wrote it
  std::vector<std::string> tables;  // the file names referenced, as resolved
  std::optional<UpdateScan> scan;   // an UPDATE that can run as a scan of its table
};

// The first parameter marker (":name" outside quotes, "::" excluded) of
// `statement`, without its colon, or "" when there is none.
std::string findParameter(const std::string& statement);

// Throws EDBEngineError for text that is not one statement (a second
// statement after ';', an unterminated quote).
Translation translate(const std::string& statement, const TableResolver& resolve);

}  // namespace engine
