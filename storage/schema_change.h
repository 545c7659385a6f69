// Changes to a table's shape, made by data definition statements on the
// table's own files (the formats carry them out; see the format headers).
#pragma once

#include <string>
#include <vector>

#include "storage/table.h"

namespace storage {

// ALTER TABLE: columns appended after the existing ones (blank in every
// row) and existing columns removed, in one all-or-nothing rewrite.
// Existing values keep their exact bytes.
struct TableAlteration {
  std::vector<Column> added;
  std::vector<std::string> dropped;  // names as written in the statement, any case
};

// CREATE INDEX: a secondary index (Paradox) or an index tag (dBASE .MDX).
struct IndexDefinition {
  std::string name;
  std::vector<std::string> columns;  // names as written in the statement, any case
  bool unique = false;
  bool descending = false;
};

// The name DROP INDEX gives a Paradox table's primary index.
inline constexpr const char* kPrimaryIndexName = "PRIMARY";

}  // namespace storage
