// Function forms of the dialect that SQLite spells otherwise or lacks:
//   CAST(x AS CHAR(3))                          ->  lsql_char(x, 3)
//   CAST(x AS DATE|TIME|TIMESTAMP|BOOLEAN)      ->  lsql_date(x, 'CAST(x AS DATE)') ...
//   CAST(x AS INTEGER|NUMERIC(p,s) ...)         ->  lsql_integer(x, '...'), round(lsql_number(x, '...'), s)
//   EXTRACT(YEAR FROM d)                        ->  lsql_extract('YEAR', d, 'EXTRACT(YEAR FROM d)')
//   SUBSTRING(s FROM n [FOR m])                 ->  substr(s, n[, m])
//   TRIM([LEADING|TRAILING|BOTH] [c] FROM s)    ->  trim/ltrim/rtrim(s[, c])
//   CURRENT_DATE, CURRENT_TIME, CURRENT_TIMESTAMP  ->  local time, not UTC
// The lsql_ functions are in sql_functions.h.
#include <algorithm>
#include <cctype>
#include <set>

#include "engine/translation_passes.h"

namespace engine {

using namespace sql;

namespace {

// Position of the last top-level occurrence of `word` in `t`, or npos.
size_t topLevelWord(const Tokens& t, const char* word, bool last = false) {
  int depth = 0;
  size_t found = std::string::npos;
  for (size_t i = 0; i < t.size(); ++i) {
    if (isPunct(t[i], "(")) ++depth;
    if (isPunct(t[i], ")")) --depth;
    if (depth == 0 && isWord(t[i], word)) {
      found = i;
      if (!last) return i;
    }
  }
  return found;
}

Tokens call(const std::string& fn, const std::vector<Tokens>& args) {
  Tokens out{wordToken(fn), punctToken("(")};
  for (size_t a = 0; a < args.size(); ++a) {
    if (a) out.insert(out.end(), {punctToken(","), spaceToken()});
    // Blanks around an argument are the caller's layout, not part of it.
    auto first = std::find_if(args[a].begin(), args[a].end(), isSignificant);
    auto last = std::find_if(args[a].rbegin(), args[a].rend(), isSignificant).base();
    if (first < last) out.insert(out.end(), first, last);
  }
  out.push_back(punctToken(")"));
  return out;
}

// The tokens from `from` up to `to`; empty when `to` comes first.
Tokens slice(const Tokens& t, size_t from, size_t to) {
  from = std::min(from, t.size());
  to = std::clamp(to, from, t.size());
  return Tokens(t.begin() + static_cast<long>(from), t.begin() + static_cast<long>(to));
}

// A call (CAST(x AS type), EXTRACT(...)) as the user wrote it, or as the
// tokens spell it where a rewrite made it.
std::string callAsWritten(const StatementShape& shape, const Token& name, const Token& close, const Tokens& inner) {
  if (name.origin != std::string::npos && close.origin != std::string::npos && close.origin > name.origin) {
    return shape.text.substr(name.origin, close.origin + 1 - name.origin);
  }
  return upper(name.text) + "(" + joinText(inner, 0, inner.size()) + ")";
}

Tokens rewriteCast(const StatementShape& shape, const Tokens& inner, const std::string& written) {
  size_t as = topLevelWord(inner, "AS", true);
  if (as == std::string::npos) shape.fail("CAST without AS");
  Tokens value = slice(inner, 0, as);
  Tokens type = slice(inner, as + 1, inner.size());
  std::vector<std::string> words;  // type name words and numbers
  for (const Token& t : type) {
    if (t.kind == Kind::Word || t.kind == Kind::Number) words.push_back(upper(t.text));
  }
  if (words.empty()) shape.fail("CAST without a type");
  const std::string& name = words[0];
  const Tokens asWritten{{Kind::SingleQuoted, quoteWith(written, '\'')}};
  auto number = [&](size_t k) { return k < words.size() && std::isdigit(static_cast<unsigned char>(words[k][0])) ? words[k] : ""; };
  if (name == "CHAR" || name == "CHARACTER" || name == "VARCHAR") {
    size_t k = name == "CHARACTER" && words.size() > 1 && words[1] == "VARYING" ? 2 : 1;
    std::string n = number(k);
    return call("lsql_char", {value, {{Kind::Number, n.empty() ? "-1" : n}}});
  }
  if (name == "DATE") return call("lsql_date", {value, asWritten});
  if (name == "TIME") return call("lsql_time", {value, asWritten});
  if (name == "TIMESTAMP") return call("lsql_timestamp", {value, asWritten});
  if (name == "BOOLEAN") return call("lsql_boolean", {value, asWritten});
  if (name == "SMALLINT" || name == "INTEGER" || name == "INT") return call("lsql_integer", {value, asWritten});
  if (name == "NUMERIC" || name == "DECIMAL" || name == "FLOAT" || name == "MONEY" || name == "DOUBLE" ||
      name == "REAL") {
    std::string scale = number(2);
    Tokens real = call("lsql_number", {value, asWritten});
    return scale.empty() ? real : call("round", {real, {{Kind::Number, scale}}});
  }
  shape.fail("Cannot CAST to " + name);
}

Tokens rewriteExtract(const StatementShape& shape, const Tokens& inner, const std::string& written) {
  size_t from = topLevelWord(inner, "FROM");
  size_t field = nextSig(inner, 0);
  if (from == std::string::npos || field >= from || inner[field].kind != Kind::Word) shape.fail("EXTRACT needs a field and FROM");
  const std::string f = upper(inner[field].text);
  static const std::set<std::string> fields = {"YEAR", "MONTH", "DAY", "HOUR", "MINUTE", "SECOND"};
  if (!fields.count(f)) shape.fail("EXTRACT cannot take " + f);
  return call("lsql_extract", {{{Kind::SingleQuoted, quoteWith(f, '\'')}}, slice(inner, from + 1, inner.size()),
                                 {{Kind::SingleQuoted, quoteWith(written, '\'')}}});
}

Tokens rewriteSubstring(const StatementShape& shape, const Tokens& inner) {
  size_t from = topLevelWord(inner, "FROM");
  if (from == std::string::npos) return call("substr", {inner});  // substring(s, n, m) is SQLite's own
  size_t forWord = topLevelWord(inner, "FOR");
  if (forWord != std::string::npos && forWord < from) shape.fail("SUBSTRING has FOR before FROM");
  std::vector<Tokens> args{slice(inner, 0, from)};
  if (forWord == std::string::npos) {
    args.push_back(slice(inner, from + 1, inner.size()));
  } else {
    args.push_back(slice(inner, from + 1, forWord));
    args.push_back(slice(inner, forWord + 1, inner.size()));
  }
  return call("substr", args);
}

Tokens rewriteTrim(const Tokens& inner) {
  size_t from = topLevelWord(inner, "FROM");
  if (from == std::string::npos) return call("trim", {inner});
  std::string fn = "trim";
  size_t k = nextSig(inner, 0);
  if (k < from && inner[k].kind == Kind::Word) {
    const std::string w = upper(inner[k].text);
    if (w == "LEADING" || w == "TRAILING" || w == "BOTH") {
      fn = w == "LEADING" ? "ltrim" : w == "TRAILING" ? "rtrim" : "trim";
      k = nextSig(inner, k + 1);
    }
  }
  std::vector<Tokens> args{slice(inner, from + 1, inner.size())};
  Tokens chars = slice(inner, k, from);
  bool hasChars = std::any_of(chars.begin(), chars.end(), isSignificant);
  if (hasChars) args.push_back(chars);
  return call(fn, args);
}

// Rewrites function forms SQLite does not know; works inside out.
Tokens rewriteFunctions(const StatementShape& shape, const Tokens& in) {
  Tokens out;
  for (size_t i = 0; i < in.size(); ++i) {
    const Token& t = in[i];
    if (t.kind != Kind::Word) {
      out.push_back(t);
      continue;
    }
    const std::string w = upper(t.text);
    if (w == "CURRENT_DATE" || w == "CURRENT_TIME" || w == "CURRENT_TIMESTAMP") {
      const char* fn = w == "CURRENT_DATE" ? "date" : w == "CURRENT_TIME" ? "time" : "datetime";
      out.push_back(wordToken(std::string(fn) + "('now', 'localtime')"));
      continue;
    }
    size_t open = nextSig(in, i + 1);
    const bool call = open < in.size() && isPunct(in[open], "(");
    if (!call || (w != "CAST" && w != "EXTRACT" && w != "SUBSTRING" && w != "TRIM")) {
      out.push_back(t);
      continue;
    }
    size_t close = matchingParen(in, open, shape.text);
    Tokens inner = rewriteFunctions(shape, Tokens(in.begin() + static_cast<long>(open) + 1, in.begin() + static_cast<long>(close)));
    Tokens replaced;
    if (w == "CAST") replaced = rewriteCast(shape, inner, callAsWritten(shape, t, in[close], inner));
    else if (w == "EXTRACT") replaced = rewriteExtract(shape, inner, callAsWritten(shape, t, in[close], inner));
    else if (w == "SUBSTRING") replaced = rewriteSubstring(shape, inner);
    else replaced = rewriteTrim(inner);
    for (Token& r : replaced)  // the call stands where the user wrote the function
      if (r.origin == std::string::npos) r.origin = t.origin;
    out.insert(out.end(), replaced.begin(), replaced.end());
    i = close;
  }
  return out;
}

}  // namespace

void rewriteFunctionSpellings(StatementShape& shape) { shape.tokens = rewriteFunctions(shape, shape.tokens); }

}  // namespace engine
