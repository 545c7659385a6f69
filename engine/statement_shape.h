// The shape of one statement of the dialect, read once from its tokens
// (statement_reader.h): what kind it is, the tables it names and the file
// each resolves to, every column it names and the table that column belongs
// to, its literals and its subqueries, each with a scope of its own. The
// translation passes (translation_passes.h) and the data definition
// statements (ddl.h) work from it.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/sql_tokens.h"
#include "storage/table.h"

namespace engine {

// What the reader learns about one table a statement names.
struct ResolvedTable {
  std::string name;                                                 // the name SQLite knows it by
  std::vector<std::pair<std::string, storage::ColumnKind>> columns;  // which words name fields
};

// Maps a table name as written ("estudiantes", "Grupos.DB") to the table of
// the folder; throws when there is none.
using TableResolver = std::function<ResolvedTable(const std::string& writtenName)>;

// "estudiantes" of "estudiantes.db" (or of "../2019/estudiantes.db"), the
// name a table is qualified by.
std::string tableBaseName(const std::string& written);

enum class StatementKind { Select, Insert, Update, Delete, CreateTable, AlterTable, DropTable, CreateIndex, DropIndex, Other };

struct TableReference {
  size_t begin = 0, end = 0;  // token span of the name as written
  std::string written;        // unquoted name as written
  std::string alias;          // "" when none
  bool insertTarget = false;  // INSERT INTO t: takes no alias
  bool derived = false;       // FROM (SELECT ...) x: `alias` names a subquery, no file
  ResolvedTable table;        // the file it resolves to, and its columns
  std::string sqliteName;     // set by the translation: the name columns qualify it by, when it gave one
};

// Where a column reference resolves: in the table `table` of the scope
// `outward` levels out from its own (0 its own scope, 1 the enclosing one,
// as in a correlated subquery), or nowhere (table < 0: a select-list alias,
// a name no table has).
struct ColumnReference {
  size_t token = 0;       // the column name's token
  std::string qualifier;  // unquoted, as written; "" when bare
  std::string name;       // unquoted
  int outward = 0;
  int table = -1;
};

struct Literal {
  enum class Form { Number, Text, DoubleQuotedText, Logical };
  size_t token = 0;
  Form form = Form::Number;
};

// One SELECT (or the statement itself) with the names it sees. A compound
// SELECT (UNION, EXCEPT, INTERSECT) has no tables of its own: each part is
// one of its subqueries, spanning the part without the compound word.
struct Scope {
  size_t begin = 0, end = 0;  // token span; a subquery's excludes its parentheses
  std::vector<TableReference> tables;
  std::vector<ColumnReference> columns;
  std::vector<Literal> literals;
  std::vector<Scope> subqueries;
};

// A column type as written in a data definition: NAME [(size [, scale])].
struct ColumnType {
  std::string name;  // upper case
  std::optional<int> size, scale;
};

struct ColumnDefinition {
  std::string name;
  ColumnType type;
};

// The parts of CREATE/ALTER/DROP TABLE and CREATE/DROP INDEX.
struct DefinitionShape {
  std::string table;                      // as written, unquoted
  std::vector<ColumnDefinition> columns;  // CREATE TABLE's, ALTER TABLE's ADD
  std::vector<std::string> primaryKey;    // CREATE TABLE
  std::vector<std::string> dropped;       // ALTER TABLE's DROP
  std::string index;                      // CREATE INDEX, DROP INDEX
  std::vector<std::string> indexColumns;
  bool unique = false, descending = false;
};

struct StatementShape {
  std::string text;  // as the user wrote it, for messages
  StatementKind kind = StatementKind::Other;
  sql::Tokens tokens;  // without a trailing ';'; aliases and INSERT column lists marked as identifiers
  Scope scope;         // data manipulation statements
  DefinitionShape definition;
  std::set<std::string> fieldNames;  // lower case, of every table the statement names
  std::vector<size_t> functionWords;  // FROM, FOR, LEADING ... of EXTRACT, SUBSTRING and TRIM

  // Every reference to a table file (derived tables left out), of every
  // scope, in the order written.
  std::vector<TableReference*> fileTables();
  std::vector<const TableReference*> fileTables() const;
  // Whether a (double-quoted) word names a field of one of the statement's tables.
  bool namesColumn(const std::string& name) const;
  // Calls `f` with every column reference of every scope and the table it
  // resolves to (nullptr when none).
  void forEachColumn(const std::function<void(const ColumnReference&, const TableReference*)>& f) const;
  // Inserts tokens at `at`, or replaces the tokens [begin, end), keeping
  // every other position of the shape on its token.
  void insert(size_t at, const sql::Tokens& inserted);
  void replace(size_t begin, size_t end, const sql::Tokens& replacement);

  [[noreturn]] void fail(const std::string& what) const;  // what " in statement: " the statement
};

}  // namespace engine
