#include "engine/sql_tokens.h"

#include <cctype>

#include "engine/errors.h"

namespace engine::sql {

static bool isWordStart(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
bool isWordChar(unsigned char c) { return std::isalnum(c) || c == '_' || c == '$' || c >= 0x80; }

std::string excerpt(const std::string& statement) {
  return statement.size() > 200 ? statement.substr(0, 197) + "..." : statement;
}

void respell(Token& at, Token replacement) {
  replacement.origin = at.origin;
  at = std::move(replacement);
}

size_t columnOf(const std::string& statement, size_t offset) {
  size_t column = 1;
  for (size_t i = 0; i < offset && i < statement.size(); ++i)
    if ((static_cast<unsigned char>(statement[i]) & 0xC0) != 0x80) ++column;  // not a UTF-8 continuation byte
  return column;
}

std::vector<Token> tokenize(const std::string& s) {
  if (s.size() > kMaxStatementBytes)
    throw EDBEngineError("The statement is " + std::to_string(s.size()) + " bytes long, more than the " +
                         std::to_string(kMaxStatementBytes) + " a statement may have: " + excerpt(s));
  std::vector<Token> out;
  int depth = 0;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t j = i + 1;
    Kind kind = Kind::Punct;
    if (std::isspace(c)) {
      while (j < n && std::isspace(static_cast<unsigned char>(s[j]))) ++j;
      kind = Kind::Space;
    } else if (c == '-' && i + 1 < n && s[i + 1] == '-') {
      j = s.find('\n', i);
      j = j == std::string::npos ? n : j;
      kind = Kind::Comment;
    } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      j = s.find("*/", i + 2);
      if (j == std::string::npos) {
        throw EDBEngineError("the comment at column " + std::to_string(columnOf(s, i)) +
                             " is never closed (*/) in statement: " + excerpt(s));
      }
      j += 2;
      kind = Kind::Comment;
    } else if (c == '\'' || c == '"' || c == '`') {
      // A doubled quote inside stands for one quote character.
      for (;;) {
        j = s.find(static_cast<char>(c), j);
        if (j == std::string::npos) {
          throw EDBEngineError("the quote " + std::string(1, static_cast<char>(c)) + " at column " +
                               std::to_string(columnOf(s, i)) + " is never closed in statement: " + excerpt(s));
        }
        if (j + 1 < n && s[j + 1] == static_cast<char>(c)) {
          j += 2;
          continue;
        }
        ++j;
        break;
      }
      kind = c == '\'' ? Kind::SingleQuoted : c == '"' ? Kind::DoubleQuoted : Kind::BackQuoted;
    } else if (std::isdigit(c) || (c == '.' && i + 1 < n && std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
      while (j < n && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '.')) {
        // 1e-5 keeps its sign
        if ((s[j] == 'e' || s[j] == 'E') && j + 1 < n && (s[j + 1] == '-' || s[j + 1] == '+')) ++j;
        ++j;
      }
      kind = Kind::Number;
    } else if (isWordStart(c)) {
      while (j < n && isWordChar(static_cast<unsigned char>(s[j]))) ++j;
      kind = Kind::Word;
    } else {
      static const char* const kTwoChar[] = {"<=", ">=", "<>", "!=", "||", "==", "::"};
      for (const char* op : kTwoChar) {
        if (s.compare(i, 2, op) == 0) {
          j = i + 2;
          break;
        }
      }
    }
    if (kind == Kind::Punct && c == '(' && ++depth > kMaxNesting)
      throw EDBEngineError("Parentheses are nested more than " + std::to_string(kMaxNesting) +
                           " deep in statement: " + excerpt(s));
    if (kind == Kind::Punct && c == ')') --depth;
    out.push_back({kind, s.substr(i, j - i), false, i});
    i = j;
  }
  return out;
}

std::string unquote(const Token& t) {
  const char q = t.text.front();
  std::string inner = t.text.substr(1, t.text.size() - 2);
  std::string out;
  for (size_t i = 0; i < inner.size(); ++i) {
    out += inner[i];
    if (inner[i] == q && i + 1 < inner.size() && inner[i + 1] == q) ++i;
  }
  return out;
}

std::string quoteWith(const std::string& text, char q) {
  std::string out(1, q);
  for (char c : text) {
    out += c;
    if (c == q) out += q;
  }
  out += q;
  return out;
}

Token identifierToken(const std::string& name) { return {Kind::DoubleQuoted, quoteWith(name, '"'), true}; }
Token wordToken(const std::string& w) { return {Kind::Word, w}; }
Token punctToken(const std::string& p) { return {Kind::Punct, p}; }
Token spaceToken() { return {Kind::Space, " "}; }

bool isSignificant(const Token& t) { return t.kind != Kind::Space && t.kind != Kind::Comment; }
bool isWord(const Token& t, const char* w) { return t.kind == Kind::Word && upper(t.text) == w; }
bool isPunct(const Token& t, const char* p) { return t.kind == Kind::Punct && t.text == p; }


// Index of the next significant token at or after `i`, or tokens.size().
size_t nextSig(const Tokens& t, size_t i) {
  while (i < t.size() && !isSignificant(t[i])) ++i;
  return i;
}
// Index of the previous significant token before `i`, or npos.
size_t prevSig(const Tokens& t, size_t i) {
  while (i > 0) {
    --i;
    if (isSignificant(t[i])) return i;
  }
  return std::string::npos;
}

// The ')' that closes the '(' at `open`.
size_t matchingParen(const Tokens& t, size_t open, const std::string& statement) {
  int depth = 0;
  for (size_t i = open; i < t.size(); ++i) {
    if (isPunct(t[i], "(")) ++depth;
    if (isPunct(t[i], ")") && --depth == 0) return i;
  }
  throw EDBEngineError("Missing ')' in statement: " + excerpt(statement));
}

std::string joinText(const Tokens& t, size_t from, size_t to) {
  std::string s;
  for (size_t i = from; i < to && i < t.size(); ++i) s += t[i].text;
  return s;
}

std::string trimSpaces(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace engine::sql
