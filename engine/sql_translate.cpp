#include "engine/sql_translate.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "engine/division_guard.h"
#include "engine/errors.h"
#include "engine/quantified_comparison.h"
#include "engine/sql_tokens.h"

namespace engine {

using namespace sql;

namespace {

// Words that end a table list or cannot be a table alias.
const std::set<std::string>& clauseWords() {
  static const std::set<std::string> words = {
      "WHERE", "GROUP", "ORDER", "HAVING", "UNION", "EXCEPT", "INTERSECT", "JOIN",  "LEFT",   "RIGHT",
      "INNER", "FULL",  "OUTER", "CROSS",  "NATURAL", "ON",     "USING",   "LIMIT", "SET",    "VALUES",
      "SELECT", "FROM", "AS",    "INTO",   "WINDOW", "RETURNING", "DEFAULT", "OFFSET", "AND", "OR", "NOT"};
  return words;
}

class Translator {
 public:
  Translator(const std::string& statement, const TableResolver& resolve) : statement_(statement), resolve_(resolve) {}

  Translation run() {
    Tokens tokens = tokenize(statement_);
    dropTrailingSemicolon(tokens);
    learnColumns(tokens);
    nameComputedColumns(tokens);
    tokens = rewriteFunctions(tokens);
    rewriteTables(tokens);
    rewriteFileQualifiers(tokens);
    rewriteQuotedLiterals(tokens);
    quoteKeywordNames(tokens);
    rewriteQuantifiedComparisons(tokens, statement_);
    guardDivisors(tokens, statement_);
    Translation result;
    for (const Token& t : tokens) result.sql += t.text;
    result.tables = tables_;
    return result;
  }

 private:
  const std::string& statement_;
  const TableResolver& resolve_;
  std::vector<std::string> tables_;
  std::map<std::string, ResolvedTable> resolved_;  // by lower-case name as written
  std::set<std::string> columnNames_;              // lower case, of every table the statement names
  std::map<std::string, std::string> qualifiers_;  // lower-case file name -> the alias it was given

  [[noreturn]] void fail(const std::string& what) const {
    throw EDBEngineError(what + " in statement: " + excerpt(statement_));
  }

  void dropTrailingSemicolon(Tokens& t) const {
    for (size_t i = 0; i < t.size(); ++i) {
      if (!isPunct(t[i], ";")) continue;
      if (nextSig(t, i + 1) != t.size()) fail("Only one statement is allowed");
      t.erase(t.begin() + static_cast<long>(i), t.end());
      return;
    }
  }

  // SQLite names a computed column after its text; once rewritten, that text
  // would be ours. Give every computed item of the outer select list the text
  // the user wrote, so listings show it.
  void nameComputedColumns(Tokens& t) const {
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
      auto [from, to] = *it;
      bool rewritten = false;
      for (size_t k = from; k < to; ++k) {
        const size_t before = prevSig(t, k);
        const bool afterDot = before != std::string::npos && isPunct(t[before], ".");
        const size_t after = nextSig(t, k + 1);
        const bool qualifier = after < t.size() && isPunct(t[after], ".");
        if (t[k].kind == Kind::DoubleQuoted && !afterDot && !qualifier && !namesColumn(t[k])) rewritten = true;
        if (isPunct(t[k], "/") || isPunct(t[k], "%")) rewritten = true;  // the divisor gets a guard
        if (isQuantifier(t, k)) rewritten = true;
        if (t[k].kind == Kind::Word) {
          const std::string w = upper(t[k].text);
          if (w == "CAST" || w == "EXTRACT" || w == "SUBSTRING" || w == "TRIM" || w.starts_with("CURRENT_")) {
            rewritten = true;
          }
        }
      }
      // An item that ends in an alias (`expr AS x` or `expr x`) keeps it.
      size_t last = prevSig(t, to);
      size_t beforeLast = last == std::string::npos ? last : prevSig(t, last);
      bool aliased = false;
      if (beforeLast != std::string::npos && beforeLast >= from) {
        const Token& a = t[last];
        const Token& b = t[beforeLast];
        const bool nameLike = a.kind == Kind::Word || a.kind == Kind::DoubleQuoted;
        static const std::set<std::string> operators = {"AND", "OR",   "NOT",  "IS",   "IN",  "LIKE",
                                                        "BETWEEN", "ESCAPE", "ELSE", "THEN", "WHEN", "CASE"};
        const bool operand = isPunct(b, ")") || b.kind == Kind::Number || b.kind == Kind::SingleQuoted ||
                             b.kind == Kind::DoubleQuoted || (b.kind == Kind::Word && !operators.count(upper(b.text)));
        aliased = isWord(b, "AS") || (nameLike && operand);
      }
      if (!rewritten || aliased || last == std::string::npos) continue;
      const std::string original = trimSpaces(joinText(t, from, to));
      t.insert(t.begin() + static_cast<long>(last + 1),
               {spaceToken(), wordToken("AS"), spaceToken(), identifierToken(original)});
    }
  }

  // Rewrites function forms SQLite does not know; works inside out.
  Tokens rewriteFunctions(const Tokens& in) const {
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
      size_t close = matchingParen(in, open, statement_);
      Tokens inner = rewriteFunctions(Tokens(in.begin() + static_cast<long>(open) + 1, in.begin() + static_cast<long>(close)));
      Tokens replaced;
      if (w == "CAST") replaced = rewriteCast(inner);
      else if (w == "EXTRACT") replaced = rewriteExtract(inner);
      else if (w == "SUBSTRING") replaced = rewriteSubstring(inner);
      else replaced = rewriteTrim(inner);
      out.insert(out.end(), replaced.begin(), replaced.end());
      i = close;
    }
    return out;
  }

  // Position of the last top-level occurrence of `word` in `t`, or npos.
  static size_t topLevelWord(const Tokens& t, const char* word, bool last = false) {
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

  static Tokens call(const std::string& fn, const std::vector<Tokens>& args) {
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

  static Tokens slice(const Tokens& t, size_t from, size_t to) {
    return Tokens(t.begin() + static_cast<long>(std::min(from, t.size())),
                  t.begin() + static_cast<long>(std::min(to, t.size())));
  }

  Tokens rewriteCast(const Tokens& inner) const {
    size_t as = topLevelWord(inner, "AS", true);
    if (as == std::string::npos) fail("CAST without AS");
    Tokens value = slice(inner, 0, as);
    Tokens type = slice(inner, as + 1, inner.size());
    std::vector<std::string> words;  // type name words and numbers
    for (const Token& t : type) {
      if (t.kind == Kind::Word || t.kind == Kind::Number) words.push_back(upper(t.text));
    }
    if (words.empty()) fail("CAST without a type");
    const std::string& name = words[0];
    auto number = [&](size_t k) { return k < words.size() && std::isdigit(static_cast<unsigned char>(words[k][0])) ? words[k] : ""; };
    if (name == "CHAR" || name == "CHARACTER" || name == "VARCHAR") {
      size_t k = name == "CHARACTER" && words.size() > 1 && words[1] == "VARYING" ? 2 : 1;
      std::string n = number(k);
      return call("lsql_char", {value, {{Kind::Number, n.empty() ? "-1" : n}}});
    }
    if (name == "DATE") return call("lsql_date", {value});
    if (name == "TIME") return call("lsql_time", {value});
    if (name == "TIMESTAMP") return call("lsql_timestamp", {value});
    if (name == "BOOLEAN") return call("lsql_boolean", {value});
    if (name == "SMALLINT" || name == "INTEGER" || name == "INT") return call("lsql_integer", {value});
    if (name == "NUMERIC" || name == "DECIMAL" || name == "FLOAT" || name == "MONEY" || name == "DOUBLE" ||
        name == "REAL") {
      std::string scale = number(2);
      Tokens real = call("lsql_number", {value});
      return scale.empty() ? real : call("round", {real, {{Kind::Number, scale}}});
    }
    fail("Cannot CAST to " + name);
  }

  Tokens rewriteExtract(const Tokens& inner) const {
    size_t from = topLevelWord(inner, "FROM");
    size_t field = nextSig(inner, 0);
    if (from == std::string::npos || field >= from || inner[field].kind != Kind::Word) fail("EXTRACT needs a field and FROM");
    const std::string f = upper(inner[field].text);
    static const std::set<std::string> fields = {"YEAR", "MONTH", "DAY", "HOUR", "MINUTE", "SECOND"};
    if (!fields.count(f)) fail("EXTRACT cannot take " + f);
    return call("lsql_extract", {{{Kind::SingleQuoted, quoteWith(f, '\'')}}, slice(inner, from + 1, inner.size())});
  }

  Tokens rewriteSubstring(const Tokens& inner) const {
    size_t from = topLevelWord(inner, "FROM");
    if (from == std::string::npos) return call("substr", {inner});  // substring(s, n, m) is SQLite's own
    size_t forWord = topLevelWord(inner, "FOR");
    std::vector<Tokens> args{slice(inner, 0, from)};
    if (forWord == std::string::npos) {
      args.push_back(slice(inner, from + 1, inner.size()));
    } else {
      args.push_back(slice(inner, from + 1, forWord));
      args.push_back(slice(inner, forWord + 1, inner.size()));
    }
    return call("substr", args);
  }

  Tokens rewriteTrim(const Tokens& inner) const {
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

  // ---- table references -------------------------------------------------

  struct TableRef {
    size_t begin, end;    // token span of the name as written
    std::string name;     // unquoted name as written
    bool aliased = false;
  };

  // Reads a table name at `i`: word, word '.' word, or a quoted name.
  bool readTableName(const Tokens& t, size_t i, TableRef& ref) const {
    if (i >= t.size()) return false;
    if (t[i].kind == Kind::SingleQuoted || t[i].kind == Kind::DoubleQuoted || t[i].kind == Kind::BackQuoted) {
      ref = {i, i + 1, unquote(t[i])};
      return true;
    }
    if (t[i].kind != Kind::Word || clauseWords().count(upper(t[i].text))) return false;
    ref = {i, i + 1, t[i].text};
    // name.ext with no blanks around the dot
    if (i + 2 < t.size() && isPunct(t[i + 1], ".") && t[i + 2].kind == Kind::Word) {
      ref = {i, i + 3, t[i].text + "." + t[i + 2].text};
    }
    return true;
  }

  // After a table name: an optional alias (AS x, or a plain word). Returns
  // the index after it.
  size_t skipAlias(Tokens& t, size_t i, bool& aliased) const {
    size_t k = nextSig(t, i);
    aliased = false;
    if (k < t.size() && isWord(t[k], "AS")) {
      aliased = true;
      size_t a = nextSig(t, k + 1);
      if (a < t.size() && t[a].kind == Kind::DoubleQuoted) t[a].identifier = true;
      return a + 1;
    }
    if (k < t.size() && ((t[k].kind == Kind::Word && !clauseWords().count(upper(t[k].text))) ||
                         t[k].kind == Kind::DoubleQuoted)) {
      aliased = true;
      t[k].identifier = true;
      return k + 1;
    }
    return i;
  }

  // Every table reference of the statement, in order. Marks the tokens that
  // must stay names (aliases, INSERT column lists).
  std::vector<TableRef> findTables(Tokens& t) const {
    std::vector<TableRef> refs;
    std::vector<size_t> insertColumnLists;  // '(' after an INSERT target
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i].kind != Kind::Word) continue;
      const std::string w = upper(t[i].text);
      const bool list = w == "FROM";
      if (w != "FROM" && w != "JOIN" && w != "INTO" && w != "UPDATE") continue;
      size_t k = nextSig(t, i + 1);
      for (;;) {
        if (k < t.size() && isPunct(t[k], "(")) break;  // a derived table: its own FROM is found later
        TableRef ref;
        if (!readTableName(t, k, ref)) break;
        size_t after = ref.end;
        if (w == "INTO") {
          size_t p = nextSig(t, after);
          if (p < t.size() && isPunct(t[p], "(")) insertColumnLists.push_back(p);
        } else {
          after = skipAlias(t, ref.end, ref.aliased);
        }
        refs.push_back(ref);
        k = nextSig(t, after);
        if (!list || k >= t.size() || !isPunct(t[k], ",")) break;
        k = nextSig(t, k + 1);
      }
    }
    // Double-quoted names in an INSERT column list are columns.
    for (size_t p : insertColumnLists) {
      size_t close = matchingParen(t, p, statement_);
      for (size_t k = p; k < close; ++k) t[k].identifier = true;
    }
    return refs;
  }

  const ResolvedTable& resolved(const std::string& writtenName) {
    auto it = resolved_.find(lower(writtenName));
    if (it == resolved_.end()) it = resolved_.emplace(lower(writtenName), resolve_(writtenName)).first;
    return it->second;
  }

  // Resolves every table first: which words name columns decides how a
  // double-quoted word reads.
  void learnColumns(Tokens& t) {
    for (const TableRef& ref : findTables(t))
      for (const auto& column : resolved(ref.name).columns) columnNames_.insert(lower(column.first));
  }

  // A double-quoted word that names a field of one of the statement's
  // tables: outside a qualifier it is that field ("Date", the usual spelling
  // of a field named like a keyword), not a text.
  bool namesColumn(const Token& t) const {
    return t.kind == Kind::DoubleQuoted && columnNames_.count(lower(unquote(t))) > 0;
  }

  void rewriteTables(Tokens& t) {
    const std::vector<TableRef> refs = findTables(t);
    // A base name used twice (x.db and x.dbf) cannot alias either. Names
    // with an alias of their own do not count: in UPDATE x SET a = (SELECT
    // ... FROM x y WHERE y.k = x.k) the outer x still needs its name.
    std::map<std::string, int> baseUses;
    for (const TableRef& r : refs)
      if (!r.aliased) ++baseUses[lower(baseName(r.name))];

    for (auto it = refs.rbegin(); it != refs.rend(); ++it) {
      const std::string file = resolved(it->name).name;
      tables_.push_back(file);
      Tokens replacement{identifierToken(lower(file))};
      const std::string base = baseName(it->name);
      const bool isInsertTarget = isWord(t[prevSig(t, it->begin)], "INTO");
      if (!it->aliased && !isInsertTarget && baseUses[lower(base)] == 1) {
        replacement.insert(replacement.end(), {spaceToken(), wordToken("AS"), spaceToken(), identifierToken(base)});
        qualifiers_[lower(it->name)] = qualifiers_[lower(file)] = base;
      }
      t.erase(t.begin() + static_cast<long>(it->begin), t.begin() + static_cast<long>(it->end));
      t.insert(t.begin() + static_cast<long>(it->begin), replacement.begin(), replacement.end());
    }
    std::reverse(tables_.begin(), tables_.end());
  }

  // A quoted file name as a column's qualifier ("estudiantes.db".nombres,
  // the spelling that tells x.db from x.dbf) names the table by what SQLite
  // knows it as in this statement: its alias when it got one.
  void rewriteFileQualifiers(Tokens& t) const {
    for (size_t i = 0; i < t.size(); ++i) {
      const bool quoted = t[i].kind == Kind::SingleQuoted || t[i].kind == Kind::DoubleQuoted;
      const size_t next = nextSig(t, i + 1);
      if (!quoted || t[i].identifier || next >= t.size() || !isPunct(t[next], ".")) continue;
      const auto alias = qualifiers_.find(lower(unquote(t[i])));
      t[i] = identifierToken(alias == qualifiers_.end() ? unquote(t[i]) : alias->second);
    }
  }

  static std::string baseName(const std::string& name) {
    size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  }

  // ---- fields named like SQLite's keywords ------------------------------

  // Words with a meaning in the dialect's statements: they stay keywords
  // even where a field has that name, as in the classic engine.
  static const std::set<std::string>& dialectWords() {
    static const std::set<std::string> words = {
        "SELECT", "DISTINCT", "ALL",   "FROM",    "WHERE", "GROUP",  "BY",     "HAVING",  "ORDER",   "ASC",
        "DESC",   "UNION",    "INTERSECT", "EXCEPT", "JOIN", "INNER", "LEFT",  "RIGHT",   "FULL",    "OUTER",
        "CROSS",  "NATURAL",  "ON",    "USING",   "AS",    "AND",    "OR",     "NOT",     "IN",      "IS",
        "NULL",   "BETWEEN",  "LIKE",  "ESCAPE",  "EXISTS", "CASE",  "WHEN",   "THEN",    "ELSE",    "END",
        "CAST",   "INSERT",   "INTO",  "VALUES",  "UPDATE", "SET",   "DELETE", "CURRENT_DATE", "CURRENT_TIME",
        "CURRENT_TIMESTAMP"};
    return words;
  }

  // A field named like a word only SQLite reserves (limit, index, default,
  // collate ...) is a name in the dialect, bare or after a qualifier: it
  // reaches SQLite double-quoted. After a qualifier any keyword is a name.
  void quoteKeywordNames(Tokens& t) const {
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i].kind != Kind::Word) continue;
      const std::string& w = t[i].text;
      if (!sqlite3_keyword_check(w.data(), static_cast<int>(w.size()))) continue;
      const size_t prev = prevSig(t, i), next = nextSig(t, i + 1);
      if (next < t.size() && isPunct(t[next], "(")) continue;  // a function call
      const bool afterDot = prev != std::string::npos && isPunct(t[prev], ".");
      if (afterDot || (columnNames_.count(lower(w)) && !dialectWords().count(upper(w)))) t[i] = identifierToken(w);
    }
  }

  // ---- quoted literals --------------------------------------------------

  void rewriteQuotedLiterals(Tokens& t) const {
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
      if (tok.kind != Kind::DoubleQuoted || tok.identifier || afterDot || beforeDot || namesColumn(tok)) continue;
      if (prev != std::string::npos && isWord(t[prev], "AS")) continue;
      // The target of an assignment in SET names a column.
      const bool setTarget = inSet && depth == setDepth && prev != std::string::npos &&
                             (isWord(t[prev], "SET") || isPunct(t[prev], ",")) && next < t.size() &&
                             isPunct(t[next], "=");
      if (setTarget) continue;
      tok = {Kind::SingleQuoted, quoteWith(unquote(tok), '\'')};
    }
  }
};

}  // namespace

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
  return Translator(statement, resolve).run();
}

}  // namespace engine
