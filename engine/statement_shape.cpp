#include "engine/statement_shape.h"

#include <algorithm>
#include <cstddef>

#include "engine/errors.h"

namespace engine {

using namespace sql;

namespace {

void collectTables(const Scope& s, std::vector<const TableReference*>& out) {
  for (const TableReference& t : s.tables) out.push_back(&t);
  for (const Scope& sub : s.subqueries) collectTables(sub, out);
}

void collectColumns(const Scope& s, std::vector<const ColumnReference*>& out) {
  for (const ColumnReference& c : s.columns) out.push_back(&c);
  for (const Scope& sub : s.subqueries) collectColumns(sub, out);
}

// Moves a position at or after `at` by `by` tokens.
void shift(size_t& position, size_t at, std::ptrdiff_t by) {
  if (position >= at) position = static_cast<size_t>(static_cast<std::ptrdiff_t>(position) + by);
}

void shiftScope(Scope& s, size_t at, std::ptrdiff_t by) {
  shift(s.begin, at, by);
  shift(s.end, at, by);
  for (TableReference& t : s.tables) {
    shift(t.begin, at, by);
    shift(t.end, at, by);
  }
  for (ColumnReference& c : s.columns) shift(c.token, at, by);
  for (Literal& l : s.literals) shift(l.token, at, by);
  for (Scope& sub : s.subqueries) shiftScope(sub, at, by);
}

}  // namespace

std::vector<const TableReference*> StatementShape::allTables() const {
  std::vector<const TableReference*> out;
  collectTables(scope, out);
  return out;
}

std::vector<const ColumnReference*> StatementShape::allColumns() const {
  std::vector<const ColumnReference*> out;
  collectColumns(scope, out);
  return out;
}

bool StatementShape::namesColumn(const std::string& name) const { return fieldNames.count(lower(name)) > 0; }

void StatementShape::replace(size_t begin, size_t end, const Tokens& replacement) {
  tokens.erase(tokens.begin() + static_cast<long>(begin), tokens.begin() + static_cast<long>(end));
  tokens.insert(tokens.begin() + static_cast<long>(begin), replacement.begin(), replacement.end());
  const auto by = static_cast<std::ptrdiff_t>(replacement.size()) - static_cast<std::ptrdiff_t>(end - begin);
  shiftScope(scope, std::max(end, begin + 1), by);
  for (size_t& w : functionWords) shift(w, std::max(end, begin + 1), by);
}

void StatementShape::insert(size_t at, const Tokens& inserted) {
  tokens.insert(tokens.begin() + static_cast<long>(at), inserted.begin(), inserted.end());
  shiftScope(scope, at, static_cast<std::ptrdiff_t>(inserted.size()));
  for (size_t& w : functionWords) shift(w, at, static_cast<std::ptrdiff_t>(inserted.size()));
}

void StatementShape::fail(const std::string& what) const {
  throw EDBEngineError(what + " in statement: " + excerpt(text));
}

}  // namespace engine
