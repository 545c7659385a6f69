#include "export/value_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace tableexport {

using storage::ColumnKind;

void appendNumber(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-Infinity" : "Infinity";
    return;
  }
  // The longest fixed form of a double: 309 digits before the point, or
  // 324 after it, a sign and the point.
  char digits[340];
  const auto result = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed);
  out.append(digits, result.ptr);
}

void appendInteger(std::string& out, std::int64_t value) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

void appendHex(std::string& out, const storage::Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  for (const std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
}

namespace {

std::string numeric(int precision, int scale) {
  return "numeric(" + std::to_string(precision) + "," + std::to_string(scale) + ")";
}

std::string varchar(int size) { return size > 0 ? "varchar(" + std::to_string(size) + ")" : "text"; }

// Types named by the format's own type letter; empty when the kind decides.
std::string typeOfLetter(const storage::Column& c, Family family) {
  const std::string& t = c.formatType;
  if (family == Family::Paradox) {
    if (t == "S") return "smallint";
    if (t == "I" || t == "+") return "integer";
    if (t == "N") return "double precision";
    // Money is a double that Paradox shows with two decimals: unbounded
    // numeric keeps every digit it holds.
    if (t == "$") return "numeric";
    if (t == "#") return numeric(32, c.decimals);
    return {};
  }
  if (t == "N" || t == "F") {
    // The width counts the sign and the point too, so it is always enough
    // digits; a width below the decimals is a damaged descriptor.
    return numeric(std::max({c.size, c.decimals, 1}), c.decimals);
  }
  if (t == "I" || t == "+") return "integer";
  if (t == "Y") return numeric(19, 4);  // currency: an integer of ten-thousandths
  if (t == "O" || (t == "B" && c.kind == ColumnKind::Number)) return "double precision";
  return {};
}

}  // namespace

std::string postgresqlType(const storage::Column& c, Family family) {
  if (std::string byLetter = typeOfLetter(c, family); !byLetter.empty()) return byLetter;
  switch (c.kind) {
    case ColumnKind::Text: return varchar(c.size);
    case ColumnKind::Integer: return "bigint";
    case ColumnKind::Number: return "double precision";
    case ColumnKind::Logical: return "boolean";
    case ColumnKind::Date: return "date";
    case ColumnKind::Time: return "time";
    case ColumnKind::Timestamp: return "timestamp";
    case ColumnKind::Memo: return "text";
    case ColumnKind::Binary: return "bytea";
  }
  return "text";
}

std::string sqliteType(const storage::Column& c, Family family) {
  if (c.kind == ColumnKind::Binary) return "BLOB";
  const std::string type = postgresqlType(c, family);
  // "double precision" has REAL affinity in SQLite as it is, but tools that
  // read the schema know REAL better.
  if (type == "double precision") return "REAL";
  return type;
}

std::string quotedName(const std::string& name) {
  std::string quoted = "\"";
  for (const char ch : name) {
    if (ch == '"') quoted += '"';
    quoted += ch;
  }
  return quoted + '"';
}

}  // namespace tableexport
