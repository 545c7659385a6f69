// Data definition on existing tables: ALTER TABLE, CREATE INDEX, DROP INDEX.
#include "formats/paradox/paradox_table.h"
#include "storage/errors.h"

namespace paradox {

namespace {
[[noreturn]] void notYet(const std::string& what, const std::filesystem::path& file) {
  throw storage::TableError(storage::TableError::Kind::NotSupported,
                            what + " is not supported yet on " + file.filename().string());
}
}  // namespace

void alterParadoxTable(const std::filesystem::path& file, const storage::TableAlteration&, const storage::OpenOptions&) {
  notYet("ALTER TABLE", file);
}

void createParadoxIndex(const std::filesystem::path& file, const storage::IndexDefinition&, const storage::OpenOptions&) {
  notYet("CREATE INDEX", file);
}

void dropParadoxIndex(const std::filesystem::path& file, const std::string&, const storage::OpenOptions&) {
  notYet("DROP INDEX", file);
}

}  // namespace paradox
