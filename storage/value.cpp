#include "storage/value.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "storage/ascii_case.h"
#include "storage/errors.h"
#include "storage/table.h"

namespace storage {

namespace {

std::string trimmed(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Shortest text that reads back as the same double, without a trailing ".0"
// for whole numbers ("6", "4.5").
std::string realText(double v) {
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) {
    return std::to_string(static_cast<long long>(v));
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : std::to_string(v);
}

bool parseInt(const std::string& s, int& out) {
  if (s.empty() || s.size() > 9) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  out = std::stoi(s);
  return true;
}

int daysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

std::string isoDateText(int year, int month, int day) {
  if (year < 0 || year > 9999 || month < 0 || month > 99 || day < 0 || day > 99) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
    return buf;
  }
  char text[10] = {static_cast<char>('0' + year / 1000 % 10), static_cast<char>('0' + year / 100 % 10),
                   static_cast<char>('0' + year / 10 % 10),   static_cast<char>('0' + year % 10),
                   '-',
                   static_cast<char>('0' + month / 10),       static_cast<char>('0' + month % 10),
                   '-',
                   static_cast<char>('0' + day / 10),         static_cast<char>('0' + day % 10)};
  return std::string(text, sizeof text);
}

namespace {

std::string isoDate(int y, int m, int d) {
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1 || d > daysInMonth(y, m)) return {};
  return isoDateText(y, m, d);
}

// Splits "a<sep>b<sep>c" into exactly three parts.
bool split3(const std::string& s, char sep, std::string parts[3]) {
  size_t p1 = s.find(sep);
  if (p1 == std::string::npos) return false;
  size_t p2 = s.find(sep, p1 + 1);
  if (p2 == std::string::npos || s.find(sep, p2 + 1) != std::string::npos) return false;
  parts[0] = s.substr(0, p1);
  parts[1] = s.substr(p1 + 1, p2 - p1 - 1);
  parts[2] = s.substr(p2 + 1);
  return true;
}

// Splits "date time" at the first run of blanks or at an ISO 'T'.
void splitDateTime(const std::string& s, std::string& date, std::string& time) {
  size_t sp = s.find_first_of(" T");
  if (sp == std::string::npos) {
    date = s;
    time.clear();
    return;
  }
  date = s.substr(0, sp);
  time = trimmed(s.substr(sp + 1));
}

bool parseNumber(const std::string& text, double& out, bool& whole, std::int64_t& asInt) {
  std::string s = trimmed(text);
  if (s.empty()) return false;
  const char* b = s.data();
  const char* e = b + s.size();
  if (*b == '+') ++b;
  std::int64_t i = 0;
  auto ri = std::from_chars(b, e, i);
  if (ri.ec == std::errc() && ri.ptr == e) {
    whole = true;
    asInt = i;
    out = static_cast<double>(i);
    return true;
  }
  double d = 0;
  auto rd = std::from_chars(b, e, d);
  if (rd.ec != std::errc() || rd.ptr != e || !std::isfinite(d)) return false;
  whole = false;
  out = d;
  return true;
}

[[noreturn]] void doesNotFit(const Value& v, const Column& column, const std::string& table, const char* what) {
  throw TableError(TableError::Kind::Value, "Value " + v.describe() + " does not fit field " + column.name + " (" +
                                                what + ") of table " + table);
}

}  // namespace

std::string printable(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  auto escape = [&](unsigned char c) {
    static const char kHex[] = "0123456789ABCDEF";
    switch (c) {
      case '\n': out += "\\n"; return;
      case '\r': out += "\\r"; return;
      case '\t': out += "\\t"; return;
      default:
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  };
  for (std::size_t i = 0; i < bytes.size();) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x20 || c == 0x7F) {
      escape(c);
      ++i;
      continue;
    }
    // A whole UTF-8 sequence passes; a stray or cut-short one is escaped byte by byte.
    const std::size_t length = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    bool whole = length > 0 && i + length <= bytes.size();
    for (std::size_t k = 1; whole && k < length; ++k)
      whole = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    if (!whole) {
      escape(c);
      ++i;
      continue;
    }
    out.append(bytes.substr(i, length));
    i += length;
  }
  return out;
}

std::string Value::describe() const {
  if (isNull()) return "NULL";
  if (isInteger()) return std::to_string(asInteger());
  if (isReal()) return realText(asReal());
  if (isText()) {
    std::string t = asText();
    if (t.size() > 60) {
      size_t cut = 57;
      while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;  // not inside a UTF-8 character
      t = t.substr(0, cut) + "...";
    }
    return "'" + printable(t) + "'";
  }
  return "<" + std::to_string(asBlob().size()) + " bytes>";
}

std::int64_t daysFromCivil(int y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * static_cast<unsigned>(m + (m > 2 ? -3 : 9)) + 2) / 5 + static_cast<unsigned>(d) - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2));
}

std::string parseDate(const std::string& text) {
  std::string s = trimmed(text);
  std::string parts[3];
  int a, b, c;
  if (split3(s, '-', parts)) {  // ISO year-month-day
    if (parts[0].size() != 4 || !parseInt(parts[0], a) || !parseInt(parts[1], b) || !parseInt(parts[2], c)) return {};
    return isoDate(a, b, c);
  }
  if (split3(s, '/', parts)) {  // US month/day/year
    if (parts[2].size() != 2 && parts[2].size() != 4) return {};
    if (!parseInt(parts[0], a) || !parseInt(parts[1], b) || !parseInt(parts[2], c)) return {};
    if (parts[2].size() == 2) c += c < 50 ? 2000 : 1900;
    return isoDate(c, a, b);
  }
  return {};
}

std::string parseTime(const std::string& text) {
  std::string s = storage::asciiUpper(trimmed(text));
  int shift = -1;  // -1: 24-hour clock; 0: AM; 12: PM
  if (s.size() > 2 && (s.ends_with("AM") || s.ends_with("PM"))) {
    shift = s.ends_with("PM") ? 12 : 0;
    s = trimmed(s.substr(0, s.size() - 2));
  }
  std::string fraction;
  if (size_t dot = s.find('.'); dot != std::string::npos) {
    fraction = s.substr(dot + 1);
    s = s.substr(0, dot);
    for (char ch : fraction)
      if (!std::isdigit(static_cast<unsigned char>(ch))) return {};
  }
  int h = 0, m = 0, sec = 0;
  size_t c1 = s.find(':');
  if (c1 == std::string::npos) return {};
  size_t c2 = s.find(':', c1 + 1);
  if (!parseInt(s.substr(0, c1), h)) return {};
  if (!parseInt(s.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1), m)) return {};
  if (c2 != std::string::npos && !parseInt(s.substr(c2 + 1), sec)) return {};
  if (shift >= 0) {
    if (h < 1 || h > 12) return {};
    h = h % 12 + shift;
  }
  if (h > 23 || m > 59 || sec > 59) return {};
  char buf[40];  // the range checks above keep each part to two digits
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", h, m, sec);
  std::string out = buf;
  if (!fraction.empty() && fraction.find_first_not_of('0') != std::string::npos) out += "." + fraction.substr(0, 3);
  return out;
}

std::string parseTimestamp(const std::string& text) {
  std::string date, time;
  splitDateTime(trimmed(text), date, time);
  std::string d = parseDate(date);
  if (d.empty()) return {};
  if (time.empty()) return d + " 00:00:00";
  std::string t = parseTime(time);
  return t.empty() ? std::string() : d + " " + t;
}

Value coerce(const Value& v, const Column& column, const std::string& table) {
  if (v.isNull()) return v;
  switch (column.kind) {
    case ColumnKind::Text:
    case ColumnKind::Memo:
      if (v.isText()) return v;
      if (v.isInteger()) return Value::text(std::to_string(v.asInteger()));
      if (v.isReal()) return Value::text(realText(v.asReal()));
      return Value::text(std::string(v.asBlob().begin(), v.asBlob().end()));

    case ColumnKind::Integer: {
      if (v.isInteger()) return v;
      if (v.isReal()) {
        double d = v.asReal();
        if (d == std::trunc(d) && std::fabs(d) < 9.2e18) return Value::integer(static_cast<std::int64_t>(d));
        doesNotFit(v, column, table, "whole number");
      }
      if (v.isText()) {
        double d;
        bool whole;
        std::int64_t i;
        if (parseNumber(v.asText(), d, whole, i)) {
          if (whole) return Value::integer(i);
          if (d == std::trunc(d) && std::fabs(d) < 9.2e18) return Value::integer(static_cast<std::int64_t>(d));
        }
      }
      doesNotFit(v, column, table, "whole number");
    }

    case ColumnKind::Number: {
      if (v.isReal()) return v;
      if (v.isInteger()) return Value::real(static_cast<double>(v.asInteger()));
      if (v.isText()) {
        double d;
        bool whole;
        std::int64_t i;
        if (parseNumber(v.asText(), d, whole, i)) return Value::real(d);
      }
      doesNotFit(v, column, table, "number");
    }

    case ColumnKind::Logical: {
      if (v.isInteger() && (v.asInteger() == 0 || v.asInteger() == 1)) return v;
      if (v.isReal() && (v.asReal() == 0.0 || v.asReal() == 1.0)) return Value::integer(v.asReal() == 1.0);
      if (v.isText()) {
        const std::string t = storage::asciiUpper(trimmed(v.asText()));
        if (t == "TRUE" || t == "T" || t == "Y" || t == "YES" || t == "1") return Value::integer(1);
        if (t == "FALSE" || t == "F" || t == "N" || t == "NO" || t == "0") return Value::integer(0);
      }
      doesNotFit(v, column, table, "logical");
    }

    case ColumnKind::Date: {
      if (v.isText()) {
        std::string d = parseDate(v.asText());
        if (d.empty()) {  // a timestamp at midnight is a date too
          std::string ts = parseTimestamp(v.asText());
          if (!ts.empty() && ts.ends_with(" 00:00:00")) d = ts.substr(0, 10);
        }
        if (!d.empty()) return Value::text(d);
      }
      doesNotFit(v, column, table, "date");
    }

    case ColumnKind::Time: {
      if (v.isText()) {
        std::string t = parseTime(v.asText());
        if (!t.empty()) return Value::text(t);
      }
      doesNotFit(v, column, table, "time");
    }

    case ColumnKind::Timestamp: {
      if (v.isText()) {
        std::string ts = parseTimestamp(v.asText());
        if (!ts.empty()) return Value::text(ts);
      }
      doesNotFit(v, column, table, "timestamp");
    }

    case ColumnKind::Binary:
      if (v.isBlob()) return v;
      if (v.isText()) return Value::blob(Bytes(v.asText().begin(), v.asText().end()));
      doesNotFit(v, column, table, "binary");
  }
  return v;
}

const Value& coerce(const Value& v, const Column& column, const std::string& table, Value& scratch) {
  switch (column.kind) {
    case ColumnKind::Text:
    case ColumnKind::Memo:
      if (v.isNull() || v.isText()) return v;
      break;
    case ColumnKind::Integer:
      if (v.isNull() || v.isInteger()) return v;
      break;
    case ColumnKind::Number:
      if (v.isNull() || v.isReal()) return v;
      break;
    default:
      break;
  }
  scratch = coerce(v, column, table);
  return scratch;
}

}  // namespace storage
