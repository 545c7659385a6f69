// A quoted file name as a column's qualifier ("estudiantes.db".nombres, the
// spelling that tells x.db from x.dbf) names the table the reader resolved
// it to by what SQLite knows it as in this statement: the name the table
// reference pass gave it, or else the name of its virtual table (the file
// name, or the path of a table of another folder).
#include "engine/translation_passes.h"

namespace engine {

using namespace sql;

void rewriteFileQualifiers(StatementShape& shape) {
  Tokens& t = shape.tokens;
  shape.forEachColumn([&t](const ColumnReference& c, const TableReference* table) {
    if (c.qualifier.empty()) return;
    const size_t q = prevSig(t, prevSig(t, c.token));
    if (t[q].kind != Kind::SingleQuoted && t[q].kind != Kind::DoubleQuoted) return;
    std::string name = c.qualifier;
    if (table && !table->sqliteName.empty()) name = table->sqliteName;
    else if (table && !table->derived) name = table->table.name;  // a path as written is not the name SQLite knows
    respell(t[q], identifierToken(name));
  });
}

}  // namespace engine
