#include "engine/sql_functions.h"

#include <sqlite3.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "storage/errors.h"
#include "storage/table.h"
#include "storage/value.h"

namespace engine {

namespace {

std::string textOf(sqlite3_value* v) {
  const unsigned char* p = sqlite3_value_text(v);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_value_bytes(v))) : std::string();
}

void resultText(sqlite3_context* ctx, const std::string& s) {
  sqlite3_result_text64(ctx, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// Text of a number as the old engine showed it in a CHAR cast: whole reals
// lose their ".0".
std::string numberText(sqlite3_value* v) {
  if (sqlite3_value_type(v) == SQLITE_FLOAT) {
    const double d = sqlite3_value_double(v);
    if (d == std::trunc(d) && std::fabs(d) < 1e15) return std::to_string(static_cast<long long>(d));
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.15g", d);
    return buf;
  }
  return textOf(v);
}

// The first n characters (not bytes) of UTF-8 text.
std::string firstChars(const std::string& s, sqlite3_int64 n) {
  if (n < 0) return s;
  int32_t i = 0;
  const int32_t length = static_cast<int32_t>(s.size());
  for (sqlite3_int64 k = 0; k < n && i < length; ++k) U8_FWD_1(s.data(), i, length);
  return s.substr(0, static_cast<size_t>(i));
}

void lsqlChar(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  resultText(ctx, firstChars(numberText(argv[0]), sqlite3_value_int64(argv[1])));
}

// The error of a CAST whose value does not convert, naming the CAST as written.
void castError(sqlite3_context* ctx, sqlite3_value** argv, const storage::Value& in, const std::string& why) {
  const std::string message = textOf(argv[1]) + ": cannot convert " + in.describe() + why;
  sqlite3_result_error(ctx, message.c_str(), -1);
}

storage::Value valueOf(sqlite3_value* v) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER: return storage::Value::integer(sqlite3_value_int64(v));
    case SQLITE_FLOAT: return storage::Value::real(sqlite3_value_double(v));
    default: return storage::Value::text(textOf(v));
  }
}

// Applies a storage coercion, so casts accept exactly what table columns do.
void coerceTo(sqlite3_context* ctx, sqlite3_value** argv, storage::ColumnKind kind, const char* typeName) {
  sqlite3_value* v = argv[0];
  if (sqlite3_value_type(v) == SQLITE_NULL) return sqlite3_result_null(ctx);
  const storage::Value in = valueOf(v);
  storage::Column column;
  column.name = typeName;
  column.kind = kind;
  try {
    storage::Value out = storage::coerce(in, column, "CAST");
    if (out.isInteger()) sqlite3_result_int64(ctx, out.asInteger());
    else if (out.isReal()) sqlite3_result_double(ctx, out.asReal());
    else resultText(ctx, out.asText());
  } catch (const storage::TableError&) {
    castError(ctx, argv, in, std::string(" to ") + typeName);
  }
}

// A date, time or timestamp from text that holds one; the parts a CAST
// keeps of another kind: a timestamp's date or time of day, a date's
// midnight. A time has no date, a date no time of day: those are errors.
void castToMoment(sqlite3_context* ctx, sqlite3_value** argv, storage::ColumnKind kind, const char* typeName) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  if (sqlite3_value_type(argv[0]) == SQLITE_TEXT) {
    const std::string text = textOf(argv[0]);
    const std::string timestamp = storage::parseTimestamp(text);
    std::string out;
    if (kind == storage::ColumnKind::Date) out = timestamp.empty() ? storage::parseDate(text) : timestamp.substr(0, 10);
    if (kind == storage::ColumnKind::Time) {
      out = storage::parseTime(text);
      if (out.empty() && !timestamp.empty() && !storage::parseDate(text).size()) out = timestamp.substr(11);
    }
    if (kind == storage::ColumnKind::Timestamp) out = timestamp;
    if (!out.empty()) return resultText(ctx, out);
  }
  castError(ctx, argv, valueOf(argv[0]), std::string(" to ") + typeName);
}

void lsqlDate(sqlite3_context* ctx, int, sqlite3_value** argv) { castToMoment(ctx, argv, storage::ColumnKind::Date, "DATE"); }
void lsqlTime(sqlite3_context* ctx, int, sqlite3_value** argv) { castToMoment(ctx, argv, storage::ColumnKind::Time, "TIME"); }
void lsqlTimestamp(sqlite3_context* ctx, int, sqlite3_value** argv) {
  castToMoment(ctx, argv, storage::ColumnKind::Timestamp, "TIMESTAMP");
}
void lsqlBoolean(sqlite3_context* ctx, int, sqlite3_value** argv) {
  coerceTo(ctx, argv, storage::ColumnKind::Logical, "BOOLEAN");
}
void lsqlNumber(sqlite3_context* ctx, int, sqlite3_value** argv) {
  coerceTo(ctx, argv, storage::ColumnKind::Number, "NUMERIC");
}
// A real truncated to a whole number, or an error when no 64-bit integer holds it.
void truncatedResult(sqlite3_context* ctx, sqlite3_value** argv, double d, const storage::Value& in) {
  const double whole = std::trunc(d);
  if (whole >= -9223372036854775808.0 && whole < 9223372036854775808.0) {
    return sqlite3_result_int64(ctx, static_cast<sqlite3_int64>(whole));
  }
  castError(ctx, argv, in, " to INTEGER: out of range");
}

void lsqlInteger(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // Reals are truncated as SQL casts do; text must be a number.
  if (sqlite3_value_type(argv[0]) == SQLITE_FLOAT) {
    const double d = sqlite3_value_double(argv[0]);
    return truncatedResult(ctx, argv, d, storage::Value::real(d));
  }
  if (sqlite3_value_type(argv[0]) == SQLITE_TEXT) {
    storage::Value in = storage::Value::text(textOf(argv[0]));
    storage::Column column;
    column.kind = storage::ColumnKind::Number;
    double d;
    try {
      d = storage::coerce(in, column, "CAST").asReal();
    } catch (const storage::TableError&) {
      return castError(ctx, argv, in, " to INTEGER");
    }
    return truncatedResult(ctx, argv, d, in);
  }
  coerceTo(ctx, argv, storage::ColumnKind::Integer, "INTEGER");
}

void lsqlExtract(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[1]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  const std::string field = textOf(argv[0]);
  const std::string text = textOf(argv[1]);
  std::string date = storage::parseDate(text.substr(0, text.find_first_of(" T")));
  std::string time;
  if (date.empty()) {
    time = storage::parseTime(text);
  } else {
    std::string ts = storage::parseTimestamp(text);
    time = ts.empty() ? "" : ts.substr(11);
  }
  auto number = [](const std::string& s, size_t at, size_t n) { return std::stoll(s.substr(at, n)); };
  if (!date.empty()) {
    if (field == "YEAR") return sqlite3_result_int64(ctx, number(date, 0, 4));
    if (field == "MONTH") return sqlite3_result_int64(ctx, number(date, 5, 2));
    if (field == "DAY") return sqlite3_result_int64(ctx, number(date, 8, 2));
  }
  if (!time.empty()) {
    if (field == "HOUR") return sqlite3_result_int64(ctx, number(time, 0, 2));
    if (field == "MINUTE") return sqlite3_result_int64(ctx, number(time, 3, 2));
    if (field == "SECOND") return sqlite3_result_int64(ctx, number(time, 6, 2));
  }
  const std::string message = textOf(argv[2]) + ": '" + text + "' has no " + field;
  sqlite3_result_error(ctx, message.c_str(), -1);
}

// A divisor as it is, or an error for zero: SQLite would give NULL. Text
// counts as the number SQLite's arithmetic makes of it ('0', 'abc': zero).
void lsqlDivisor(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) != SQLITE_NULL && sqlite3_value_double(argv[0]) == 0.0) {
    return sqlite3_result_error(ctx, "Division by zero", -1);
  }
  sqlite3_result_value(ctx, argv[0]);
}

// upper()/lower() over all of Unicode, as the tables' own letters need.
template <bool Upper>
void changeCase(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  const std::string in = textOf(argv[0]);
  std::string out;
  out.reserve(in.size());
  int32_t i = 0;
  const int32_t length = static_cast<int32_t>(in.size());
  while (i < length) {
    UChar32 c;
    U8_NEXT(in.data(), i, length, c);
    if (c < 0) c = 0xFFFD;
    c = Upper ? u_toupper(c) : u_tolower(c);
    char buf[4];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, c);
    out.append(buf, static_cast<size_t>(n));
  }
  resultText(ctx, out);
}

}  // namespace

int registerSqlFunctions(sqlite3* db) {
  const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
  struct Fn {
    const char* name;
    int args;
    void (*fn)(sqlite3_context*, int, sqlite3_value**);
  };
  const Fn functions[] = {
      {"lsql_char", 2, lsqlChar},         {"lsql_date", 2, lsqlDate},       {"lsql_time", 2, lsqlTime},
      {"lsql_timestamp", 2, lsqlTimestamp}, {"lsql_boolean", 2, lsqlBoolean}, {"lsql_integer", 2, lsqlInteger},
      {"lsql_number", 2, lsqlNumber},     {"lsql_extract", 3, lsqlExtract}, {"upper", 1, changeCase<true>},
      {"lower", 1, changeCase<false>},    {"lsql_divisor", 1, lsqlDivisor},
  };
  for (const Fn& f : functions) {
    int rc = sqlite3_create_function_v2(db, f.name, f.args, flags, nullptr, f.fn, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

}  // namespace engine
