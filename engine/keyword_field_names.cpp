// A field named like a word only SQLite reserves (limit, index, default,
// collate ...) is a name in the dialect, bare or after a qualifier: it
// reaches SQLite double-quoted. After a qualifier any keyword is a name;
// bare, the dialect's own words stay keywords even where a field has that
// name, as in the classic engine.
#include <sqlite3.h>

#include <algorithm>

#include "engine/statement_reader.h"
#include "engine/translation_passes.h"

namespace engine {

using namespace sql;

void quoteKeywordNamedFields(StatementShape& shape) {
  Tokens& t = shape.tokens;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i].kind != Kind::Word) continue;
    const std::string& w = t[i].text;
    if (!sqlite3_keyword_check(w.data(), static_cast<int>(w.size()))) continue;
    const size_t prev = prevSig(t, i), next = nextSig(t, i + 1);
    if (next < t.size() && isPunct(t[next], "(")) continue;  // a function call
    // SUBSTRING's FOR is syntax
    if (std::find(shape.functionWords.begin(), shape.functionWords.end(), i) != shape.functionWords.end()) continue;
    const bool afterDot = prev != std::string::npos && isPunct(t[prev], ".");
    if (afterDot || (shape.namesColumn(w) && !isDialectWord(upper(w)))) t[i] = identifierToken(w);
  }
}

}  // namespace engine
