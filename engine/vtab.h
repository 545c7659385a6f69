// The SQLite virtual-table module "tessaline" over storage::Table.
//
//   CREATE VIRTUAL TABLE temp."<name>" USING tessaline(<slot>)
//
// <slot> is a number the connection hands out for one TableSlot; statement
// text never reaches this argument. Each SQLite write transaction maps onto
// the table's own: xBegin -> begin(), xSync -> commit() (the durable step,
// whose failure SQLite still turns into a rollback), xRollback -> rollback().
//
// xBestIndex offers the table's primary key: equality on leading key
// columns, then a range on the next one, as idxNum bits (low byte: number of
// equalities; 0x100 lower bound, 0x200 inclusive; 0x400 upper, 0x800 inclusive).
// Constraints are never omitted, so SQLite checks every row it gets. Only
// constraints compared under the column's own collation (column_types.h;
// for text, the table's text order, text_order.h) are offered, and their
// values are read as the column's kind first, so fnac = '1/23/1998' looks
// the key up as 1998-01-23. The table uses a text key only when it keeps its
// keys in that same order.
//
// With no key to use, an equality on a text or number field whose value is
// not known when the statement is planned (a join, a correlated subquery)
// is offered as a cheap lookup (idxNum 0x1000 | column << 16). A cursor
// scans for its first lookup (a value looked up once needs no hash), builds
// a hash of that column's rows at its second and keeps it until SQLite
// closes the cursor at the end of the statement: an equality join costs the
// rows of both tables, not their product.
#pragma once

#include <string>
#include <vector>

#include "storage/value.h"

struct sqlite3;
struct sqlite3_value;

namespace engine {

struct TableSlot;

// Registers the module; `slots` and `comparisonFailure` (the message the
// kind collations leave, see column_types.h) outlive the connection's
// virtual tables, which raise that message at their next call.
int registerTableModule(sqlite3* db, std::vector<TableSlot*>* slots, std::string* comparisonFailure);

// A value SQLite computed, as the module hands it to a table.
storage::Value fromSqlite(sqlite3_value* v);

}  // namespace engine
