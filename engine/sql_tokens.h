// Tokens of an SQL statement, for rewriting that must never touch what is
// inside quotes or comments.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "storage/ascii_case.h"

namespace engine::sql {

enum class Kind { Space, Comment, Word, Number, SingleQuoted, DoubleQuoted, BackQuoted, Punct };

struct Token {
  Kind kind;
  std::string text;         // as written, quotes included
  bool identifier = false;  // a double-quoted token that must stay an identifier
  size_t origin = std::string::npos;  // where it starts in the user's statement; npos for one a rewrite made
};

using Tokens = std::vector<Token>;

// The most a statement may hold: bytes, and parentheses open at once.
// Every pass over a statement reads its tokens, so these bound the time and
// memory of each (a pass may recurse by parentheses or copy the tokens). No
// statement a script line can hold comes near the length, and SQLite's own
// parser takes no deeper nesting.
inline constexpr std::size_t kMaxStatementBytes = 65536;
inline constexpr int kMaxNesting = 100;

// Throws EDBEngineError for an unterminated quote or comment, and for a
// statement beyond the bounds above.
Tokens tokenize(const std::string& statement);

bool isWordChar(unsigned char c);
// Keywords and names fold as ASCII (storage/ascii_case.h).
inline std::string upper(std::string s) { return storage::asciiUpper(std::move(s)); }
inline std::string lower(std::string s) { return storage::asciiLower(std::move(s)); }
// The statement shortened for a message.
std::string excerpt(const std::string& statement);
// The 1-based column, in characters, of byte `offset` of `statement`, as an
// editor shows it.
size_t columnOf(const std::string& statement, size_t offset);

std::string unquote(const Token& t);                       // 'O''Brien' -> O'Brien
std::string quoteWith(const std::string& text, char q);   // O'Brien, '\'' -> 'O''Brien'
Token identifierToken(const std::string& name);
Token wordToken(const std::string& w);
Token punctToken(const std::string& p);
Token spaceToken();
// Puts `replacement` in the place of `at`, keeping where the user wrote it.
void respell(Token& at, Token replacement);

bool isSignificant(const Token& t);  // not blank, not a comment
bool isWord(const Token& t, const char* upperCaseWord);
bool isPunct(const Token& t, const char* p);
// The next significant token at or after i (t.size() when none), the
// previous one before i (npos when none).
size_t nextSig(const Tokens& t, size_t i);
size_t prevSig(const Tokens& t, size_t i);
// The ')' that closes the '(' at `open`; throws naming the statement.
size_t matchingParen(const Tokens& t, size_t open, const std::string& statement);
std::string joinText(const Tokens& t, size_t from, size_t to);
std::string trimSpaces(const std::string& s);

}  // namespace engine::sql
