#include "formats/paradox/paradox_table.h"

#include "storage/errors.h"

namespace paradox {

std::unique_ptr<storage::Table> openParadoxTable(const std::filesystem::path& file, const storage::OpenOptions&) {
  throw storage::TableError(storage::TableError::Kind::NotSupported,
                            "Paradox tables are not supported yet: " + file.string());
}

}  // namespace paradox
