#include "engine/division_guard.h"

#include <algorithm>

namespace engine {

using namespace sql;

namespace {

bool isWordAt(const Tokens& t, size_t i, const char* word) { return i < t.size() && isWord(t[i], word); }
bool isPunctAt(const Tokens& t, size_t i, const char* p) { return i < t.size() && isPunct(t[i], p); }

// One past the last token of the primary expression starting at `i`: a
// literal, a name (qualified or not), a call, a parenthesis, CASE ... END.
// Returns `i` when nothing there can be an operand.
size_t primaryEnd(const Tokens& t, size_t i, const std::string& statement) {
  if (i >= t.size()) return i;
  const Token& first = t[i];
  if (isPunct(first, "(")) return matchingParen(t, i, statement) + 1;
  if (isWord(first, "CASE")) {
    int depth = 0;
    for (size_t k = i; k < t.size(); ++k) {
      if (isWord(t[k], "CASE")) ++depth;
      if (isWord(t[k], "END") && --depth == 0) return k + 1;
    }
    return t.size();
  }
  const bool name = first.kind == Kind::Word || first.kind == Kind::DoubleQuoted || first.kind == Kind::BackQuoted;
  if (!name && first.kind != Kind::Number && first.kind != Kind::SingleQuoted) return i;
  size_t end = i + 1;
  if (first.kind == Kind::Word && isPunctAt(t, nextSig(t, end), "(")) return matchingParen(t, nextSig(t, end), statement) + 1;
  // table.column, schema.table.column
  while (name && isPunctAt(t, nextSig(t, end), ".")) {
    const size_t part = nextSig(t, nextSig(t, end) + 1);
    if (part >= t.size() || t[part].kind == Kind::Punct) break;
    end = part + 1;
  }
  return end;
}

// The divisor: SQLite binds unary signs, COLLATE and || tighter than / and %.
size_t operandEnd(const Tokens& t, size_t i, const std::string& statement) {
  size_t end = i;
  for (size_t k = i;;) {
    while (isPunctAt(t, k, "-") || isPunctAt(t, k, "+") || isPunctAt(t, k, "~")) k = nextSig(t, k + 1);
    size_t e = primaryEnd(t, k, statement);
    if (e == k) return end;  // nothing more to take: SQLite judges what follows
    while (isWordAt(t, nextSig(t, e), "COLLATE")) e = std::min(nextSig(t, nextSig(t, e) + 1) + 1, t.size());
    end = e;
    const size_t next = nextSig(t, end);
    if (!isPunctAt(t, next, "||")) return end;
    k = nextSig(t, next + 1);
  }
}

}  // namespace

void guardDivisors(Tokens& t, const std::string& statement) {
  // From the right, so divisors inside a divisor are guarded first and the
  // positions still to visit do not move.
  for (size_t i = t.size(); i-- > 0;) {
    if (!isPunct(t[i], "/") && !isPunct(t[i], "%")) continue;
    const size_t from = nextSig(t, i + 1);
    const size_t to = operandEnd(t, from, statement);
    if (to <= from) continue;
    t.insert(t.begin() + static_cast<long>(to), punctToken(")"));
    t.insert(t.begin() + static_cast<long>(from), {wordToken("lsql_divisor"), punctToken("(")});
  }
}

}  // namespace engine
