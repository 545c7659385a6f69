// The Paradox field a new column becomes, for CREATE TABLE and ALTER TABLE.
#pragma once

#include <filesystem>

#include "formats/paradox/field_codec.h"
#include "storage/table.h"

namespace paradox {

// Type and size as stored (names stay UTF-8); refuses, naming the column
// and `file`, what a table of Paradox level `level` (4, 5, 7) cannot hold.
Field fieldForColumn(const storage::Column& c, int level, const std::filesystem::path& file);

}  // namespace paradox
