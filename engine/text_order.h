// The order of a table's text in statements: ORDER BY, GROUP BY, DISTINCT,
// MIN/MAX and comparisons of its text columns follow the table's own sort
// order (storage::TextOrder), as a collation SQLite applies wherever the
// column is compared:
//   - byte order of the table's code page ("text_bytes_windows-1252"): the
//     order the file keeps its keys in for the "ascii" drivers;
//   - the language's dictionary order through ICU ("text_es", "text_root"),
//     accents after their base letter, for the international drivers.
// Text the same under the dictionary order but not byte for byte (a control
// character, another normal form) is ordered by its bytes, so '=' stays exact.
#pragma once

#include <string>

#include "storage/table.h"

struct sqlite3;

namespace engine {

// The collation of the text columns of a table with `order`; "BINARY" for
// the UTF-8 byte order.
std::string textCollation(const storage::TextOrder& order);

// Lets the connection make those collations when a declaration first names
// one.
int registerTextOrders(sqlite3* db);

}  // namespace engine
