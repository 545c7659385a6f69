// Quoted forms the dialect reads differently from SQLite:
//   "text" where no name stands         ->  'text'
//     (a double-quoted word naming a field of the statement's tables is that field)
//   E.'Emp Id' (after a qualifier)      ->  E."Emp Id"
//   `name`                              ->  "name"
// Dates, times and logicals stay the texts they are written as: SQLite reads
// them through the compared column's collation (column_types.h).
#include "engine/translation_passes.h"

namespace engine {

using namespace sql;

void rewriteLiteralForms(StatementShape& shape) {
  Tokens& t = shape.tokens;
  bool inSet = false;
  int setDepth = 0, depth = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    Token& tok = t[i];
    if (isPunct(tok, "(")) ++depth;
    if (isPunct(tok, ")")) --depth;
    if (isWord(tok, "SET")) {
      inSet = true;
      setDepth = depth;
    }
    if (isWord(tok, "WHERE") && depth == setDepth) inSet = false;
    const size_t prev = prevSig(t, i);
    const size_t next = nextSig(t, i + 1);
    const bool afterDot = prev != std::string::npos && isPunct(t[prev], ".");
    const bool beforeDot = next < t.size() && isPunct(t[next], ".");
    if (tok.kind == Kind::SingleQuoted && afterDot) {
      tok = identifierToken(unquote(tok));  // E.'Emp Id' names a column
      continue;
    }
    if (tok.kind == Kind::BackQuoted) {
      tok = identifierToken(unquote(tok));
      continue;
    }
    if (tok.kind != Kind::DoubleQuoted || tok.identifier || afterDot || beforeDot || shape.namesColumn(unquote(tok))) {
      continue;
    }
    if (prev != std::string::npos && isWord(t[prev], "AS")) continue;
    // The target of an assignment in SET names a column.
    const bool setTarget = inSet && depth == setDepth && prev != std::string::npos &&
                           (isWord(t[prev], "SET") || isPunct(t[prev], ",")) && next < t.size() && isPunct(t[next], "=");
    if (setTarget) continue;
    tok = {Kind::SingleQuoted, quoteWith(unquote(tok), '\'')};
  }
}

}  // namespace engine
