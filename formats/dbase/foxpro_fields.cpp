#include "formats/dbase/foxpro_fields.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "codepage/codepage.h"
#include "formats/dbase/field_codec.h"
#include "storage/byte_coding.h"
#include "storage/errors.h"

namespace dbase {

using namespace storage::bytes;

namespace {

using storage::TableError;
using storage::Value;

constexpr std::int64_t kMillisPerDay = 86400000;

[[noreturn]] void doesNotFit(const Field& f, const Value& v, const std::string& table, const std::string& why) {
  throw TableError(TableError::Kind::Value, "Value " + v.describe() + " does not fit field " + f.name + " " +
                                                describeType(f) + " of table " + table + ": " + why);
}

void setBit(const Header& h, int bit, bool on, std::uint8_t* record) {
  if (bit < 0 || h.nullFlagsField < 0) return;
  std::uint8_t& byte = record[h.fields[static_cast<std::size_t>(h.nullFlagsField)].offset + bit / 8];
  const auto mask = static_cast<std::uint8_t>(1u << (bit % 8));
  byte = static_cast<std::uint8_t>(on ? byte | mask : byte & ~mask);
}

}  // namespace

bool isAutoIncrement(const Header& h, const Field& f) {
  // Harbour's + of 4 bytes keeps its counter where Visual FoxPro does.
  if (f.type == '+') return h.dialect == Dialect::DBase7 || f.length == 4;
  return h.dialect == Dialect::VisualFoxPro && f.type == 'I' && (f.flags & 0x0C) == 0x0C;
}

std::uint32_t fptBlockType(const Field& f) {
  // 1 text, 0 picture or binary, 2 object (docs/formats/dbase.md §4.3).
  switch (f.type) {
    case 'M': return 1;
    case 'G': return 2;
    default: return 0;
  }
}

void encodeFoxProMemoBlock(const Header& h, const Field& f, std::uint32_t block, bool isNull, std::uint8_t* record) {
  setBit(h, f.nullBit, isNull && f.nullBit >= 0, record);
  if (f.length == 4)  // Visual FoxPro: uint32 LE; FoxPro 2: ten digits as dBASE
    putLe32(record + f.offset, block);
  else
    encodeMemoBlock(f, block, record, h.dialect);
}

void encodeFoxProField(const Header& h, const Field& f, const Value& v, const codepage::CodePage& page,
                       std::uint8_t* record, const std::string& table) {
  std::uint8_t* p = record + f.offset;
  const auto length = static_cast<std::size_t>(f.length);
  const bool null = v.isNull();
  setBit(h, f.nullBit, null && f.nullBit >= 0, record);
  switch (f.type) {
    case 'C':
    case 'N':
    case 'F':
    case 'L':
    case 'D':
      return encodeField(f, v, page, record, table);
    case 'V':
    case 'Q': {
      // Shorter than the field: NUL padding, the length in the last byte
      // and the field's varlength bit set (docs/formats/dbase.md §3.1).
      std::string bytes;
      if (!null && f.type == 'Q')
        bytes.assign(v.asBlob().begin(), v.asBlob().end());
      else if (!null && !page.encode(v.asText(), bytes))
        doesNotFit(f, v, table, "the character '" + codepage::firstUnencodable(page, v.asText()) +
                                    "' does not exist in the table's code page " + page.name());
      if (bytes.size() > length) doesNotFit(f, v, table, "it takes " + std::to_string(bytes.size()) + " bytes");
      std::memset(p, 0, length);
      std::memcpy(p, bytes.data(), bytes.size());
      const bool shorter = bytes.size() < length;
      if (shorter) p[length - 1] = static_cast<std::uint8_t>(bytes.size());
      setBit(h, f.varLengthBit, shorter, record);
      return;
    }
    default:
      break;
  }
  const auto unsupported = [&] {
    throw TableError(TableError::Kind::NotSupported, "writing fields of type " + describeType(f) + " (field " +
                                                         f.name + " of table " + table + ") is not supported yet");
  };
  // Harbour's integers also have 1, 2, 3 or 8 bytes, its @ is FoxPro's T,
  // and its T of 4 bytes a time of day.
  const bool integer = (f.type == 'I' && (length == 1 || length == 2 || length == 3 || length == 4 || length == 8)) ||
                       (f.type == '+' && length == 4);
  const bool eightBytes = (f.type == 'B' || f.type == 'Y' || f.type == 'T' || f.type == '@') && length == 8;
  const bool timeOfDay = f.type == 'T' && length == 4;
  if (!integer && !eightBytes && !timeOfDay) unsupported();
  std::memset(p, 0, length);  // the blank of the binary types
  if (null) return;
  if (timeOfDay) {
    std::int64_t days = 0, millis = 0;
    if (!parseTimestamp("1970-01-01 " + v.asText(), days, millis) || millis >= kMillisPerDay)
      doesNotFit(f, v, table, "not a time of day");
    return putLe32(p, static_cast<std::uint32_t>(millis));
  }
  switch (f.type) {
    case 'I':
    case '+': {
      const std::int64_t i = v.asInteger();
      const int bits = static_cast<int>(8 * length);
      if (bits < 64 && (i < -(std::int64_t{1} << (bits - 1)) || i >= (std::int64_t{1} << (bits - 1))))
        doesNotFit(f, v, table, "an integer field of " + std::to_string(length) + " bytes holds " + std::to_string(bits) + " bits");
      for (std::size_t b = 0; b < length; ++b) p[b] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(i) >> (8 * b));
      return;
    }
    case 'B':
      return putLe64(p, std::bit_cast<std::uint64_t>(v.isInteger() ? static_cast<double>(v.asInteger()) : v.asReal()));
    case 'Y': {
      // int64 of the value times 10 000, rounded in decimal as N fields are.
      std::string text = formatNumber(v, 24, 4);
      text.erase(0, text.find_first_not_of(' '));
      if (!text.empty()) text.erase(text.size() - 5, 1);  // the decimal point
      std::int64_t scaled = 0;
      auto r = std::from_chars(text.data(), text.data() + text.size(), scaled);
      if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size())
        doesNotFit(f, v, table, "beyond the range of currency");
      return putLe64(p, static_cast<std::uint64_t>(scaled));
    }
    case 'T':
    case '@': {
      // Julian day number, then milliseconds since midnight, int32 LE each.
      std::int64_t days = 0, millis = 0;
      if (!parseTimestamp(v.asText(), days, millis) || millis >= kMillisPerDay || days + kJulianDayOf1970 <= 0)
        doesNotFit(f, v, table, "not a date and time");
      putLe32(p, static_cast<std::uint32_t>(days + kJulianDayOf1970));
      return putLe32(p + 4, static_cast<std::uint32_t>(millis));
    }
  }
}

}  // namespace dbase
