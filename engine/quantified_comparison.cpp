#include "engine/quantified_comparison.h"

#include <sqlite3.h>

#include <set>

#include "engine/errors.h"

namespace engine {

using namespace sql;

namespace {

constexpr size_t npos = std::string::npos;

[[noreturn]] void fail(const std::string& what, const std::string& statement) {
  throw EDBEngineError(what + " in statement: " + excerpt(statement));
}

// How tightly SQLite's binary operators bind, tighter higher (the operator
// table of SQLite's "SQL Language Expressions" page); NOT, AND, OR are looser.
enum Level {
  kLooser = 0,
  kEquality = 4,  // = == != <> IS IN LIKE GLOB MATCH REGEXP BETWEEN
  kRelational = 5,
  kEscape = 6,
  kBitwise = 7,
  kAdditive = 8,
  kMultiplicative = 9,
  kConcat = 10,
};

bool isWordAt(const Tokens& t, size_t i, const char* word) { return i < t.size() && isWord(t[i], word); }
bool isPunctAt(const Tokens& t, size_t i, const char* p) { return i < t.size() && isPunct(t[i], p); }

bool isKeyword(const Token& tok) {
  return tok.kind == Kind::Word && sqlite3_keyword_check(tok.text.data(), static_cast<int>(tok.text.size()));
}

// `<<` and `>>` arrive as two adjacent tokens.
bool doubledAt(const Tokens& t, size_t i) {
  return (i > 0 && t[i - 1].kind == Kind::Punct && t[i - 1].text == t[i].text) ||
         (i + 1 < t.size() && t[i + 1].kind == Kind::Punct && t[i + 1].text == t[i].text);
}

// The level of the comparison operator at i, or kLooser when there is none.
int comparisonLevel(const Tokens& t, size_t i) {
  if (i >= t.size() || t[i].kind != Kind::Punct) return kLooser;
  const std::string& p = t[i].text;
  if (p == "=" || p == "==" || p == "<>" || p == "!=") return kEquality;
  if (p == "<=" || p == ">=") return kRelational;
  if ((p == "<" || p == ">") && !doubledAt(t, i)) return kRelational;
  return kLooser;
}

// Whether t[i] can be the last token of an operand.
bool endsOperand(const Tokens& t, size_t i) {
  if (i >= t.size()) return false;
  static const std::set<std::string> valueWords = {"NULL", "TRUE", "FALSE", "END"};
  switch (t[i].kind) {
    case Kind::Number:
    case Kind::SingleQuoted:
    case Kind::DoubleQuoted:
    case Kind::BackQuoted:
      return true;
    case Kind::Punct:
      return t[i].text == ")";
    case Kind::Word:
      return !isKeyword(t[i]) || valueWords.count(upper(t[i].text)) > 0;
    default:
      return false;
  }
}

size_t matchingOpen(const Tokens& t, size_t close, const std::string& statement) {
  int depth = 0;
  for (size_t k = close + 1; k-- > 0;) {
    if (isPunct(t[k], ")")) ++depth;
    if (isPunct(t[k], "(") && --depth == 0) return k;
  }
  fail("Missing '('", statement);
}

// The first token of the primary that ends at `end`: a literal, a name
// (qualified or not), a call, a parenthesis, CASE ... END.
size_t primaryStart(const Tokens& t, size_t end, const std::string& statement) {
  if (isPunct(t[end], ")")) {
    const size_t open = matchingOpen(t, end, statement);
    const size_t fn = prevSig(t, open);
    const bool call = fn != npos && t[fn].kind == Kind::Word &&
                      (!isKeyword(t[fn]) || isWord(t[fn], "EXISTS") || isWord(t[fn], "REPLACE"));
    return call ? fn : open;
  }
  if (isWord(t[end], "END")) {
    int depth = 0;
    for (size_t k = end + 1; k-- > 0;) {
      if (isWord(t[k], "END")) ++depth;
      if (isWord(t[k], "CASE") && --depth == 0) return k;
    }
    fail("END without CASE", statement);
  }
  size_t start = end;
  for (;;) {  // schema.table.column
    const size_t dot = prevSig(t, start);
    if (dot == npos || !isPunct(t[dot], ".")) return start;
    const size_t part = prevSig(t, dot);
    if (part == npos || t[part].kind == Kind::Punct || t[part].kind == Kind::Number) return start;
    start = part;
  }
}

// Walking back from i over whole parentheses and CASE ... END, the first
// `(`, `,` (when `commas`) or word among `words`; npos when none.
size_t boundBefore(const Tokens& t, size_t i, const std::set<std::string>& words, bool commas,
                   const std::string& statement) {
  for (size_t k = prevSig(t, i); k != npos; k = prevSig(t, k)) {
    if (isPunct(t[k], ")") || isWord(t[k], "END")) {
      k = primaryStart(t, k, statement);
    } else if (isPunct(t[k], "(") || (commas && isPunct(t[k], ",")) ||
               (t[k].kind == Kind::Word && words.count(upper(t[k].text)))) {
      return k;
    }
  }
  return npos;
}

// Whether the AND at i is the one of `x BETWEEN a AND b`.
bool closesBetween(const Tokens& t, size_t i, const std::string& statement) {
  static const std::set<std::string> bounds = {"BETWEEN", "AND",    "OR",     "WHERE", "ON", "WHEN", "THEN",
                                               "ELSE",    "HAVING", "SELECT", "SET",   "BY", "CASE"};
  return isWordAt(t, boundBefore(t, i, bounds, true, statement), "BETWEEN");
}

// Whether the `=` at i assigns a field in an UPDATE's SET clause: the field
// follows SET, or a comma of the list that SET starts.
bool assigns(const Tokens& t, size_t i, const std::string& statement) {
  const size_t target = prevSig(t, i);
  if (!isPunct(t[i], "=") || !endsOperand(t, target)) return false;
  const size_t k = prevSig(t, primaryStart(t, target, statement));
  if (isWordAt(t, k, "SET")) return true;
  static const std::set<std::string> clauses = {"SET",  "SELECT", "FROM", "WHERE", "ON",       "HAVING", "BY",
                                                "VALUES", "WHEN", "THEN", "ELSE",  "RETURNING"};
  return isPunctAt(t, k, ",") && isWordAt(t, boundBefore(t, k, clauses, false, statement), "SET");
}

// The level of the operator that ends at i (binary, or a keyword operator as
// a whole), and in *first the first token of it.
int operatorLevel(const Tokens& t, size_t i, size_t* first, const std::string& statement) {
  *first = i;
  if (i >= t.size()) return kLooser;
  if (t[i].kind == Kind::Punct) {
    const std::string& p = t[i].text;
    if (p == "||") return kConcat;
    if (p == "*" || p == "/" || p == "%") return kMultiplicative;
    if (p == "+" || p == "-") return kAdditive;
    if (p == "&" || p == "|") return kBitwise;
    if ((p == "<" || p == ">") && doubledAt(t, i)) {
      *first = i - 1;
      return kBitwise;
    }
    return comparisonLevel(t, i);
  }
  if (t[i].kind != Kind::Word) return kLooser;
  static const std::set<std::string> equalityWords = {"IS",     "IN",     "LIKE",    "GLOB",   "MATCH",
                                                      "REGEXP", "ISNULL", "NOTNULL", "BETWEEN"};
  const std::string w = upper(t[i].text);
  if (equalityWords.count(w)) return kEquality;
  if (w == "ESCAPE") return kEscape;
  if (w == "NOT" && isWordAt(t, prevSig(t, i), "IS")) return kEquality;
  if (w == "AND" && closesBetween(t, i, statement)) return kEquality;
  return kLooser;
}

// Whether t[i] is a sign of the operand after it: ~, or - and + after no operand.
bool isUnarySign(const Tokens& t, size_t i) {
  const bool sign = isPunctAt(t, i, "-") || isPunctAt(t, i, "+");
  return isPunctAt(t, i, "~") || (sign && !endsOperand(t, prevSig(t, i)));
}

// The first token of x in `x op ANY|SOME|ALL (...)`, op at `op`.
size_t leftOperandStart(const Tokens& t, size_t op, const std::string& quantifier, const std::string& statement) {
  const int level = comparisonLevel(t, op);
  size_t end = prevSig(t, op);
  for (;;) {
    if (!endsOperand(t, end)) fail(quantifier + " needs a value on its left", statement);
    size_t start = primaryStart(t, end, statement);
    // COLLATE and unary signs bind tighter than any binary operator.
    while (isWordAt(t, prevSig(t, start), "COLLATE")) {
      end = prevSig(t, prevSig(t, start));
      if (!endsOperand(t, end)) fail(quantifier + " needs a value on its left", statement);
      start = primaryStart(t, end, statement);
    }
    for (size_t sign = prevSig(t, start); isUnarySign(t, sign); sign = prevSig(t, sign)) start = sign;
    size_t operatorStart;
    const size_t before = prevSig(t, start);
    const int bound = operatorLevel(t, before, &operatorStart, statement);
    if (bound < level || assigns(t, before, statement)) return start;
    if (t[before].kind == Kind::Word) fail("Write the left side of " + quantifier + " in parentheses", statement);
    end = prevSig(t, operatorStart);
  }
}

// The subquery between the parentheses at open and close, without
// parentheses of its own around it.
Tokens subqueryOf(const Tokens& t, size_t open, size_t close, const std::string& quantifier,
                  const std::string& statement) {
  Tokens inner(t.begin() + static_cast<long>(open) + 1, t.begin() + static_cast<long>(close));
  for (;;) {
    const size_t first = nextSig(inner, 0);
    const size_t last = prevSig(inner, inner.size());
    if (first < inner.size() && isWord(inner[first], "SELECT")) return inner;
    if (first >= inner.size() || !isPunct(inner[first], "(") || matchingParen(inner, first, statement) != last) {
      fail(quantifier + " compares with a subquery, not a list", statement);
    }
    inner = Tokens(inner.begin() + static_cast<long>(first) + 1, inner.begin() + static_cast<long>(last));
  }
}

void append(Tokens& out, const Tokens& more) { out.insert(out.end(), more.begin(), more.end()); }

}  // namespace

bool isQuantifier(const Tokens& t, size_t i) {
  if (!isWordAt(t, i, "ANY") && !isWordAt(t, i, "SOME") && !isWordAt(t, i, "ALL")) return false;
  const size_t op = prevSig(t, i);
  return isPunctAt(t, nextSig(t, i + 1), "(") && op != npos && comparisonLevel(t, op) != kLooser;
}

void rewriteQuantifiedComparisons(Tokens& t, const std::string& statement) {
  // Leftmost first: its x then holds none still to rewrite, and those in its
  // subquery are met again further on.
  for (size_t q = 0; q < t.size(); ++q) {
    if (!isQuantifier(t, q)) {
      // x > ANY with no subquery after it: say so, not "no such column: ANY"
      const bool quantifierWord = isWordAt(t, q, "ANY") || isWordAt(t, q, "SOME") || isWordAt(t, q, "ALL");
      const size_t op = prevSig(t, q);
      if (quantifierWord && op != npos && t[op].kind == Kind::Punct && comparisonLevel(t, op) != kLooser)
        fail(upper(t[q].text) + " needs a subquery in parentheses after it", statement);
      continue;
    }
    const std::string quantifier = upper(t[q].text);
    const bool all = quantifier == "ALL";
    const size_t op = prevSig(t, q);
    const std::string comparison = t[op].text;
    const size_t from = leftOperandStart(t, op, quantifier, statement);
    const size_t open = nextSig(t, q + 1);
    const size_t close = matchingParen(t, open, statement);
    const Tokens x(t.begin() + static_cast<long>(from), t.begin() + static_cast<long>(prevSig(t, op) + 1));
    const Tokens subquery = subqueryOf(t, open, close, quantifier, statement);

    Tokens out;
    const bool equal = comparison == "=" || comparison == "==";
    const bool unequal = comparison == "<>" || comparison == "!=";
    if (all ? unequal : equal) {
      // x IN (S) is x = ANY (S) by SQL-92's own definition (8.4), NULLs
      // included, and SQLite reads an S that stands alone only once.
      out = tokenize("((");
      append(out, x);
      append(out, tokenize(all ? ") NOT IN (" : ") IN ("));
      append(out, subquery);
      append(out, tokenize("))"));
    } else {
      // SQLite names the common table in its message for a subquery of more
      // than one column ("table subquery of ALL has 2 values for 1 columns",
      // which sqlite_messages.h says in the user's terms).
      const std::string table = "\"subquery of " + quantifier + "\"";
      out = tokenize("(CASE (WITH " + table + "(lsql_value) AS (");
      append(out, subquery);
      append(out, tokenize(") SELECT coalesce((("));
      append(out, x);
      append(out, tokenize(") " + comparison + " lsql_value) * 2, 1) AS lsql_rank FROM " + table));
      append(out, tokenize(all ? " WHERE lsql_rank < 2 ORDER BY lsql_rank LIMIT 1)"
                                 " WHEN 0 THEN 0 WHEN 1 THEN NULL ELSE 1 END)"
                               : " WHERE lsql_rank > 0 ORDER BY lsql_rank DESC LIMIT 1)"
                                 " WHEN 2 THEN 1 WHEN 1 THEN NULL ELSE 0 END)"));
    }
    t.erase(t.begin() + static_cast<long>(from), t.begin() + static_cast<long>(close) + 1);
    t.insert(t.begin() + static_cast<long>(from), out.begin(), out.end());
    q = from;
  }
}

}  // namespace engine
