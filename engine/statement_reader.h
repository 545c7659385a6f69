// Reads a statement of the dialect into its shape (statement_shape.h).
//
// Table references are found after FROM (a comma list), JOIN, INTO and
// UPDATE, in every subquery, but not after the FROM of EXTRACT, SUBSTRING
// and TRIM. A qualified column resolves to the table of that alias, or, when
// the table has no alias, of that name (bare, with its extension, or quoted),
// in its own scope first and then outwards; a bare one to the table of the
// nearest scope that has a field of that name (two tables of that scope
// with the field: refused as ambiguous). A double-quoted name is a column
// after a qualifier's dot, where only a field can stand (SET's targets, an
// INSERT's column list, JOIN's USING list) and as an item of ORDER BY or
// GROUP BY; elsewhere it is a text, as in the classic engine. TRUE and
// FALSE are columns where a table in scope has that field, else literals.
// Each part of a UNION, EXCEPT or INTERSECT is a scope of its own.
#pragma once

#include <optional>
#include <string>

#include "engine/statement_shape.h"

namespace engine {

// Words with a meaning in the dialect's statements (SELECT, CAST, ANY ...,
// upper case): never a bare field's name, even where a field has that name,
// as in the classic engine.
bool isDialectWord(const std::string& upperCaseWord);

// Reads a SELECT, INSERT, UPDATE or DELETE (or any other statement SQLite
// judges); `resolve` gives each table its file and fields. Throws
// EDBEngineError for text that is not one statement or a table that is not
// there.
StatementShape readStatement(const std::string& statement, const TableResolver& resolve);

// Reads a CREATE/ALTER/DROP TABLE or CREATE/DROP INDEX statement, or returns
// nullopt for any other. Throws EDBEngineError naming the statement on a
// syntax error.
std::optional<StatementShape> readDataDefinition(const std::string& statement);

}  // namespace engine
