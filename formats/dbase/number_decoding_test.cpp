// Whole numbers stored as text in N fields: the forms other programs write,
// each read to the value they mean, whether the quick one-pass reading takes
// it or the general one does.
#include <gtest/gtest.h>

#include "codepage/codepage.h"
#include "formats/dbase/dbf_header.h"
#include "formats/dbase/field_codec.h"
#include "storage/table.h"

namespace dbase {
namespace {

using storage::Value;

TEST(NumberDecoding, EveryFormOfAWholeNumberReadsAsItsValue) {
  const struct {
    std::string stored;  // the 10 bytes of the field
    Value expected;
  } cases[] = {
      {"        42", Value::integer(42)},
      {"       -42", Value::integer(-42)},
      {"0000000007", Value::integer(7)},
      {"        -0", Value::integer(0)},
      {"        +7", Value::integer(7)},
      {"42        ", Value::integer(42)},                // left-aligned, as some programs write
      {std::string("\0\0\0\0\0\0\0\0" "42", 10), Value::integer(42)},
      {"          ", Value::null()},
      {"**********", Value::null()},                     // GDAL's NULL
      {"       1e3", Value::integer(1000)},
      {"      4.50", Value::real(4.5)},                  // a fraction in a field declared whole
      {"1234567890", Value::integer(1234567890)},
      {"-123456789", Value::integer(-123456789)},
  };
  Header header;
  Field field{.name = "N", .type = 'N', .offset = 1, .length = 10};
  const storage::Column column{.name = "N", .kind = storage::ColumnKind::Integer, .size = 10};
  const codepage::CodePage page("windows-1252");
  const std::filesystem::path file = "t.dbf";
  for (const auto& c : cases) {
    SCOPED_TRACE("stored \"" + c.stored + "\"");
    const std::string record = " " + c.stored;
    const Value got = decodeField(header, field, column, reinterpret_cast<const std::uint8_t*>(record.data()), page,
                                  RowContext{file, 1});
    EXPECT_TRUE(got == c.expected);
  }
  // Nineteen digits and more overflow the quick reading; the general one still reads them.
  Field wide{.name = "W", .type = 'N', .offset = 1, .length = 19};
  const std::string record = " 1234567890123456789";
  EXPECT_TRUE(decodeField(header, wide, column, reinterpret_cast<const std::uint8_t*>(record.data()), page,
                          RowContext{file, 1}) == Value::integer(1234567890123456789));
}

// Every width, so that the blanks before the digits end at every place
// relative to the eight bytes read at a time: what encodeField writes reads
// back as its value and is known as written by it; a leading zero or a '+'
// reads the same but is not.
TEST(NumberDecoding, RightAlignedNumbersOfEveryWidthReadBackAndAreKnownAsEncoded) {
  Header header;
  const codepage::CodePage page("windows-1252");
  const std::filesystem::path file = "t.dbf";
  for (int width = 1; width <= 20; ++width) {
    const Field field{.name = "N", .type = 'N', .offset = 1, .length = width};
    const storage::Column column{.name = "N", .kind = storage::ColumnKind::Integer, .size = width};
    for (std::int64_t n : {0LL, 7LL, -42LL, 1234567LL, -123456789012LL}) {
      const std::string digits = std::to_string(n);
      if (digits.size() > static_cast<size_t>(width)) continue;
      SCOPED_TRACE(std::to_string(n) + " in a field of width " + std::to_string(width));
      std::string record(static_cast<size_t>(width) + 1, '#');
      encodeField(field, Value::integer(n), page, reinterpret_cast<std::uint8_t*>(record.data()), "t.dbf");
      EXPECT_EQ(record, "#" + std::string(static_cast<size_t>(width) - digits.size(), ' ') + digits);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(record.data());
      EXPECT_TRUE(decodeField(header, field, column, bytes, page, RowContext{file, 1}) == Value::integer(n));
      EXPECT_TRUE(holdsEncodedInteger(field, bytes));
      if (n <= 0 || digits.size() == static_cast<size_t>(width)) continue;
      for (char prefix : {'0', '+'}) {
        std::string other = record;
        other[static_cast<size_t>(width) - digits.size()] = prefix;
        const auto* otherBytes = reinterpret_cast<const std::uint8_t*>(other.data());
        EXPECT_TRUE(decodeField(header, field, column, otherBytes, page, RowContext{file, 1}) == Value::integer(n));
        EXPECT_FALSE(holdsEncodedInteger(field, otherBytes)) << other;
      }
    }
  }
}

}  // namespace
}  // namespace dbase
