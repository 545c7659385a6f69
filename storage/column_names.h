// Column names the engine can declare: SQL needs them distinct.
#pragma once

#include <string>
#include <vector>

#include "storage/table.h"

namespace storage {

// Renames each column whose name repeats an earlier one (ignoring ASCII case,
// as SQL does) to the first free "<name>_1", "<name>_2", ..., as the engine
// names repeated result columns. Names free means unused by every column.
void nameRepeatedColumns(std::vector<Column>& columns);

// `name` as an SQL identifier: in double quotes, each quote in it doubled.
std::string quotedIdentifier(const std::string& name);

}  // namespace storage
