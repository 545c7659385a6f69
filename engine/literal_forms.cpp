// Quoted forms the dialect reads differently from SQLite:
//   "text" the reader found a literal  ->  'text'
//     (a double-quoted word naming a field of a table in scope is that field)
//   E.'Emp Id' (a column after a qualifier)  ->  E."Emp Id"
//   `name`                              ->  "name"
// Dates, times and logicals stay the texts they are written as: SQLite reads
// them through the compared column's collation (column_types.h).
#include "engine/translation_passes.h"

namespace engine {

using namespace sql;

namespace {

void rewriteLiterals(const Scope& s, Tokens& t) {
  for (const Literal& l : s.literals)
    if (l.form == Literal::Form::DoubleQuotedText) respell(t[l.token], {Kind::SingleQuoted, quoteWith(unquote(t[l.token]), '\'')});
  for (const Scope& sub : s.subqueries) rewriteLiterals(sub, t);
}

}  // namespace

void rewriteLiteralForms(StatementShape& shape) {
  Tokens& t = shape.tokens;
  rewriteLiterals(shape.scope, t);
  shape.forEachColumn([&t](const ColumnReference& c, const TableReference*) {
    if (!c.qualifier.empty() && t[c.token].kind == Kind::SingleQuoted) respell(t[c.token], identifierToken(c.name));
  });
  for (Token& tok : t)
    if (tok.kind == Kind::BackQuoted) respell(tok, identifierToken(unquote(tok)));
}

}  // namespace engine
