// One statement, read as the engine reads it (statement_reader) and turned
// into SQLite's SQL (sql_translate) over a fixed folder of three tables.
// Whatever the text, each ends in its result or in one of our errors.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/errors.h"
#include "engine/sql_translate.h"
#include "engine/statement_reader.h"

namespace {

using storage::ColumnKind;

engine::ResolvedTable resolve(const std::string& written) {
  const std::string name = engine::tableBaseName(written);
  if (name == "t" || name == "T")
    return {"t.dbf", {{"a", ColumnKind::Integer}, {"b", ColumnKind::Text}, {"fecha", ColumnKind::Date},
                      {"limit", ColumnKind::Number}, {"memo", ColumnKind::Memo}}};
  if (name == "u" || name == "U")
    return {"u.db", {{"id", ColumnKind::Integer}, {"b", ColumnKind::Text}, {"hora", ColumnKind::Time},
                     {"activo", ColumnKind::Logical}, {"cuando", ColumnKind::Timestamp}}};
  if (name == "estudiantes")
    return {"estudiantes.db", {{"id", ColumnKind::Integer}, {"nombre", ColumnKind::Text}}};
  throw EDBEngineError("Table does not exist: " + written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string statement(reinterpret_cast<const char*>(data), size);
  try {
    engine::findParameter(statement);
    if (engine::readDataDefinition(statement)) return 0;
  } catch (const Exception&) {
    return 0;
  }
  try {
    engine::translate(statement, resolve);
  } catch (const Exception&) {
    // Not a statement of the dialect, or a table not there: our error is the outcome.
  }
  return 0;
}
