#include "formats/paradox/field_codec.h"

#include <gtest/gtest.h>

#include <vector>

#include "formats/paradox/table_header.h"
#include "storage/errors.h"

namespace {

using paradox::Field;
using storage::Value;

std::vector<std::uint8_t> encode(std::uint8_t type, int size, const Value& v, int decimals = 0) {
  Field f;
  f.name = "F";
  f.type = type;
  f.size = size;
  f.decimals = decimals;
  std::vector<std::uint8_t> out(size);
  paradox::encodeField(f, v, out.data(), codepage::CodePage("cp1252"), "t.db");
  return out;
}

Value decode(std::uint8_t type, const std::vector<std::uint8_t>& bytes, int decimals = 0) {
  Field f;
  f.type = type;
  f.size = static_cast<int>(bytes.size());
  f.decimals = decimals;
  return paradox::decodeField(f, bytes.data(), codepage::CodePage("cp1252"));
}

// Encodings other Paradox readers agree on, both ways.
TEST(ParadoxFieldCodec, KnownEncodingsRoundTrip) {
  struct Case {
    std::uint8_t type;
    Value value;
    std::vector<std::uint8_t> bytes;
    int decimals = 0;
  };
  const Case cases[] = {
      {paradox::kShort, Value::integer(0), {0x80, 0x00}},
      {paradox::kShort, Value::integer(-1), {0x7F, 0xFF}},
      {paradox::kShort, Value::integer(256), {0x81, 0x00}},
      {paradox::kShort, Value::integer(-32767), {0x00, 0x01}},
      {paradox::kLong, Value::integer(-256), {0x7F, 0xFF, 0xFF, 0x00}},
      {paradox::kLong, Value::integer(2147483647), {0xFF, 0xFF, 0xFF, 0xFF}},
      {paradox::kNumber, Value::real(0.0), {0x80, 0, 0, 0, 0, 0, 0, 0}},
      {paradox::kNumber, Value::real(1.0), {0xBF, 0xF0, 0, 0, 0, 0, 0, 0}},
      {paradox::kNumber, Value::real(-1.0), {0x40, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {paradox::kMoney, Value::real(-12.5), {0x3F, 0xD6, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {paradox::kDate, Value::text("1996-05-04"), {0x80, 0x0B, 0x1E, 0xCF}},
      {paradox::kTime, Value::text("13:45:30"), {0x82, 0xF3, 0xC4, 0x90}},
      {paradox::kTime, Value::text("01:00:01.250"), {0x80, 0x36, 0xF3, 0x62}},
      {paradox::kTimestamp, Value::text("2020-02-01 01:00:01"), {0xC2, 0xCC, 0xF9, 0x8A, 0xCB, 0x19, 0x34, 0x00}},
      {paradox::kLogical, Value::integer(1), {0x81}},
      {paradox::kLogical, Value::integer(0), {0x80}},
      {paradox::kAlpha, Value::text("Año"), {'A', 0xF1, 'o', 0, 0}},
      {paradox::kBcd, Value::real(1.23), {0xC2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x23}, 2},
      {paradox::kBcd, Value::real(-1.23),
       {0x42, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xDC}, 2},
      {paradox::kBcd, Value::real(0.5), {0xE0, 0x50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 32},
      {paradox::kShort, Value(), {0x00, 0x00}},
      {paradox::kNumber, Value(), {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(paradox::typeLetter(c.type) + " " + c.value.describe());
    EXPECT_EQ(encode(c.type, static_cast<int>(c.bytes.size()), c.value, c.decimals), c.bytes);
    EXPECT_EQ(decode(c.type, c.bytes, c.decimals), c.value);
  }
  // Minus zero is stored as zero, never as the inverted pattern.
  EXPECT_EQ(encode(paradox::kNumber, 8, Value::real(-0.0)), (std::vector<std::uint8_t>{0x80, 0, 0, 0, 0, 0, 0, 0}));
  // Blank-padded alpha values read without their trailing blanks.
  EXPECT_EQ(decode(paradox::kAlpha, {'a', 'b', ' ', ' '}), Value::text("ab"));
}

TEST(ParadoxFieldCodec, ValuesOutOfRangeAreRefused) {
  struct Case {
    std::uint8_t type;
    int size;
    Value value;
  };
  const Case cases[] = {
      {paradox::kShort, 2, Value::integer(32768)},
      {paradox::kShort, 2, Value::integer(-32768)},  // its pattern is the blank one
      {paradox::kLong, 4, Value::integer(-2147483648LL)},
      {paradox::kAlpha, 2, Value::text("abc")},
      {paradox::kAlpha, 5, Value::text("ŧ")},  // not in code page 1252
      {paradox::kBcd, 17, Value::real(1e40)},
      {paradox::kDate, 4, Value::text("0000-12-31")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(paradox::typeLetter(c.type) + " " + c.value.describe());
    try {
      encode(c.type, c.size, c.value, c.type == paradox::kBcd ? 2 : 0);
      ADD_FAILURE() << "accepted";
    } catch (const storage::TableError& e) {
      EXPECT_EQ(e.kind(), storage::TableError::Kind::Value);
      EXPECT_NE(std::string(e.what()).find("column F of table t.db"), std::string::npos) << e.what();
    }
  }
}

}  // namespace

// A timestamp an hour before the count starts (year 0 by the calendar):
// its time of day counts from midnight, never below zero.
TEST(ParadoxFieldCodec, ATimestampBeforeTheYear1KeepsATimeOfDayFromMidnight) {
  // -3,600,000 ms as Paradox stores a negative double: every bit inverted.
  const Value v = decode(paradox::kTimestamp, {0x3E, 0xB4, 0x88, 0xBF, 0xFF, 0xFF, 0xFF, 0xFF});
  ASSERT_TRUE(v.isText()) << v.describe();
  const std::string shown = v.asText();
  EXPECT_EQ(shown.substr(shown.size() - 9), " 23:00:00") << shown;
  EXPECT_EQ(shown.find(" -"), std::string::npos) << shown;
}

// A damaged timestamp of ±1e300 ms is no moment: it reads blank (the count
// of milliseconds overflowed).
TEST(ParadoxFieldCodec, ATimestampFarPastAnyCalendarReadsBlank) {
  EXPECT_TRUE(decode(paradox::kTimestamp, {0xFE, 0x37, 0xE4, 0x3C, 0x88, 0x00, 0x75, 0x9C}).isNull());
  EXPECT_TRUE(decode(paradox::kTimestamp, {0x01, 0xC8, 0x1B, 0xC3, 0x77, 0xFF, 0x8A, 0x63}).isNull());
}

// A table's code page number names Windows' own converter where ICU's
// "cpNNN" is IBM's variant (Korean 949, Traditional Chinese 950, Thai 874):
// "갂한" in code page 949 (the first in Windows' own extension) reads as such.
TEST(ParadoxFieldCodec, FarEasternCodePagesAreWindowsOwn) {
  paradox::TableHeader header;
  for (const auto& [number, name] : {std::pair{949, "windows-949"}, {950, "windows-950"}, {874, "windows-874"},
                                     {932, "windows-932"}, {865, "cp865"}}) {
    header.codePage = number;
    EXPECT_EQ(paradox::codePageName(header), name);
  }
  header.codePage = 949;
  Field f;
  f.type = paradox::kAlpha;
  f.size = 4;
  const std::vector<std::uint8_t> bytes = {0x81, 0x41, 0xC7, 0xD1};
  EXPECT_EQ(paradox::decodeField(f, bytes.data(), codepage::CodePage(paradox::codePageName(header))),
            Value::text("갂한"));
}
