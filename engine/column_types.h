// How the kind of a table column reaches SQLite, so that SQLite itself reads
// a text compared with a date, time, timestamp or logical column as a value of
// that kind, however the statement spells the column (bare, quoted,
// qualified, aliased, on either side, in BETWEEN, IN or a subquery).
//
// Those four kinds are declared with text affinity and a collation of their
// own, e.g. `"fnac" DATE TEXT COLLATE as_date`:
//   - text affinity makes SQLite turn the other side of a comparison into
//     text (a logical's 1 becomes '1', TRUE too), so both sides always reach
//     the collation;
//   - the collation reads both sides as the kind ('1/23/1998' and
//     '1998-01-23' are the same date; 'True', 'T' and 1 the same logical)
//     and compares what it read.
// Text and memo columns take the collation of their table's text order
// (text_order.h); other kinds keep SQLite's own affinity and BINARY.
#pragma once

#include <optional>
#include <string>

#include "storage/table.h"

struct sqlite3;

namespace engine {

// The declaration of a column of `kind` after its name: "DATE TEXT COLLATE as_date";
// text and memo columns are compared under `textCollation`.
std::string columnDeclaration(storage::ColumnKind kind, const std::string& textCollation = "BINARY");

// The kind whose declared type SQLite reports for a result column
// (sqlite3_column_decltype), or nullopt.
std::optional<storage::ColumnKind> kindOfDeclaredType(const char* declaredType);

// The collation comparisons with a column of `kind` use ("BINARY" unless the
// kind has its own, `textCollation` for text and memo).
std::string collationOf(storage::ColumnKind kind, const std::string& textCollation = "BINARY");

// `text` in the canonical form of `kind` (value.h), or "" when it is not a
// value of that kind. Logicals read as "1" or "0".
std::string readAs(storage::ColumnKind kind, const std::string& text);

// "'31/12/2019' is not a valid date"
std::string unreadableMessage(storage::ColumnKind kind, const std::string& text);

// Registers the collations. SQLite gives a collation no way to fail, so the
// first text one cannot read is kept in *failure; the virtual tables raise it
// at their next call and the query at the end of the step, and a statement
// that met one fails before it writes anything.
int registerKindCollations(sqlite3* db, std::string* failure);

}  // namespace engine
