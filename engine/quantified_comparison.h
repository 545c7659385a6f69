// Quantified comparisons, `x op ANY (S)`, `x op SOME (S)` and `x op ALL (S)`
// for op among = <> != < <= > >=, which SQLite lacks. SQL-92 (8.7) defines
// them over the truth values of `x op s` for the rows s of S:
//   ALL:        TRUE when S is empty or every one is TRUE, FALSE when one is
//               FALSE, else UNKNOWN;
//   ANY, SOME:  TRUE when one is TRUE, FALSE when S is empty or every one is
//               FALSE, else UNKNOWN.
// `x = ANY (S)` becomes `x IN (S)` and `x <> ALL (S)` `x NOT IN (S)`: SQL-92
// defines IN that way, and SQLite's IN keeps its NULL rules. Every other one
// becomes a CASE over one scalar subquery that ranks every row of S, FALSE 0,
// UNKNOWN 1, TRUE 2 (a comparison in SQLite gives 0, 1 or NULL):
//
//   x > ALL (S)  ->  (CASE (WITH "subquery of ALL"(lsql_value) AS (S)
//                           SELECT coalesce(((x) > lsql_value) * 2, 1) AS lsql_rank FROM "subquery of ALL"
//                           WHERE lsql_rank < 2 ORDER BY lsql_rank LIMIT 1)
//                     WHEN 0 THEN 0 WHEN 1 THEN NULL ELSE 1 END)
//
// ALL takes the lowest rank below TRUE: a FALSE before an UNKNOWN, and no row
// (NULL) when every row is TRUE or there is none. ANY takes the highest rank
// above FALSE (`WHERE lsql_rank > 0 ORDER BY lsql_rank DESC`): 2 is TRUE, 1
// UNKNOWN, no row FALSE.
//
// The common table names S's one column with a name x cannot mean, while
// names in S and in x still reach the statement's tables, correlated ones
// included; SQLite carries the column's affinity and collation through it,
// so a date field of S still reads a text x as a date (column_types.h). Not
// AS MATERIALIZED: a logical field's true then no longer equals the same
// field's true (`ok <> ANY (SELECT ok ...)` went wrong).
// x stays in the select list: an aggregate over the outer query's fields
// (HAVING max(n) > ALL (S)) remains the outer query's. One over no field,
// count(*), would count S instead; the WHERE on its alias makes SQLite
// refuse that ("misuse of aggregate") rather than answer wrongly.
//
// S is read again for every x: for each row of the outer query where S does
// not stand alone, as with EXISTS, but also where it does (IN reads it once).
//
// x is what binds tighter than op in SQLite's precedence (a + 1 > ALL (S)
// compares a + 1; a < b = ANY (S) compares a < b). A keyword operator as
// tight as op before it (a LIKE b = ANY (S)) is refused: write parentheses.
#pragma once

#include <string>

#include "engine/sql_tokens.h"

namespace engine {

// Whether t[i] is the ANY, SOME or ALL of a quantified comparison.
bool isQuantifier(const sql::Tokens& t, size_t i);

// Rewrites every quantified comparison of the statement; throws naming
// `statement` for one with no left side or no subquery.
void rewriteQuantifiedComparisons(sql::Tokens& tokens, const std::string& statement);

}  // namespace engine
