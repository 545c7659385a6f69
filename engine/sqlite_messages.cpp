#include "engine/sqlite_messages.h"

#include <regex>

namespace engine {

using namespace sql;

namespace {

// The user's token that the translated SQL's byte `offset` comes from: the
// token there, or, for text a rewrite made, the nearest one before it that
// the user wrote. npos when none.
size_t userOffset(const Tokens& translated, int offset) {
  if (offset < 0) return std::string::npos;
  size_t at = 0, found = std::string::npos;
  for (const Token& t : translated) {
    if (t.origin != std::string::npos && isSignificant(t)) found = t.origin;
    at += t.text.size();
    if (at > static_cast<size_t>(offset)) break;
  }
  return found;
}

// The user's tokens, significant ones only.
Tokens significantTokens(const std::string& statement) {
  Tokens out;
  for (Token& t : tokenize(statement))
    if (isSignificant(t)) out.push_back(std::move(t));
  return out;
}

// A token in double quotes, unless it starts with a quote of its own.
std::string quoted(const std::string& text) {
  return text.starts_with('"') || text.starts_with('\'') ? text : "\"" + text + "\"";
}

// `"FORM", column 15`: the user's token at byte `origin`, with a
// qualified name's qualifier and dot (`e.nombres`) kept together.
std::string tokenAt(const std::string& statement, size_t origin) {
  const Tokens tokens = significantTokens(statement);
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].origin != origin) continue;
    std::string text = tokens[i].text;
    for (size_t k = i; k + 2 < tokens.size() && isPunct(tokens[k + 1], "."); k += 2)
      text += "." + tokens[k + 2].text;
    return quoted(text) + ", column " + std::to_string(columnOf(statement, origin));
  }
  return "column " + std::to_string(columnOf(statement, origin));
}

// A name SQLite gives without a place ("n.nada"; with `qualifier`, "n."
// for a qualifier), found in the user's statement: its spelling there and
// its column; as given when not found.
std::string spelledAsWritten(const std::string& statement, const std::string& name, bool qualifier = false) {
  const std::string part = qualifier ? name.substr(0, name.size() - 1) : name;
  const size_t dot = part.rfind('.');
  const std::string last = lower(qualifier || dot == std::string::npos ? part : part.substr(dot + 1));
  const Tokens tokens = significantTokens(statement);
  for (size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if ((t.kind != Kind::Word && t.kind != Kind::DoubleQuoted) || lower(t.kind == Kind::Word ? t.text : unquote(t)) != last) continue;
    if (qualifier && (i + 1 >= tokens.size() || !isPunct(tokens[i + 1], "."))) continue;
    size_t first = i;  // with its qualifier, as written
    while (first >= 2 && isPunct(tokens[first - 1], ".")) first -= 2;
    return tokenAt(statement, tokens[first].origin);
  }
  return name;
}

// The last token the user wrote, for a statement that ends too early.
std::string lastToken(const std::string& statement) {
  const Tokens tokens = significantTokens(statement);
  if (tokens.empty()) return "";
  const Token& last = isPunct(tokens.back(), ";") && tokens.size() > 1 ? tokens[tokens.size() - 2] : tokens.back();
  return quoted(last.text) + ", column " + std::to_string(columnOf(statement, last.origin));
}

// The INSERT's target as the user wrote it.
std::string insertTarget(const std::string& statement) {
  const Tokens tokens = significantTokens(statement);
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (!isWord(tokens[i], "INTO")) continue;
    std::string name = tokens[i + 1].text;
    if (i + 3 < tokens.size() && isPunct(tokens[i + 2], ".") && tokens[i + 3].kind == Kind::Word)
      name += "." + tokens[i + 3].text;
    return name;
  }
  return "the table";
}

// The first token of the `n`th item (from 1) of the last ORDER BY or
// GROUP BY (`clause`) of the statement: the column number SQLite refused.
std::string sortTerm(const std::string& statement, const std::string& clause, size_t n) {
  const Tokens tokens = significantTokens(statement);
  size_t at = tokens.size();
  int depth = 0;
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (isPunct(tokens[i], "(")) ++depth;
    if (isPunct(tokens[i], ")")) --depth;
    if (depth == 0 && isWord(tokens[i], clause.c_str()) && isWord(tokens[i + 1], "BY")) at = i + 2;
  }
  depth = 0;
  for (size_t item = 1; at < tokens.size(); ++at) {
    if (item == n) return tokens[at].text;
    if (isPunct(tokens[at], "(")) ++depth;
    if (isPunct(tokens[at], ")")) --depth;
    if (depth == 0 && isPunct(tokens[at], ",")) ++item;
  }
  return "term " + std::to_string(n);
}

std::string plural(const std::string& count, const char* one, const char* many) {
  return count + " " + (count == "1" ? one : many);
}

}  // namespace

std::string userMessage(const std::string& message, int errorOffset, const std::string& statement,
                        const Tokens& translated) {
  const size_t origin = userOffset(translated, errorOffset);
  const std::string where = origin == std::string::npos ? "" : tokenAt(statement, origin);
  const std::string at = where.empty() ? "" : ", at " + where;
  std::smatch m;
  if (message == "incomplete input") return "syntax error: the statement ends too early, after " + lastToken(statement);
  if (std::regex_match(message, std::regex(R"(near ".*": syntax error|unrecognized token: ".*")"))) {
    return where.empty() ? "syntax error" : "syntax error at " + where;
  }
  if (std::regex_match(message, m, std::regex(R"(no such column: (.*))"))) {
    return "unknown field " + (where.empty() ? spelledAsWritten(statement, m[1].str()) : where);
  }
  if (std::regex_match(message, m, std::regex(R"(no such table: (.*))"))) {
    const std::string written = where.empty() ? spelledAsWritten(statement, m[1].str() + ".", true) : where;
    return "no table of the statement goes by the name " + m[1].str() +
           " (a table given a correlation name goes by that name)" +
           (written.find("column ") != std::string::npos ? ", at " + written : "");
  }
  if (std::regex_match(message, m, std::regex(R"(no such function: (.*))"))) {
    return "unknown function " + (where.empty() ? m[1].str() : where);
  }
  if (std::regex_match(message, std::regex(R"(wrong number of arguments to function .*)"))) {
    return "wrong number of arguments to the function" + (where.empty() ? "" : " " + where);
  }
  if (std::regex_match(message, std::regex(R"(misuse of aggregate.*)"))) {
    return "an aggregate function cannot stand here" + at;
  }
  if (message == "all VALUES must have the same number of terms") {
    return "every row of VALUES must hold as many values as the first" + at;
  }
  if (message == "row value misused") return "a list of values stands where one value is expected" + at;
  if (std::regex_match(message, m, std::regex(R"(table subquery of (\w+) has (\d+) values for 1 columns)"))) {
    return "the subquery of " + m[1].str() + " gives " + m[2].str() + " columns where one value is expected" + at;
  }
  if (std::regex_match(message, m, std::regex(R"(sub-select returns (\d+) columns - expected 1)"))) {
    return "the subquery gives " + m[1].str() + " columns where one value is expected" + at;
  }
  if (std::regex_match(message, m, std::regex(R"((\d+)\w\w (ORDER|GROUP) BY term out of range - should be between 1 and (\d+))"))) {
    const std::string term = sortTerm(statement, m[2].str(), std::stoul(m[1].str()));
    return m[2].str() + " BY " + term + " names a column number the result does not have: it has " +
           plural(m[3].str(), "column", "columns");
  }
  if (std::regex_match(message, m, std::regex(R"(table (.*) has no column named (.*))"))) {
    return "table " + m[1].str() + " has no field " + m[2].str();
  }
  if (std::regex_match(message, m, std::regex(R"(table (.*) has (\d+) columns but (\d+) values were supplied)"))) {
    return "INSERT INTO " + insertTarget(statement) + " gives " + plural(m[3].str(), "value", "values") + " for the " +
           plural(m[2].str(), "field", "fields") + " of " + m[1].str();
  }
  if (std::regex_match(message, m, std::regex(R"((\d+) values for (\d+) columns)"))) {
    return "INSERT INTO " + insertTarget(statement) + " gives " + plural(m[1].str(), "value", "values") + " for " +
           plural(m[2].str(), "field", "fields") + " listed";
  }
  return message + at;
}

}  // namespace engine
