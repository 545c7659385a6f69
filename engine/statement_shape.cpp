#include "engine/statement_shape.h"

#include <algorithm>
#include <cstddef>

#include "engine/errors.h"

namespace engine {

using namespace sql;

namespace {

template <class S, class T>
void collectFileTables(S& s, std::vector<T*>& out) {
  for (auto& t : s.tables)
    if (!t.derived) out.push_back(&t);
  for (auto& sub : s.subqueries) collectFileTables(sub, out);
}

template <class T>
std::vector<T*> inWrittenOrder(std::vector<T*> tables) {
  std::sort(tables.begin(), tables.end(), [](T* a, T* b) { return a->begin < b->begin; });
  return tables;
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

void visitColumns(const Scope& s, std::vector<const Scope*>& outer,
                  const std::function<void(const ColumnReference&, const TableReference*)>& f) {
  for (const ColumnReference& c : s.columns) {
    const TableReference* table = nullptr;
    if (c.table >= 0) {
      const Scope& in = c.outward == 0 ? s : *outer[outer.size() - static_cast<size_t>(c.outward)];
      table = &in.tables[static_cast<size_t>(c.table)];
    }
    f(c, table);
  }
  outer.push_back(&s);
  for (const Scope& sub : s.subqueries) visitColumns(sub, outer, f);
  outer.pop_back();
}

}  // namespace

void StatementShape::forEachColumn(const std::function<void(const ColumnReference&, const TableReference*)>& f) const {
  std::vector<const Scope*> outer;
  visitColumns(scope, outer, f);
}

std::string tableBaseName(const std::string& written) {
  const size_t slash = written.find_last_of("/\\");
  const std::string file = slash == std::string::npos ? written : written.substr(slash + 1);
  const size_t dot = file.rfind('.');
  return dot == std::string::npos || dot == 0 ? file : file.substr(0, dot);
}

std::vector<TableReference*> StatementShape::fileTables() {
  std::vector<TableReference*> out;
  collectFileTables(scope, out);
  return inWrittenOrder(out);
}

std::vector<const TableReference*> StatementShape::fileTables() const {
  std::vector<const TableReference*> out;
  collectFileTables(scope, out);
  return inWrittenOrder(out);
}

bool StatementShape::namesColumn(const std::string& name) const { return fieldNames.count(lower(name)) > 0; }

void StatementShape::replace(size_t begin, size_t end, const Tokens& replaced) {
  // What replaces the user's tokens comes from where they were written.
  Tokens replacement = replaced;
  for (Token& t : replacement)
    if (t.origin == std::string::npos && begin < end) t.origin = tokens[begin].origin;
  tokens.erase(tokens.begin() + static_cast<long>(begin), tokens.begin() + static_cast<long>(end));
  tokens.insert(tokens.begin() + static_cast<long>(begin), replacement.begin(), replacement.end());
  const auto by = static_cast<std::ptrdiff_t>(replacement.size()) - static_cast<std::ptrdiff_t>(end - begin);
  shiftScope(scope, end, by);
  for (size_t& w : functionWords) shift(w, end, by);
}

void StatementShape::insert(size_t at, const Tokens& inserted) { replace(at, at, inserted); }

void StatementShape::fail(const std::string& what) const {
  throw EDBEngineError(what + " in statement: " + excerpt(text));
}

}  // namespace engine
