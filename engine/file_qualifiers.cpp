// A quoted file name as a column's qualifier ("estudiantes.db".nombres, the
// spelling that tells x.db from x.dbf) names the table by what SQLite knows
// it as in this statement: the alias the table reference pass gave it, or
// else the file name itself.
#include <utility>

#include "engine/translation_passes.h"

namespace engine {

using namespace sql;

void rewriteFileQualifiers(StatementShape& shape) {
  const std::vector<const TableReference*> tables = std::as_const(shape).fileTables();
  Tokens& t = shape.tokens;
  for (size_t i = 0; i < t.size(); ++i) {
    const bool quoted = t[i].kind == Kind::SingleQuoted || t[i].kind == Kind::DoubleQuoted;
    const size_t next = nextSig(t, i + 1);
    if (!quoted || t[i].identifier || next >= t.size() || !isPunct(t[next], ".")) continue;
    const std::string name = unquote(t[i]);
    std::string sqliteName = name;
    for (const TableReference* ref : tables) {
      if (!ref->sqliteName.empty() && (lower(ref->written) == lower(name) || lower(ref->table.name) == lower(name))) {
        sqliteName = ref->sqliteName;
      }
    }
    t[i] = identifierToken(sqliteName);
  }
}

}  // namespace engine
