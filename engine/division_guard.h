// Division by zero is an error in the dialect; SQLite gives NULL instead, so
// `UPDATE t SET a = a / 0` would blank the field and succeed. Every divisor
// of `/` and `%` is wrapped in lsql_divisor(), which raises "Division by
// zero" for a zero and returns any other value unchanged:
//
//   a / b * c        ->  a / lsql_divisor(b) * c
//   a / -t.b || 'x'  ->  a / lsql_divisor(-t.b || 'x')    (|| binds tighter than /)
//   a % (b - 1)      ->  a % lsql_divisor((b - 1))
#pragma once

#include <string>

#include "engine/sql_tokens.h"

namespace engine {

void guardDivisors(sql::Tokens& tokens, const std::string& statement);

}  // namespace engine
