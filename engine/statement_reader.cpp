#include "engine/statement_reader.h"

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <set>

#include "engine/errors.h"

namespace engine {

using namespace sql;

// ---- data manipulation statements ---------------------------------------

bool isDialectWord(const std::string& w) {
  static const std::set<std::string> words = {
      "SELECT", "DISTINCT", "ALL",   "FROM",    "WHERE", "GROUP",  "BY",     "HAVING",  "ORDER",   "ASC",
      "DESC",   "UNION",    "INTERSECT", "EXCEPT", "JOIN", "INNER", "LEFT",  "RIGHT",   "FULL",    "OUTER",
      "CROSS",  "NATURAL",  "ON",    "USING",   "AS",    "AND",    "OR",     "NOT",     "IN",      "IS",
      "NULL",   "BETWEEN",  "LIKE",  "ESCAPE",  "EXISTS", "CASE",  "WHEN",   "THEN",    "ELSE",    "END",
      "CAST",   "INSERT",   "INTO",  "VALUES",  "UPDATE", "SET",   "DELETE", "CURRENT_DATE", "CURRENT_TIME",
      "CURRENT_TIMESTAMP", "ANY", "SOME"};
  return words.count(w) > 0;
}

namespace {

// Words that end a table list or cannot be a table alias.
const std::set<std::string>& clauseWords() {
  static const std::set<std::string> words = {
      "WHERE", "GROUP", "ORDER", "HAVING", "UNION", "EXCEPT", "INTERSECT", "JOIN",  "LEFT",   "RIGHT",
      "INNER", "FULL",  "OUTER", "CROSS",  "NATURAL", "ON",     "USING",   "LIMIT", "SET",    "VALUES",
      "SELECT", "FROM", "AS",    "INTO",   "WINDOW", "RETURNING", "DEFAULT", "OFFSET", "AND", "OR", "NOT"};
  return words;
}

bool isQuoted(const Token& t) {
  return t.kind == Kind::SingleQuoted || t.kind == Kind::DoubleQuoted || t.kind == Kind::BackQuoted;
}

class Reader {
 public:
  Reader(StatementShape& shape, const TableResolver& resolve)
      : shape_(shape), t_(shape.tokens), resolve_(resolve), role_(t_.size(), Role::None) {}

  void read() {
    markFunctionWords();
    markSetTargets();
    shape_.scope = {0, t_.size()};
    readStructure(shape_.scope);
    resolveTables();
    std::vector<const Scope*> outer;
    readNames(shape_.scope, outer);
  }

 private:
  enum class Role : char { None, TableName, Alias, FunctionWord, InsertColumn, SetTarget };

  StatementShape& shape_;
  Tokens& t_;
  const TableResolver& resolve_;
  std::vector<Role> role_;

  bool afterDot(size_t i) const {
    const size_t p = prevSig(t_, i);
    return p != std::string::npos && isPunct(t_[p], ".");
  }
  bool beforeDot(size_t i) const {
    const size_t n = nextSig(t_, i + 1);
    return n < t_.size() && isPunct(t_[n], ".");
  }

  // FROM and FOR inside EXTRACT, SUBSTRING and TRIM, EXTRACT's field and
  // TRIM's LEADING/TRAILING/BOTH are syntax, not table lists or names.
  void markFunctionWords() {
    for (size_t i = 0; i < t_.size(); ++i) {
      if (t_[i].kind != Kind::Word) continue;
      const std::string w = upper(t_[i].text);
      if (w != "EXTRACT" && w != "SUBSTRING" && w != "TRIM") continue;
      const size_t open = nextSig(t_, i + 1);
      if (open >= t_.size() || !isPunct(t_[open], "(")) continue;
      const size_t close = matchingParen(t_, open, shape_.text);
      const size_t first = nextSig(t_, open + 1);
      if (first < close && t_[first].kind == Kind::Word &&
          (w == "EXTRACT" || isWord(t_[first], "LEADING") || isWord(t_[first], "TRAILING") || isWord(t_[first], "BOTH"))) {
        mark(first);
      }
      int depth = 0;
      for (size_t k = open + 1; k < close; ++k) {
        if (isPunct(t_[k], "(")) ++depth;
        if (isPunct(t_[k], ")")) --depth;
        if (depth == 0 && (isWord(t_[k], "FROM") || isWord(t_[k], "FOR"))) mark(k);
      }
    }
  }
  // UPDATE t SET a = ..., "b" = ...: each name assigned to is a column of t,
  // whatever its quotes.
  void markSetTargets() {
    if (shape_.kind != StatementKind::Update) return;
    int depth = 0;
    bool inSet = false;
    for (size_t i = 0; i < t_.size(); ++i) {
      if (isPunct(t_[i], "(")) ++depth;
      if (isPunct(t_[i], ")")) --depth;
      if (depth != 0) continue;
      if (isWord(t_[i], "SET")) inSet = true;
      if (isWord(t_[i], "WHERE") || isWord(t_[i], "FROM")) inSet = false;
      if (!inSet || (t_[i].kind != Kind::Word && t_[i].kind != Kind::DoubleQuoted)) continue;
      const size_t prev = prevSig(t_, i), next = nextSig(t_, i + 1);
      if (prev != std::string::npos && (isWord(t_[prev], "SET") || isPunct(t_[prev], ",")) && next < t_.size() &&
          isPunct(t_[next], "=")) {
        role_[i] = Role::SetTarget;
      }
    }
  }

  void mark(size_t k) {
    role_[k] = Role::FunctionWord;
    shape_.functionWords.push_back(k);
  }

  // Subqueries and table references of `s`, recursively.
  void readStructure(Scope& s) {
    if (readCompoundParts(s)) return;
    for (size_t i = s.begin; i < s.end; ++i) {
      if (isPunct(t_[i], "(")) {
        const size_t close = matchingParen(t_, i, shape_.text);
        const size_t first = nextSig(t_, i + 1);
        if (first < close && isWord(t_[first], "SELECT")) {
          Scope sub{i + 1, close};
          readStructure(sub);
          s.subqueries.push_back(std::move(sub));
          const size_t before = prevSig(t_, i);
          i = close;
          if (before != std::string::npos && (isWord(t_[before], "FROM") || isWord(t_[before], "JOIN"))) {
            i = readDerivedTable(s, close);
          }
        }
        continue;
      }
      if (t_[i].kind != Kind::Word || role_[i] == Role::FunctionWord) continue;
      const std::string w = upper(t_[i].text);
      if (w == "FROM" || w == "JOIN" || w == "INTO" || w == "UPDATE") i = readTableList(s, i, w == "FROM", w == "INTO");
    }
  }

  // SELECT ... UNION [ALL] SELECT ... (EXCEPT, INTERSECT): each part a
  // scope of its own under `s`. A trailing ORDER BY falls in the last part.
  bool readCompoundParts(Scope& s) {
    std::vector<size_t> words;
    int depth = 0;
    for (size_t i = s.begin; i < s.end; ++i) {
      if (isPunct(t_[i], "(")) ++depth;
      if (isPunct(t_[i], ")")) --depth;
      if (depth == 0 && (isWord(t_[i], "UNION") || isWord(t_[i], "EXCEPT") || isWord(t_[i], "INTERSECT"))) {
        words.push_back(i);
      }
    }
    if (words.empty()) return false;
    size_t begin = s.begin;
    words.push_back(s.end);
    for (size_t word : words) {
      Scope part{begin, word};
      readStructure(part);
      s.subqueries.push_back(std::move(part));
      begin = word + 1;
    }
    return true;
  }

  // The table references after the word at `i`; returns the last index read.
  size_t readTableList(Scope& s, size_t i, bool list, bool into) {
    size_t k = nextSig(t_, i + 1);
    size_t last = i;
    for (;;) {
      if (k < t_.size() && isPunct(t_[k], "(")) break;  // a derived table: its subquery is read on its own
      TableReference ref;
      if (!readTableName(k, ref)) break;
      for (size_t n = ref.begin; n < ref.end; ++n) role_[n] = Role::TableName;
      size_t after = ref.end;
      if (into) {
        ref.insertTarget = true;
        const size_t p = nextSig(t_, after);
        if (p < t_.size() && isPunct(t_[p], "(")) {
          const size_t close = matchingParen(t_, p, shape_.text);
          // Double-quoted names in an INSERT column list are columns.
          for (size_t c = p; c < close; ++c) {
            t_[c].identifier = true;
            if (t_[c].kind == Kind::Word || t_[c].kind == Kind::DoubleQuoted) role_[c] = Role::InsertColumn;
          }
        }
      } else {
        after = readAlias(ref);
      }
      s.tables.push_back(std::move(ref));
      last = after - 1;
      k = nextSig(t_, after);
      if (!list || k >= t_.size() || !isPunct(t_[k], ",")) break;
      k = nextSig(t_, k + 1);
    }
    return last;
  }

  // FROM (SELECT ...) x: the alias of a derived table, and the tables listed
  // after it. Returns the last index read.
  size_t readDerivedTable(Scope& s, size_t close) {
    TableReference ref;
    ref.derived = true;
    ref.begin = ref.end = close + 1;
    const size_t after = readAlias(ref, false);
    if (ref.alias.empty()) return close;
    s.tables.push_back(std::move(ref));
    const size_t comma = nextSig(t_, after);
    if (comma < t_.size() && isPunct(t_[comma], ",")) return readTableList(s, comma, true, false);
    return after - 1;
  }

  // A table name at `i`: word, word '.' word, or a quoted name.
  bool readTableName(size_t i, TableReference& ref) const {
    if (i >= t_.size()) return false;
    if (isQuoted(t_[i])) {
      ref.begin = i, ref.end = i + 1, ref.written = unquote(t_[i]);
      return true;
    }
    if (t_[i].kind != Kind::Word || clauseWords().count(upper(t_[i].text))) return false;
    ref.begin = i, ref.end = i + 1, ref.written = t_[i].text;
    // name.ext with no blanks around the dot
    if (i + 2 < t_.size() && isPunct(t_[i + 1], ".") && t_[i + 2].kind == Kind::Word) {
      ref.end = i + 3;
      ref.written = t_[i].text + "." + t_[i + 2].text;
    }
    return true;
  }

  // After a table name: an optional alias (AS x, or a plain word). Returns
  // the index after it.
  // A derived table's alias is left as written.
  size_t readAlias(TableReference& ref, bool markIdentifier = true) {
    const size_t k = nextSig(t_, ref.end);
    size_t a = k;
    if (k < t_.size() && isWord(t_[k], "AS")) {
      a = nextSig(t_, k + 1);
      if (a < t_.size() && t_[a].kind == Kind::DoubleQuoted && markIdentifier) t_[a].identifier = true;
    } else if (k < t_.size() && ((t_[k].kind == Kind::Word && !clauseWords().count(upper(t_[k].text))) ||
                                 t_[k].kind == Kind::DoubleQuoted)) {
      if (markIdentifier) t_[k].identifier = true;
    } else {
      return ref.end;
    }
    if (a < t_.size()) {
      ref.alias = t_[a].kind == Kind::Word ? t_[a].text : unquote(t_[a]);
      role_[a] = Role::Alias;
    }
    return a + 1;
  }

  // Every table in the order written, each name asked for once: which words
  // name fields decides how the rest of the statement reads.
  void resolveTables() {
    std::map<std::string, ResolvedTable> resolved;  // by lower-case name as written
    for (TableReference* ref : shape_.fileTables()) {
      auto it = resolved.find(lower(ref->written));
      if (it == resolved.end()) it = resolved.emplace(lower(ref->written), resolve_(ref->written)).first;
      ref->table = it->second;
      for (const auto& column : ref->table.columns) shape_.fieldNames.insert(lower(column.first));
    }
  }

  // Columns and literals of `s`, then of its subqueries.
  void readNames(Scope& s, std::vector<const Scope*>& outer) {
    size_t nextSub = 0;
    for (size_t i = s.begin; i < s.end; ++i) {
      if (nextSub < s.subqueries.size() && i == s.subqueries[nextSub].begin) {
        i = s.subqueries[nextSub++].end;  // its ')'
        continue;
      }
      readName(s, i, outer);
    }
    outer.push_back(&s);
    for (Scope& sub : s.subqueries) readNames(sub, outer);
    outer.pop_back();
  }

  void readName(Scope& s, size_t i, const std::vector<const Scope*>& outer) {
    const Token& tok = t_[i];
    if (role_[i] == Role::TableName || role_[i] == Role::Alias || role_[i] == Role::FunctionWord) return;
    if (role_[i] == Role::SetTarget) {  // a field of the UPDATE's own table, whatever FROM adds
      const std::string name = isQuoted(tok) ? unquote(tok) : tok.text;
      s.columns.push_back({i, "", name, 0, !s.tables.empty() && hasColumn(s.tables[0], lower(name)) ? 0 : -1});
      return;
    }
    if (role_[i] == Role::InsertColumn) {  // a column of the INSERT target
      // A scope split off by UNION or EXCEPT may hold the list but not its table.
      const auto target = std::find_if(s.tables.begin(), s.tables.end(), [](const auto& t) { return t.insertTarget; });
      s.columns.push_back({i, "", tok.kind == Kind::Word ? tok.text : unquote(tok), 0,
                           target == s.tables.end() ? -1 : static_cast<int>(target - s.tables.begin())});
      return;
    }
    if (tok.kind == Kind::Number) {
      s.literals.push_back({i, Literal::Form::Number});
      return;
    }
    const bool qualified = afterDot(i);
    if (tok.kind != Kind::Word && !isQuoted(tok) && !(qualified && isPunct(tok, "*"))) return;
    if (beforeDot(i)) return;  // a qualifier: read with its column
    if (!qualified) {
      if (tok.kind == Kind::SingleQuoted) {
        s.literals.push_back({i, Literal::Form::Text});
        return;
      }
      if (tok.kind == Kind::DoubleQuoted) {
        const size_t p = prevSig(t_, i);
        if (tok.identifier || (p != std::string::npos && (isWord(t_[p], "AS") || endsOperand(t_[p])))) return;  // an alias
        // A constant would order or group nothing: there "x" names a field,
        // or a result column SQLite finds.
        if (isSortItem(s, i) || inUsingList(i)) {
          readColumnInScope(s, outer, i, unquote(tok));
          return;
        }
        // Unqualified, "x" is a text, whatever fields the tables have.
        s.literals.push_back({i, Literal::Form::DoubleQuotedText});
        return;
      }
      if (tok.kind == Kind::Word && (isWord(tok, "TRUE") || isWord(tok, "FALSE"))) {
        if (!readColumnInScope(s, outer, i, tok.text)) s.literals.push_back({i, Literal::Form::Logical});
        return;
      }
      if (tok.kind == Kind::Word && !isWordName(i)) return;
    }
    ColumnReference ref{i, "", isQuoted(tok) ? unquote(tok) : tok.text, 0, -1};
    if (qualified) {
      const size_t q = prevSig(t_, prevSig(t_, i));
      if (q == std::string::npos || (t_[q].kind != Kind::Word && !isQuoted(t_[q]))) return;
      ref.qualifier = t_[q].kind == Kind::Word ? t_[q].text : unquote(t_[q]);
    }
    resolveColumn(s, outer, ref);
    s.columns.push_back(std::move(ref));
  }

  // Whether the token at `i` is in the field list of JOIN ... USING (a, b).
  bool inUsingList(size_t i) const {
    int depth = 0;
    for (size_t k = i; k-- > 0;) {
      if (isPunct(t_[k], ")")) ++depth;
      if (!isPunct(t_[k], "(")) continue;
      if (depth-- > 0) continue;
      const size_t before = prevSig(t_, k);
      return before != std::string::npos && isWord(t_[before], "USING");
    }
    return false;
  }

  // Whether the token at `i` is a whole item of the ORDER BY or GROUP BY
  // list of `s`.
  bool isSortItem(const Scope& s, size_t i) const {
    const size_t p = prevSig(t_, i), n = nextSig(t_, i + 1);
    const bool endsItem = n >= s.end || isPunct(t_[n], ",") || isWord(t_[n], "ASC") || isWord(t_[n], "DESC") ||
                          (t_[n].kind == Kind::Word && clauseWords().count(upper(t_[n].text)));
    if (p == std::string::npos || !endsItem) return false;
    if (isWord(t_[p], "BY")) return true;
    if (!isPunct(t_[p], ",")) return false;
    int depth = 0;
    for (size_t k = p; k-- > s.begin;) {
      if (isPunct(t_[k], ")")) ++depth;
      if (isPunct(t_[k], "(")) {
        if (depth == 0) return false;
        --depth;
      }
      if (depth != 0 || t_[k].kind != Kind::Word) continue;
      if (isWord(t_[k], "BY")) return true;
      if (clauseWords().count(upper(t_[k].text)) || isWord(t_[k], "HAVING")) return false;
    }
    return false;
  }

  // Records the bare name at `i` as a column when a table in scope has that
  // field; returns whether it did.
  bool readColumnInScope(Scope& s, const std::vector<const Scope*>& outer, size_t i, const std::string& name) {
    ColumnReference ref{i, "", name, 0, -1};
    resolveColumn(s, outer, ref);
    if (ref.table < 0) return false;
    s.columns.push_back(std::move(ref));
    return true;
  }

  // Whether the bare word at `i` names a column rather than being a keyword,
  // a function, an alias or a type.
  bool isWordName(size_t i) const {
    const std::string w = upper(t_[i].text);
    if (isDialectWord(w)) return false;
    const size_t next = nextSig(t_, i + 1);
    if (next < t_.size() && isPunct(t_[next], "(")) return false;  // a function call
    const size_t prev = prevSig(t_, i);
    if (prev != std::string::npos && isWord(t_[prev], "AS")) return false;  // an alias or CAST's type
    if (prev != std::string::npos && endsOperand(t_[prev])) return false;  // `expr x`: an alias
    // Words only SQLite reserves (limit, index ...) are names where a field has that name.
    if (sqlite3_keyword_check(w.data(), static_cast<int>(w.size()))) return shape_.namesColumn(w);
    return true;
  }

  // Whether `t` ends an operand, so that a word right after it is an alias.
  bool endsOperand(const Token& t) const {
    if (isPunct(t, ")") || t.kind == Kind::Number || isQuoted(t)) return true;
    if (t.kind != Kind::Word || isDialectWord(upper(t.text))) return false;
    return !sqlite3_keyword_check(t.text.data(), static_cast<int>(t.text.size())) || shape_.namesColumn(t.text);
  }

  static bool hasColumn(const TableReference& t, const std::string& name) {
    for (const auto& c : t.table.columns)
      if (lower(c.first) == name) return true;
    return false;
  }

  static bool isNamed(const TableReference& t, const std::string& qualifier) {
    if (t.derived || !t.alias.empty()) return lower(t.alias) == qualifier;
    return lower(t.written) == qualifier || lower(tableBaseName(t.written)) == qualifier || lower(t.table.name) == qualifier;
  }

  void resolveColumn(const Scope& s, const std::vector<const Scope*>& outer, ColumnReference& ref) const {
    const std::string name = lower(ref.name), qualifier = lower(ref.qualifier);
    const Scope* scope = &s;
    for (int out = 0; scope; ++out) {
      for (size_t k = 0; k < scope->tables.size(); ++k) {
        const TableReference& t = scope->tables[k];
        if (t.insertTarget) continue;  // only its column list names its fields
        if (qualifier.empty() ? hasColumn(t, name) : isNamed(t, qualifier)) {
          if (qualifier.empty()) refuseAmbiguous(*scope, k, out == 0 ? ref.token : std::string::npos, ref.name);
          ref.outward = out;
          ref.table = static_cast<int>(k);
          return;
        }
      }
      scope = static_cast<size_t>(out) < outer.size() ? outer[outer.size() - 1 - static_cast<size_t>(out)] : nullptr;
    }
    ref.outward = 0;
    ref.table = -1;
  }

  // A bare name that a later table of `s` has too is refused, as SQLite
  // refuses it, naming the tables, except where USING or NATURAL joins the
  // tables and in ORDER BY and GROUP BY, where a result column's name comes
  // first. `token` is the name's position when it lies in `s`.
  void refuseAmbiguous(const Scope& s, size_t found, size_t token, const std::string& name) const {
    std::string tables = s.tables[found].written;
    for (size_t k = found + 1; k < s.tables.size(); ++k)
      if (!s.tables[k].insertTarget && hasColumn(s.tables[k], lower(name))) tables += ", " + s.tables[k].written;
    if (tables == s.tables[found].written) return;
    for (size_t i = s.begin; i < s.end; ++i) {
      if (isWord(t_[i], "USING") || isWord(t_[i], "NATURAL")) return;
      if (i < token && (isWord(t_[i], "ORDER") || isWord(t_[i], "GROUP"))) return;
    }
    const std::string where = token < t_.size() && t_[token].origin != std::string::npos
                                  ? ", column " + std::to_string(columnOf(shape_.text, t_[token].origin))
                                  : "";
    shape_.fail("ambiguous field name " + name + where + ": " + tables +
                " each have one; qualify it with its table's name");
  }
};

StatementKind kindOf(const Tokens& t) {
  const size_t i = nextSig(t, 0);
  if (i >= t.size() || t[i].kind != Kind::Word) return StatementKind::Other;
  const std::string w = upper(t[i].text);
  if (w == "SELECT") return StatementKind::Select;
  if (w == "INSERT") return StatementKind::Insert;
  if (w == "UPDATE") return StatementKind::Update;
  if (w == "DELETE") return StatementKind::Delete;
  return StatementKind::Other;
}

// The tokens of `statement` without the one trailing ';' allowed.
Tokens statementTokens(const std::string& statement) {
  Tokens t = tokenize(statement);
  for (size_t i = 0; i < t.size(); ++i) {
    if (!isPunct(t[i], ";")) continue;
    if (nextSig(t, i + 1) != t.size()) {
      throw EDBEngineError("Only one statement is allowed in statement: " + excerpt(statement));
    }
    t.erase(t.begin() + static_cast<long>(i), t.end());
    break;
  }
  return t;
}

}  // namespace

StatementShape readStatement(const std::string& statement, const TableResolver& resolve) {
  StatementShape shape;
  shape.text = statement;
  shape.tokens = statementTokens(statement);
  shape.kind = kindOf(shape.tokens);
  Reader(shape, resolve).read();
  return shape;
}

// ---- data definition statements -----------------------------------------

namespace {

// A cursor over the significant tokens of one statement.
class Parser {
 public:
  explicit Parser(StatementShape& shape) : shape_(shape) {
    for (Token& t : tokenize(shape.text))
      if (isSignificant(t)) tokens_.push_back(std::move(t));
    // One trailing ';' is allowed, as for every statement.
    if (!tokens_.empty() && isPunct(tokens_.back(), ";")) tokens_.pop_back();
  }

  const Token& peek() const {
    static const Token end{Kind::Punct, ""};
    return pos_ >= tokens_.size() ? end : tokens_[pos_];
  }
  bool acceptWord(const char* w) {
    if (!isWord(peek(), w)) return false;
    ++pos_;
    return true;
  }
  bool acceptPunct(const char* p) {
    if (!isPunct(peek(), p)) return false;
    ++pos_;
    return true;
  }
  void expectPunct(const char* p) {
    if (!acceptPunct(p)) failHere(std::string("'") + p + "' expected");
  }
  void expectEnd() {
    if (pos_ < tokens_.size()) failHere("Unexpected '" + peek().text + "'");
  }

  // A table name: word, word.ext, or a quoted name.
  std::string tableName() {
    const Token& t = peek();
    if (t.kind == Kind::SingleQuoted || t.kind == Kind::DoubleQuoted) {
      ++pos_;
      return unquote(t);
    }
    if (t.kind != Kind::Word) failHere("Table name expected");
    std::string name = t.text;
    ++pos_;
    if (acceptPunct(".")) {
      if (peek().kind != Kind::Word) failHere("Table name expected");
      name += "." + peek().text;
      ++pos_;
    }
    return name;
  }

  // A column name: word or double-quoted.
  std::string columnName() {
    const Token& t = peek();
    if (t.kind == Kind::DoubleQuoted || t.kind == Kind::SingleQuoted) {
      ++pos_;
      return unquote(t);
    }
    if (t.kind != Kind::Word) failHere("Column name expected");
    ++pos_;
    return t.text;
  }

  int number() {
    const Token& t = peek();
    if (t.kind != Kind::Number || t.text.find_first_not_of("0123456789") != std::string::npos || t.text.size() > 6) {
      failHere("Number expected");
    }
    ++pos_;
    return std::stoi(t.text);
  }

  // A column's type as written: NAME [(size [, scale])].
  ColumnType columnType(const std::string& column) {
    ColumnType type;
    if (peek().kind != Kind::Word) failHere("Type expected for column " + column);
    type.name = upper(peek().text);
    ++pos_;
    if (acceptPunct("(")) {
      type.size = number();
      if (acceptPunct(",")) type.scale = number();
      expectPunct(")");
    }
    return type;
  }

  [[noreturn]] void fail(const std::string& what) const { shape_.fail(what); }
  // A failure of what the next token should have been, saying where it is.
  [[noreturn]] void failHere(const std::string& what) const {
    if (pos_ >= tokens_.size()) shape_.fail(what + " at the end of the statement");
    shape_.fail(what + " at \"" + peek().text + "\", column " + std::to_string(columnOf(shape_.text, peek().origin)));
  }

 private:
  StatementShape& shape_;
  Tokens tokens_;
  size_t pos_ = 0;
};

// CREATE TABLE name (col type [, ...] [, PRIMARY KEY (col [, ...])])
void readCreateTable(Parser& p, DefinitionShape& d) {
  d.table = p.tableName();
  p.expectPunct("(");
  do {
    if (p.acceptWord("PRIMARY")) {
      if (!p.acceptWord("KEY")) p.failHere("KEY expected after PRIMARY");
      p.expectPunct("(");
      do d.primaryKey.push_back(p.columnName());
      while (p.acceptPunct(","));
      p.expectPunct(")");
      continue;
    }
    std::string name = p.columnName();
    ColumnType type = p.columnType(name);
    d.columns.push_back({std::move(name), std::move(type)});
  } while (p.acceptPunct(","));
  p.expectPunct(")");
  p.expectEnd();
  if (d.columns.empty()) p.fail("A table needs at least one column");
  std::set<std::string> seen;
  for (const ColumnDefinition& column : d.columns)
    if (!seen.insert(lower(column.name)).second) p.fail("Column " + column.name + " appears twice");
}

// ALTER TABLE t ADD [COLUMN] col type | DROP [COLUMN] col [, ...]
void readAlterTable(Parser& p, DefinitionShape& d) {
  d.table = p.tableName();
  std::set<std::string> seen;
  do {
    const bool add = p.acceptWord("ADD");
    if (!add && !p.acceptWord("DROP")) p.failHere("ADD or DROP expected");
    p.acceptWord("COLUMN");
    std::string name = p.columnName();
    if (!seen.insert(lower(name)).second) p.fail("Column " + name + " appears twice");
    if (add) {
      ColumnType type = p.columnType(name);
      d.columns.push_back({std::move(name), std::move(type)});
    } else {
      d.dropped.push_back(std::move(name));
    }
  } while (p.acceptPunct(","));
  p.expectEnd();
}

// CREATE [UNIQUE] [ASC | DESC] INDEX name ON t (col [, col ...])
void readCreateIndex(Parser& p, DefinitionShape& d) {
  d.unique = p.acceptWord("UNIQUE");
  if (p.acceptWord("DESC")) {
    d.descending = true;
  } else {
    p.acceptWord("ASC");
  }
  if (!p.acceptWord("INDEX")) p.failHere("INDEX expected");
  d.index = p.columnName();
  if (!p.acceptWord("ON")) p.failHere("ON expected after the index name");
  d.table = p.tableName();
  p.expectPunct("(");
  std::set<std::string> seen;
  do {
    d.indexColumns.push_back(p.columnName());
    if (!seen.insert(lower(d.indexColumns.back())).second) p.fail("Column " + d.indexColumns.back() + " appears twice");
  } while (p.acceptPunct(","));
  p.expectPunct(")");
  p.expectEnd();
}

// DROP INDEX t.name, DROP INDEX t.PRIMARY; the table part may be a file
// name (t.db.name) or quoted ("t.db".name).
void readDropIndex(Parser& p, DefinitionShape& d) {
  std::vector<std::string> parts;
  const bool quotedTable = p.peek().kind == Kind::DoubleQuoted || p.peek().kind == Kind::SingleQuoted;
  do parts.push_back(p.columnName());
  while (p.acceptPunct("."));
  p.expectEnd();
  if (parts.size() < 2 || parts.size() > (quotedTable ? 2u : 3u)) p.fail("DROP INDEX needs table.index");
  d.index = parts.back();
  parts.pop_back();
  d.table = parts.size() == 2 ? parts[0] + "." + parts[1] : parts[0];
}

}  // namespace

std::optional<StatementShape> readDataDefinition(const std::string& statement) {
  StatementShape shape;
  shape.text = statement;
  Parser p(shape);
  DefinitionShape& d = shape.definition;
  if (p.acceptWord("CREATE")) {
    if (p.acceptWord("TABLE")) {
      shape.kind = StatementKind::CreateTable;
      readCreateTable(p, d);
      return shape;
    }
    if (isWord(p.peek(), "INDEX") || isWord(p.peek(), "UNIQUE") || isWord(p.peek(), "ASC") ||
        isWord(p.peek(), "DESC")) {
      shape.kind = StatementKind::CreateIndex;
      readCreateIndex(p, d);
      return shape;
    }
    p.fail("Only CREATE TABLE and CREATE INDEX are known");
  }
  if (p.acceptWord("DROP")) {
    if (p.acceptWord("TABLE")) {
      shape.kind = StatementKind::DropTable;
      d.table = p.tableName();
      p.expectEnd();
      return shape;
    }
    if (p.acceptWord("INDEX")) {
      shape.kind = StatementKind::DropIndex;
      readDropIndex(p, d);
      return shape;
    }
    p.fail("Only DROP TABLE and DROP INDEX are known");
  }
  if (p.acceptWord("ALTER")) {
    if (p.acceptWord("TABLE")) {
      shape.kind = StatementKind::AlterTable;
      readAlterTable(p, d);
      return shape;
    }
    p.fail("Only ALTER TABLE is known");
  }
  return std::nullopt;
}

}  // namespace engine
