// The passes that turn a statement's shape (statement_shape.h) into SQLite
// SQL over our virtual tables, in the order translate() runs them. Each
// rewrites shape.tokens; the ones up to insert_columns keep the shape's
// positions valid (StatementShape::insert, replace, or one token for one)
// and decide from the shape's scopes, the later ones work on the tokens alone.
//
//   computed_column_names   select count(*)+1 ...       ->  count(*)+1 AS "count(*)+1" (text as written)
//   table_references        customer.db, "customer.db", 'Customer.DB', customer  ->  "customer.db" AS customer
//   file_qualifiers         "estudiantes.db".nombres (a column's qualifier)  ->  "estudiantes".nombres
//   literal_forms           "text" the reader found a literal  ->  'text'; E.'Emp Id', `x`  ->  "..."
//   keyword_field_names     limit, index ... as a column of a table in scope, or after a qualifier  ->  "limit"
//   insert_columns          INSERT INTO t VALUES (a, b), t with more fields  ->  INSERT INTO t ("f1", "f2") VALUES (a, b)
//   function_spellings      CAST, EXTRACT, SUBSTRING, TRIM, CURRENT_DATE/TIME/TIMESTAMP
//   quantified_comparison   x > ALL (S), x = ANY (S), x < SOME (S)  (quantified_comparison.h)
//   division_guard          a / b, a % b  ->  a / lsql_divisor(b)   (division_guard.h)
//
// The dialect's rules they implement, with their sources, are in
// docs/formats/local-sql.md: table references §2, qualifiers and quoted
// columns §3.1, keyword field names §3.2, computed column names §3.3,
// literals §4, short INSERTs §5, function spellings §6, quantified
// comparisons §7, division by zero §8.
#pragma once

#include <string>
#include <vector>

#include "engine/statement_shape.h"

namespace engine {

void nameComputedColumns(StatementShape& shape);
// Returns the files of the statement's tables in the order written.
std::vector<std::string> rewriteTableReferences(StatementShape& shape);
void rewriteFileQualifiers(StatementShape& shape);
void rewriteLiteralForms(StatementShape& shape);
void quoteKeywordNamedFields(StatementShape& shape);
void nameInsertColumns(StatementShape& shape);
void rewriteFunctionSpellings(StatementShape& shape);

}  // namespace engine
