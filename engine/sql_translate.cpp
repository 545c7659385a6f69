#include "engine/sql_translate.h"

#include "engine/division_guard.h"
#include "engine/quantified_comparison.h"
#include "engine/sql_tokens.h"
#include "engine/statement_reader.h"
#include "engine/translation_passes.h"

namespace engine {

using namespace sql;

std::string findParameter(const std::string& s) {
  char quote = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quote) {
      if (c == quote) quote = 0;  // a doubled quote closes and reopens: same effect
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      continue;
    }
    if (c != ':') continue;
    if (i + 1 < s.size() && s[i + 1] == ':') {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < s.size() && isWordChar(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i + 1) return s.substr(i + 1, j - i - 1);
  }
  return {};
}

Translation translate(const std::string& statement, const TableResolver& resolve) {
  StatementShape shape = readStatement(statement, resolve);
  nameComputedColumns(shape);
  Translation result;
  result.tables = rewriteTableReferences(shape);
  rewriteFileQualifiers(shape);
  rewriteLiteralForms(shape);
  quoteKeywordNamedFields(shape);
  nameInsertColumns(shape);
  rewriteFunctionSpellings(shape);
  rewriteQuantifiedComparisons(shape.tokens, statement);
  guardDivisors(shape.tokens, statement);
  for (const Token& t : shape.tokens) result.sql += t.text;
  result.scan = updateAsScan(shape);
  result.tokens = std::move(shape.tokens);
  return result;
}

}  // namespace engine
