#include "formats/dbase/dbase_table.h"

#include "storage/errors.h"

namespace dbase {

std::unique_ptr<storage::Table> openDbaseTable(const std::filesystem::path& file, const storage::OpenOptions&) {
  throw storage::TableError(storage::TableError::Kind::NotSupported,
                            "dBASE tables are not supported yet: " + file.string());
}

}  // namespace dbase
