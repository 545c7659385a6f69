// A field named like a word only SQLite reserves (limit, index, default,
// collate ...) is a name in the dialect where the reader found a column
// there: after a qualifier, or bare where a table in scope has that field.
// It reaches SQLite double-quoted. Bare, the dialect's own words stay
// keywords even where a field has that name, as in the classic engine (the
// reader reads no column there).
#include <sqlite3.h>

#include "engine/translation_passes.h"

namespace engine {

using namespace sql;

void quoteKeywordNamedFields(StatementShape& shape) {
  Tokens& t = shape.tokens;
  shape.forEachColumn([&t](const ColumnReference& c, const TableReference* table) {
    const std::string& w = t[c.token].text;
    if (t[c.token].kind != Kind::Word || !sqlite3_keyword_check(w.data(), static_cast<int>(w.size()))) return;
    if (!c.qualifier.empty() || table) respell(t[c.token], identifierToken(w));
  });
}

}  // namespace engine
