#include "formats/paradox/field_codec.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "storage/errors.h"

namespace paradox {
namespace {

using storage::TableError;
using storage::Value;

constexpr std::int64_t kDayOfUnixEpoch = 719163;  // 1970-01-01
constexpr std::int64_t kMsPerDay = 86400000;
constexpr double kMaxTimestampMs = 1e15;  // some 31,000 years either way

bool allZero(const std::uint8_t* bytes, int size) {
  for (int i = 0; i < size; ++i)
    if (bytes[i]) return false;
  return true;
}

[[noreturn]] void doesNotFit(const Field& field, const std::string& table, const std::string& why) {
  throw TableError(TableError::Kind::Value,
                   "Value for column " + field.name + " of table " + table + " " + why);
}

double decodeDouble(const std::uint8_t* b) {
  std::uint8_t raw[8];
  if (b[0] & 0x80) {
    std::memcpy(raw, b, 8);
    raw[0] &= 0x7F;
  } else {
    for (int i = 0; i < 8; ++i) raw[i] = static_cast<std::uint8_t>(~b[i]);
  }
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = (bits << 8) | raw[i];
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

void encodeDouble(double d, std::uint8_t* out) {
  if (d == 0.0) d = 0.0;  // never the inverted pattern of -0.0
  std::uint64_t bits;
  std::memcpy(&bits, &d, 8);
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(bits & 0xFF);
    bits >>= 8;
  }
  if (out[0] & 0x80) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(~out[i]);
  } else {
    out[0] |= 0x80;
  }
}

// Digits stop at the first nibble that is not a decimal digit: old programs
// left binary garbage in the tail of high-precision fields.
Value decodeBcd(const std::uint8_t* b) {
  const bool negative = !(b[0] & 0x80);
  const int decimals = b[0] & 0x3F;
  std::string digits;
  for (int i = 1; i < kBcdSize; ++i) {
    std::uint8_t byte = negative ? static_cast<std::uint8_t>(~b[i]) : b[i];
    digits += static_cast<char>('0' + (byte >> 4));
    digits += static_cast<char>('0' + (byte & 0x0F));
  }
  for (char& c : digits) {
    if (c > '9') {
      for (char* p = &c; p != digits.data() + digits.size(); ++p) *p = '0';
      break;
    }
  }
  const int whole = 32 - (decimals > 32 ? 32 : decimals);
  std::string text = (negative ? "-" : "") + digits.substr(0, whole) + "." + digits.substr(whole);
  return Value::real(std::strtod(text.c_str(), nullptr));
}

void encodeBcd(double d, int decimals, std::uint8_t* out, const Field& field, const std::string& table) {
  if (!std::isfinite(d)) doesNotFit(field, table, "is not a finite number");
  char buf[128];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, std::fabs(d));
  std::string text = buf;
  const auto dot = text.find('.');
  std::string whole = text.substr(0, dot);
  if (whole == "0") whole.clear();  // "0.5" needs no digit before the point: 32 decimals leave none
  std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
  if (whole.size() > static_cast<size_t>(32 - decimals))
    doesNotFit(field, table, "has more than " + std::to_string(32 - decimals) + " digits before the point");
  std::string digits = std::string(32 - decimals - whole.size(), '0') + whole + fraction;
  const bool negative = d < 0 && digits.find_first_not_of('0') != std::string::npos;
  out[0] = static_cast<std::uint8_t>((negative ? 0x00 : 0x80) | 0x40 | decimals);
  for (int i = 0; i < 16; ++i) {
    std::uint8_t byte = static_cast<std::uint8_t>(((digits[2 * i] - '0') << 4) | (digits[2 * i + 1] - '0'));
    out[1 + i] = negative ? static_cast<std::uint8_t>(~byte) : byte;
  }
}

std::string twoDigits(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

std::string timeText(std::int64_t ms) {
  std::string t = twoDigits(static_cast<int>(ms / 3600000)) + ":" + twoDigits(static_cast<int>(ms / 60000 % 60)) +
                  ":" + twoDigits(static_cast<int>(ms / 1000 % 60));
  if (ms % 1000) {
    char buf[8];
    std::snprintf(buf, sizeof buf, ".%03d", static_cast<int>(ms % 1000));
    t += buf;
  }
  return t;
}

// "HH:MM:SS[.fff]" -> milliseconds; -1 when malformed.
std::int64_t msFromTime(const std::string& t) {
  int h, m, s;
  if (std::sscanf(t.c_str(), "%d:%d:%d", &h, &m, &s) != 3) return -1;
  std::int64_t ms = ((h * 60LL + m) * 60 + s) * 1000;
  if (auto dot = t.find('.'); dot != std::string::npos) {
    std::string frac = (t.substr(dot + 1) + "000").substr(0, 3);
    ms += std::stoi(frac);
  }
  return ms;
}

}  // namespace

bool isKnownType(std::uint8_t type) {
  switch (type) {
    case kAlpha: case kDate: case kShort: case kLong: case kMoney: case kNumber: case kLogical:
    case kMemo: case kBlob: case kFormattedMemo: case kOle: case kGraphic: case kTime:
    case kTimestamp: case kAutoIncrement: case kBcd: case kBytes:
      return true;
    default:
      return false;
  }
}

int fixedWidth(std::uint8_t type) {
  switch (type) {
    case kLogical: return 1;
    case kShort: return 2;
    case kDate: case kLong: case kTime: case kAutoIncrement: return 4;
    case kMoney: case kNumber: case kTimestamp: return 8;
    default: return 0;
  }
}

bool isBlobType(std::uint8_t type) {
  return type == kMemo || type == kBlob || type == kFormattedMemo || type == kOle || type == kGraphic;
}

std::string typeLetter(std::uint8_t type) {
  switch (type) {
    case kAlpha: return "A";
    case kDate: return "D";
    case kShort: return "S";
    case kLong: return "I";
    case kMoney: return "$";
    case kNumber: return "N";
    case kLogical: return "L";
    case kMemo: return "M";
    case kBlob: return "B";
    case kFormattedMemo: return "F";
    case kOle: return "O";
    case kGraphic: return "G";
    case kTime: return "T";
    case kTimestamp: return "@";
    case kAutoIncrement: return "+";
    case kBcd: return "#";
    case kBytes: return "Y";
    default: return "?";
  }
}

storage::Column columnFor(const Field& field) {
  using storage::ColumnKind;
  storage::Column c;
  c.name = field.name;
  c.formatType = typeLetter(field.type);
  c.size = field.size;
  switch (field.type) {
    case kAlpha: c.kind = ColumnKind::Text; break;
    case kShort: c.kind = ColumnKind::Integer; c.size = 5; break;
    case kLong: c.kind = ColumnKind::Integer; c.size = 10; break;
    case kAutoIncrement: c.kind = ColumnKind::Integer; c.size = 10; c.readOnly = true; break;
    case kMoney: c.kind = ColumnKind::Number; c.size = 15; c.decimals = 2; break;
    case kNumber: c.kind = ColumnKind::Number; c.size = 15; break;
    case kBcd: c.kind = ColumnKind::Number; c.size = 32; c.decimals = field.decimals; break;
    case kLogical: c.kind = ColumnKind::Logical; break;
    case kDate: c.kind = ColumnKind::Date; break;
    case kTime: c.kind = ColumnKind::Time; break;
    case kTimestamp: c.kind = ColumnKind::Timestamp; break;
    case kMemo: case kFormattedMemo: c.kind = ColumnKind::Memo; break;
    default: c.kind = ColumnKind::Binary; break;
  }
  // Blob columns count the bytes kept in the record, as Paradox shows them.
  if (isBlobType(field.type)) c.size = field.size - kBlobTrailerSize;
  return c;
}

std::int64_t paradoxDayFromIso(const std::string& iso) {
  int y, m, d;
  std::sscanf(iso.c_str(), "%d-%d-%d", &y, &m, &d);
  return storage::daysFromCivil(y, m, d) + kDayOfUnixEpoch;
}

std::string isoFromParadoxDay(std::int64_t day) {
  int y, m, d;
  storage::civilFromDays(day - kDayOfUnixEpoch, y, m, d);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
  return buf;
}

std::int64_t decodeSignedInt(const std::uint8_t* bytes, int size) {
  std::uint64_t u = 0;
  for (int i = 0; i < size; ++i) u = (u << 8) | bytes[i];
  const std::uint64_t bias = 1ULL << (size * 8 - 1);
  return static_cast<std::int64_t>(u) - static_cast<std::int64_t>(bias);
}

void encodeSignedInt(std::int64_t value, std::uint8_t* out, int size) {
  std::uint64_t u = static_cast<std::uint64_t>(value + static_cast<std::int64_t>(1ULL << (size * 8 - 1)));
  for (int i = size - 1; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(u & 0xFF);
    u >>= 8;
  }
}

Value decodeField(const Field& f, const std::uint8_t* b, const codepage::CodePage& page) {
  if (allZero(b, f.size)) return Value::null();
  switch (f.type) {
    case kAlpha: {
      int n = 0;
      while (n < f.size && b[n]) ++n;
      while (n > 0 && b[n - 1] == ' ') --n;
      return Value::text(page.decode(std::string_view(reinterpret_cast<const char*>(b), n)));
    }
    case kShort: case kLong: case kAutoIncrement:
      return Value::integer(decodeSignedInt(b, f.size));
    case kMoney: case kNumber:
      return Value::real(decodeDouble(b));
    case kBcd:
      return decodeBcd(b);
    case kLogical:
      return Value::integer(b[0] & 0x80 ? (b[0] != 0x80) : 0);
    case kDate:
      return Value::text(isoFromParadoxDay(decodeSignedInt(b, 4)));
    case kTime: {
      std::int64_t ms = decodeSignedInt(b, 4);
      if (ms < 0 || ms >= kMsPerDay) return Value::null();
      return Value::text(timeText(ms));
    }
    case kTimestamp: {
      double total = decodeDouble(b);
      // Far past any calendar (a damaged field): no moment, and no count of
      // milliseconds beyond what 64 bits hold.
      if (!std::isfinite(total) || std::fabs(total) > kMaxTimestampMs) return Value::null();
      auto ms = static_cast<std::int64_t>(std::llround(total));
      // Rounded down, so that a moment before the year 1 still has its time
      // of day from midnight.
      std::int64_t day = ms / kMsPerDay - (ms % kMsPerDay < 0 ? 1 : 0);
      return Value::text(isoFromParadoxDay(day) + " " + timeText(ms - day * kMsPerDay));
    }
    case kBytes:
      return Value::blob(storage::Bytes(b, b + f.size));
    default:
      return Value::null();
  }
}

void encodeField(const Field& f, const Value& v, std::uint8_t* out, const codepage::CodePage& page,
                 const std::string& table) {
  std::memset(out, 0, f.size);
  if (v.isNull()) return;
  switch (f.type) {
    case kAlpha: {
      std::string bytes;
      if (!page.encode(v.asText(), bytes))
        doesNotFit(f, table, "holds the character '" + codepage::firstUnencodable(page, v.asText()) +
                                 "' that code page " + page.name() + " cannot store");
      while (!bytes.empty() && bytes.back() == ' ') bytes.pop_back();
      if (bytes.size() > static_cast<size_t>(f.size))
        doesNotFit(f, table, "is too long: " + std::to_string(bytes.size()) + " characters for an Alpha field of " +
                                 std::to_string(f.size));
      std::memcpy(out, bytes.data(), bytes.size());
      return;
    }
    case kShort: case kLong: case kAutoIncrement: {
      const std::int64_t limit = f.size == 2 ? 32767 : 2147483647;
      if (v.asInteger() > limit || v.asInteger() < -limit)
        doesNotFit(f, table, v.describe() + " is out of range for a " +
                                 std::string(f.size == 2 ? "Short" : "Long") + " field (-" +
                                 std::to_string(limit) + " to " + std::to_string(limit) + ")");
      encodeSignedInt(v.asInteger(), out, f.size);
      return;
    }
    case kMoney: case kNumber:
      if (!std::isfinite(v.asReal())) doesNotFit(f, table, "is not a finite number");
      encodeDouble(v.asReal(), out);
      return;
    case kBcd:
      encodeBcd(v.asReal(), f.decimals, out, f, table);
      return;
    case kLogical:
      out[0] = v.asInteger() ? 0x81 : 0x80;
      return;
    case kDate: {
      std::int64_t day = paradoxDayFromIso(v.asText());
      if (day < 1) doesNotFit(f, table, v.describe() + " is before year 1");
      encodeSignedInt(day, out, 4);
      return;
    }
    case kTime: {
      std::int64_t ms = msFromTime(v.asText());
      if (ms < 0) doesNotFit(f, table, v.describe() + " is not a time");
      encodeSignedInt(ms, out, 4);
      return;
    }
    case kTimestamp: {
      const std::string& t = v.asText();
      std::int64_t day = paradoxDayFromIso(t.substr(0, 10));
      std::int64_t ms = t.size() > 11 ? msFromTime(t.substr(11)) : 0;
      if (day < 1 || ms < 0) doesNotFit(f, table, v.describe() + " is not a timestamp from year 1 on");
      encodeDouble(static_cast<double>(day * kMsPerDay + ms), out);
      return;
    }
    case kBytes: {
      const auto& bytes = v.asBlob();
      if (bytes.size() > static_cast<size_t>(f.size))
        doesNotFit(f, table, "is too long: " + std::to_string(bytes.size()) + " bytes for a Bytes field of " +
                                 std::to_string(f.size));
      std::memcpy(out, bytes.data(), bytes.size());
      return;
    }
    default:
      doesNotFit(f, table, "cannot be stored in a field of type " + typeLetter(f.type));
  }
}

}  // namespace paradox
