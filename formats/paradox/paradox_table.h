// Opens a Paradox table file as a storage::Table.
#pragma once

#include <filesystem>
#include <memory>

#include "storage/table.h"

namespace paradox {

// `file` is the table's own file; its family files (memo, indexes) are found
// beside it whatever the case of their names. Throws storage::TableError.
std::unique_ptr<storage::Table> openParadoxTable(const std::filesystem::path& file,
                                              const storage::OpenOptions& options);

}  // namespace paradox
