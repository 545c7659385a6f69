// SQL functions the translated statements call (see translation_passes.h), and
// Unicode-aware replacements for SQLite's ASCII-only upper() and lower().
//
//   lsql_char(x, n)       text of x cut to n characters; whole numbers without ".0"
//   lsql_date(x, c)       ISO date from ISO or US (m/d/y) text, or a timestamp's date; NULL stays NULL
//   lsql_time(x, c)       HH:MM:SS from 24-hour or AM/PM text, or a timestamp's time of day
//   lsql_timestamp(x, c)  ISO date and time; a date is its midnight
//   lsql_boolean(x, c)    1/0 from TRUE/FALSE/T/F/1/0
//   lsql_integer(x, c)    whole number, error for text that is not a number
//   lsql_number(x, c)     real number, error for text that is not a number
// where c is the CAST as the user wrote it, which names the expression in
// the error for a value that does not convert.
//   lsql_extract(f, x, c) YEAR/MONTH/DAY/HOUR/MINUTE/SECOND of a date, time or timestamp
//   lsql_divisor(x)       x, or the error "Division by zero" (see division_guard.h)
//
// lsql_update_row, the aggregate an UPDATE's scan form calls, is registered
// with its writer by update_scan.h.
#pragma once

struct sqlite3;

namespace engine {

int registerSqlFunctions(sqlite3* db);

}  // namespace engine
