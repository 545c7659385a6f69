#include "engine/column_types.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include "storage/column_names.h"
#include "storage/errors.h"
#include "storage/value.h"

namespace engine {

namespace {

using storage::ColumnKind;

struct KindInfo {
  ColumnKind kind;
  const char* declaredType;  // what sqlite3_column_decltype reports
  const char* collation;     // nullptr: SQLite's BINARY
  const char* noun;          // for messages
};

// "TEXT" in a declared type gives the column text affinity (SQLite's
// datatype rules: a type name containing "TEXT" has TEXT affinity).
constexpr KindInfo kKinds[] = {
    {ColumnKind::Text, "TEXT", nullptr, "text"},
    {ColumnKind::Integer, "INTEGER", nullptr, "whole number"},
    {ColumnKind::Number, "REAL", nullptr, "number"},
    {ColumnKind::Logical, "BOOLEAN TEXT", "as_logical", "logical value"},
    {ColumnKind::Date, "DATE TEXT", "as_date", "date"},
    {ColumnKind::Time, "TIME TEXT", "as_time", "time"},
    {ColumnKind::Timestamp, "TIMESTAMP TEXT", "as_timestamp", "timestamp"},
    {ColumnKind::Memo, "MEMO", nullptr, "memo"},
    {ColumnKind::Binary, "BLOB", nullptr, "binary value"},
};

const KindInfo& infoOf(ColumnKind kind) {
  for (const KindInfo& k : kKinds)
    if (k.kind == kind) return k;
  return kKinds[0];
}

bool digitsAt(const std::string& s, size_t at, size_t n) {
  for (size_t i = at; i < at + n; ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

int numberAt(const std::string& s, size_t at, size_t n) {
  int v = 0;
  std::from_chars(s.data() + at, s.data() + at + n, v);
  return v;
}

// Column values are already canonical: recognising them without the full
// parsers keeps sorting and joining on these columns cheap.
bool isCanonicalDate(const std::string& s, size_t at = 0) {
  if (s.size() < at + 10 || s[at + 4] != '-' || s[at + 7] != '-' || !digitsAt(s, at, 4) || !digitsAt(s, at + 5, 2) ||
      !digitsAt(s, at + 8, 2)) {
    return false;
  }
  const int y = numberAt(s, at, 4), m = numberAt(s, at + 5, 2), d = numberAt(s, at + 8, 2);
  if (y < 1 || m < 1 || m > 12 || d < 1) return false;
  int y2, m2, d2;
  storage::civilFromDays(storage::daysFromCivil(y, m, d), y2, m2, d2);
  return y2 == y && m2 == m && d2 == d;
}

bool isCanonicalTime(const std::string& s, size_t at = 0) {
  return s.size() == at + 8 && s[at + 2] == ':' && s[at + 5] == ':' && digitsAt(s, at, 2) && digitsAt(s, at + 3, 2) &&
         digitsAt(s, at + 6, 2) && numberAt(s, at, 2) < 24 && numberAt(s, at + 3, 2) < 60 && numberAt(s, at + 6, 2) < 60;
}

std::string readLogical(const std::string& text) {
  storage::Column column{.name = "", .kind = ColumnKind::Logical};
  try {
    return storage::coerce(storage::Value::text(text), column, "").asInteger() ? "1" : "0";
  } catch (const storage::TableError&) {
  }
  // A real 1.0 or 0.0 turned into text by the comparison.
  double d = -1;
  const char* end = text.data() + text.size();
  auto r = std::from_chars(text.data(), end, d);
  if (r.ec == std::errc() && r.ptr == end && (d == 0.0 || d == 1.0)) return d == 1.0 ? "1" : "0";
  return {};
}

struct CollationArg {
  ColumnKind kind;
  std::string* failure;
  // The text last read that was not canonical: most often the statement's
  // literal, met once for every row.
  std::string lastText, lastRead;

  std::string read(const std::string& text) {
    if (text == lastText) return lastRead;
    std::string r = readAs(kind, text);
    if (r != text) {
      lastText = text;
      lastRead = r;
    }
    return r;
  }
};

int compareAs(void* arg, int n1, const void* p1, int n2, const void* p2) {
  auto* c = static_cast<CollationArg*>(arg);
  const std::string a(static_cast<const char*>(p1), static_cast<size_t>(n1));
  const std::string b(static_cast<const char*>(p2), static_cast<size_t>(n2));
  std::string ra = c->read(a), rb = c->read(b);
  if ((ra.empty() || rb.empty()) && c->kind == ColumnKind::Date) {
    // A date against a time of day (a timestamp field, a literal with a
    // time): the date is the midnight that starts its day.
    ra = readAs(ColumnKind::Timestamp, a);
    rb = readAs(ColumnKind::Timestamp, b);
  }
  if (!ra.empty() && !rb.empty()) return ra.compare(rb);
  if (c->failure->empty()) *c->failure = unreadableMessage(c->kind, ra.empty() ? a : b);
  // The statement fails; until it does, any consistent order will do.
  const int common = std::memcmp(p1, p2, static_cast<size_t>(std::min(n1, n2)));
  return common != 0 ? common : n1 - n2;
}

}  // namespace

std::string columnDeclaration(ColumnKind kind, const std::string& textCollation) {
  std::string declaration = infoOf(kind).declaredType;
  const std::string collation = collationOf(kind, textCollation);
  if (collation == "BINARY") return declaration;
  return declaration + " COLLATE " + storage::quotedIdentifier(collation);
}

std::optional<ColumnKind> kindOfDeclaredType(const char* declaredType) {
  if (!declaredType) return std::nullopt;
  for (const KindInfo& k : kKinds)
    if (std::strcmp(k.declaredType, declaredType) == 0) return k.kind;
  return std::nullopt;
}

std::string collationOf(ColumnKind kind, const std::string& textCollation) {
  if (kind == ColumnKind::Text || kind == ColumnKind::Memo) return textCollation;
  const char* c = infoOf(kind).collation;
  return c ? c : "BINARY";
}

std::string readAs(ColumnKind kind, const std::string& text) {
  switch (kind) {
    case ColumnKind::Date: {
      if (text.size() == 10 && isCanonicalDate(text)) return text;
      std::string d = storage::parseDate(text);
      if (d.empty()) {  // a timestamp at midnight is a date too
        const std::string ts = storage::parseTimestamp(text);
        if (ts.ends_with(" 00:00:00")) d = ts.substr(0, 10);
      }
      return d;
    }
    case ColumnKind::Time:
      if (isCanonicalTime(text)) return text;
      return storage::parseTime(text);
    case ColumnKind::Timestamp:
      if (text.size() == 19 && text[10] == ' ' && isCanonicalDate(text) && isCanonicalTime(text, 11)) return text;
      return storage::parseTimestamp(text);
    case ColumnKind::Logical: return readLogical(text);
    default: return text;
  }
}

std::string unreadableMessage(ColumnKind kind, const std::string& text) {
  return storage::Value::text(text).describe() + " is not a valid " + infoOf(kind).noun;
}

int registerKindCollations(sqlite3* db, std::string* failure) {
  for (const KindInfo& k : kKinds) {
    if (!k.collation) continue;
    auto* arg = new CollationArg{k.kind, failure, {}, {}};
    const int rc = sqlite3_create_collation_v2(db, k.collation, SQLITE_UTF8, arg, compareAs,
                                               [](void* p) { delete static_cast<CollationArg*>(p); });
    if (rc != SQLITE_OK) {
      delete arg;  // SQLite calls no destructor when registration fails
      return rc;
    }
  }
  return SQLITE_OK;
}

}  // namespace engine
