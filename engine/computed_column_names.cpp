// SQLite names a computed column after its text; once rewritten, that text
// would be ours. Every computed item of the outer select list gets the text
// the user wrote as its name, so listings show it.
#include <set>

#include "engine/quantified_comparison.h"
#include "engine/translation_passes.h"

namespace engine {

using namespace sql;

namespace {

// Whether a later pass rewrites the text of t[from, to).
bool isRewritten(const StatementShape& shape, size_t from, size_t to) {
  const Tokens& t = shape.tokens;
  for (size_t k = from; k < to; ++k) {
    const size_t before = prevSig(t, k);
    const bool afterDot = before != std::string::npos && isPunct(t[before], ".");
    const size_t after = nextSig(t, k + 1);
    const bool qualifier = after < t.size() && isPunct(t[after], ".");
    if (t[k].kind == Kind::DoubleQuoted && !t[k].identifier && !afterDot && !qualifier) return true;  // a text
    if (isPunct(t[k], "/") || isPunct(t[k], "%")) return true;  // the divisor gets a guard
    if (isQuantifier(t, k)) return true;
    if (t[k].kind == Kind::Word) {
      const std::string w = upper(t[k].text);
      if (w == "CAST" || w == "EXTRACT" || w == "SUBSTRING" || w == "TRIM" || w.starts_with("CURRENT_")) return true;
    }
  }
  return false;
}

// An item that ends in an alias (`expr AS x` or `expr x`) keeps it.
bool isAliased(const Tokens& t, size_t from, size_t last) {
  const size_t beforeLast = last == std::string::npos ? last : prevSig(t, last);
  if (beforeLast == std::string::npos || beforeLast < from) return false;
  const Token& a = t[last];
  const Token& b = t[beforeLast];
  const bool nameLike = a.kind == Kind::Word || a.kind == Kind::DoubleQuoted;
  static const std::set<std::string> operators = {"AND", "OR",   "NOT",  "IS",   "IN",  "LIKE",
                                                  "BETWEEN", "ESCAPE", "ELSE", "THEN", "WHEN", "CASE"};
  const bool operand = isPunct(b, ")") || b.kind == Kind::Number || b.kind == Kind::SingleQuoted ||
                       b.kind == Kind::DoubleQuoted || (b.kind == Kind::Word && !operators.count(upper(b.text)));
  return isWord(b, "AS") || (nameLike && operand);
}

}  // namespace

void nameComputedColumns(StatementShape& shape) {
  const Tokens& t = shape.tokens;
  size_t i = nextSig(t, 0);
  if (i == t.size() || !isWord(t[i], "SELECT")) return;
  i = nextSig(t, i + 1);
  if (i < t.size() && (isWord(t[i], "DISTINCT") || isWord(t[i], "ALL"))) i = nextSig(t, i + 1);
  std::vector<std::pair<size_t, size_t>> items;
  size_t itemStart = i;
  int depth = 0;
  size_t end = t.size();
  for (size_t k = i; k < t.size(); ++k) {
    if (isPunct(t[k], "(")) ++depth;
    if (isPunct(t[k], ")")) --depth;
    if (depth != 0) continue;
    if (isPunct(t[k], ",")) {
      items.emplace_back(itemStart, k);
      itemStart = k + 1;
    } else if (isWord(t[k], "FROM") || isWord(t[k], "UNION") || isWord(t[k], "ORDER") || isWord(t[k], "INTO")) {
      end = k;
      break;
    }
  }
  items.emplace_back(itemStart, end);
  // Insert from the back so earlier positions stay valid.
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    const auto [from, to] = *it;
    const size_t last = prevSig(t, to);
    if (last == std::string::npos || !isRewritten(shape, from, to) || isAliased(t, from, last)) continue;
    const std::string original = trimSpaces(joinText(t, from, to));
    shape.insert(last + 1, {spaceToken(), wordToken("AS"), spaceToken(), identifierToken(original)});
  }
}

}  // namespace engine
