// INSERT INTO t VALUES (a, b) with fewer values than t has fields and no
// field list fills the first fields, as the classic engine did; the rest
// stay blank:
//   INSERT INTO t VALUES (a, b)  ->  INSERT INTO t ("f1", "f2") VALUES (a, b)
// Every row of VALUES must have the count of the first (SQLite says so).
#include <algorithm>

#include "engine/translation_passes.h"

namespace engine {

using namespace sql;

void nameInsertColumns(StatementShape& shape) {
  if (shape.kind != StatementKind::Insert) return;
  const Tokens& t = shape.tokens;
  const auto target = std::find_if(shape.scope.tables.begin(), shape.scope.tables.end(),
                                   [](const TableReference& r) { return r.insertTarget; });
  if (target == shape.scope.tables.end()) return;
  const size_t values = nextSig(t, target->end);
  if (values >= t.size() || !isWord(t[values], "VALUES")) return;  // a field list, or INSERT ... SELECT
  const size_t open = nextSig(t, values + 1);
  if (open >= t.size() || !isPunct(t[open], "(")) return;
  const size_t close = matchingParen(t, open, shape.text);
  size_t count = nextSig(t, open + 1) < close ? 1 : 0;
  int depth = 0;
  for (size_t i = open + 1; i < close; ++i) {
    if (isPunct(t[i], "(")) ++depth;
    if (isPunct(t[i], ")")) --depth;
    if (depth == 0 && isPunct(t[i], ",")) ++count;
  }
  const auto& fields = target->table.columns;
  if (count == 0 || count >= fields.size()) return;  // too many values: SQLite's count error names them
  Tokens list{spaceToken(), punctToken("(")};
  for (size_t k = 0; k < count; ++k) {
    if (k) list.insert(list.end(), {punctToken(","), spaceToken()});
    list.push_back(identifierToken(fields[k].first));
  }
  list.push_back(punctToken(")"));
  shape.insert(target->end, list);
}

}  // namespace engine
