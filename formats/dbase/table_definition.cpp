// Data definition on existing tables: ALTER TABLE, CREATE INDEX, DROP INDEX.
#include "formats/dbase/dbase_table.h"
#include "storage/errors.h"

namespace dbase {

namespace {
[[noreturn]] void notYet(const std::string& what, const std::filesystem::path& file) {
  throw storage::TableError(storage::TableError::Kind::NotSupported,
                            what + " is not supported yet on " + file.filename().string());
}
}  // namespace

void alterDbaseTable(const std::filesystem::path& file, const storage::TableAlteration&, const storage::OpenOptions&) {
  notYet("ALTER TABLE", file);
}

void createDbaseIndex(const std::filesystem::path& file, const storage::IndexDefinition&, const storage::OpenOptions&) {
  notYet("CREATE INDEX", file);
}

void dropDbaseIndex(const std::filesystem::path& file, const std::string&, const storage::OpenOptions&) {
  notYet("DROP INDEX", file);
}

}  // namespace dbase
