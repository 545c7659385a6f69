// Paradox field types and the encoding of their values inside a record.
// Numbers, dates and times are big-endian with the sign bit flipped, so that
// comparing encoded bytes gives numeric order; an all-zero field is blank.
// Encodings: docs/formats/paradox.md §3.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "codepage/codepage.h"
#include "storage/table.h"

namespace paradox {

enum FieldType : std::uint8_t {
  kAlpha = 0x01,
  kDate = 0x02,
  kShort = 0x03,
  kLong = 0x04,
  kMoney = 0x05,
  kNumber = 0x06,
  kLogical = 0x09,
  kMemo = 0x0C,
  kBlob = 0x0D,
  kFormattedMemo = 0x0E,
  kOle = 0x0F,
  kGraphic = 0x10,
  kTime = 0x14,
  kTimestamp = 0x15,
  kAutoIncrement = 0x16,
  kBcd = 0x17,
  kBytes = 0x18,
};

struct Field {
  std::string name;   // UTF-8
  std::uint8_t type = kAlpha;
  int size = 0;       // bytes in the record
  int decimals = 0;   // BCD only
  int offset = 0;     // within the record
};

constexpr int kBlobTrailerSize = 10;
constexpr int kBcdSize = 17;

bool isKnownType(std::uint8_t type);
bool isBlobType(std::uint8_t type);
// The bytes every field of a type of fixed width takes (4 for a Long, 8 for
// a Number …); 0 for the types whose header gives the width (Alpha, Bytes,
// blobs) and for BCD, which is always kBcdSize.
int fixedWidth(std::uint8_t type);
// "A", "N", "+", … for messages and column descriptions.
std::string typeLetter(std::uint8_t type);
storage::Column columnFor(const Field& field);

// Days since 0000-12-31 of the proleptic Gregorian calendar (0001-01-01 = 1).
std::int64_t paradoxDayFromIso(const std::string& isoDate);
std::string isoFromParadoxDay(std::int64_t day);

// Decodes a fixed-size (non-blob) field; all-zero bytes are Null.
storage::Value decodeField(const Field& field, const std::uint8_t* bytes, const codepage::CodePage& page);

// Encodes a value already coerced to the field's column kind into `out`
// (field.size bytes). Throws storage::TableError (Value) naming `table` and
// the field when it does not fit. Not for blob fields.
void encodeField(const Field& field, const storage::Value& value, std::uint8_t* out,
                 const codepage::CodePage& page, const std::string& table);

// Big-endian, sign-flipped integers as S, I, + and D store them.
std::int64_t decodeSignedInt(const std::uint8_t* bytes, int size);
void encodeSignedInt(std::int64_t value, std::uint8_t* out, int size);

}  // namespace paradox
