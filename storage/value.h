// Values as they cross the table interface, and the coercions every format
// applies before it stores a value in a column.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace storage {

struct Column;
enum class ColumnKind;

using Bytes = std::vector<std::uint8_t>;

// Null, Integer, Real, Text (UTF-8) or Blob: the same five kinds SQLite has.
class Value {
 public:
  Value() = default;
  static Value null() { return Value(); }
  // Each built in place: one move of a text or blob, not three (they run
  // for every field of every row a scan reads).
  static Value integer(std::int64_t v) { return make<1>(v); }
  static Value real(double v) { return make<2>(v); }
  static Value text(std::string v) { return make<3>(std::move(v)); }
  static Value blob(Bytes v) { return make<4>(std::move(v)); }

  bool isNull() const { return data_.index() == 0; }
  bool isInteger() const { return data_.index() == 1; }
  bool isReal() const { return data_.index() == 2; }
  bool isText() const { return data_.index() == 3; }
  bool isBlob() const { return data_.index() == 4; }

  std::int64_t asInteger() const { return std::get<1>(data_); }
  double asReal() const { return std::get<2>(data_); }
  const std::string& asText() const { return std::get<3>(data_); }
  const Bytes& asBlob() const { return std::get<4>(data_); }

  // A short human form for error messages ("NULL", "12", "'abc'").
  std::string describe() const;

  bool operator==(const Value&) const = default;

 private:
  using Data = std::variant<std::monostate, std::int64_t, double, std::string, Bytes>;
  template <std::size_t kind, typename T>
  static Value make(T&& v) {
    Value value;
    value.data_.template emplace<kind>(std::forward<T>(v));
    return value;
  }
  Data data_;
};

// Converts `v` to the canonical form of `column`'s kind, or throws
// storage::TableError naming `table` and the column when it cannot:
//   Text/Memo: numbers become their shortest text ("6", "4.5").
//   Integer:   integers, whole reals, numeric text ("12", " 7 ").
//   Number:    any number or numeric text, as Real.
//   Logical:   1/0, "TRUE"/"FALSE", "T"/"F", "Y"/"N" in any case.
//   Date:      ISO "YYYY-MM-DD" or US "M/D/YYYY" (two-digit years: 00-49 are
//              20xx, 50-99 are 19xx), also with a time part that must be 0.
//   Time:      "H:MM[:SS[.fff]]" with optional AM/PM.
//   Timestamp: a date as above, optionally followed by a time.
//   Binary:    blobs as they are, text as its UTF-8 bytes.
// Null stays Null for every kind. Size limits are the format's to check.
Value coerce(const Value& v, const Column& column, const std::string& table);
// The same without a copy where `v` already has the column's form: returns
// `v` itself then, else `scratch`, set to the converted value.
const Value& coerce(const Value& v, const Column& column, const std::string& table, Value& scratch);

// `bytes` as they may appear in a message: line breaks, other control
// characters and bytes that are not UTF-8 (raw bytes of a damaged field, say)
// shown escaped ("\n", "\x1A"), so a message stays one valid line.
std::string printable(std::string_view bytes);

// Parsers shared by coerce() and the SQL layer; nullopt-like failure is an
// empty string. They accept the forms listed above.
std::string parseDate(const std::string& text);       // -> "YYYY-MM-DD" or ""
std::string parseTime(const std::string& text);       // -> "HH:MM:SS" or ""
std::string parseTimestamp(const std::string& text);  // -> "YYYY-MM-DD HH:MM:SS" or ""

// Days relative to 1970-01-01 (proleptic Gregorian calendar) and back.
std::int64_t daysFromCivil(int year, int month, int day);
void civilFromDays(std::int64_t days, int& year, int& month, int& day);
// "yyyy-mm-dd", as printf's "%04d-%02d-%02d" writes it, without its cost.
std::string isoDateText(int year, int month, int day);

}  // namespace storage
