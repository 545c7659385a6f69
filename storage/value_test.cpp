#include "storage/value.h"

#include <gtest/gtest.h>

#include "storage/errors.h"
#include "storage/table.h"

namespace storage {
namespace {

TEST(ParseDate, AcceptsIsoAndUsFormsAndRejectsTheRest) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"1998-01-23", "1998-01-23"}, {"1/23/1998", "1998-01-23"}, {" 01/02/2003 ", "2003-01-02"},
      {"1/23/98", "1998-01-23"},    {"2/29/24", "2024-02-29"},   {"2/29/2023", ""},
      {"13/1/2000", ""},            {"23/01/1998", ""},          {"1998-1-2x", ""},
      {"", ""},                     {"abc", ""},                 {"1/2/345", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDate(c.in), c.out) << c.in;
}

TEST(ParseTime, TwentyFourHourAndAmPm) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"10:30", "10:30:00"},      {"10:30:05", "10:30:05"}, {"12:00 AM", "00:00:00"},
      {"12:15:01 PM", "12:15:01"}, {"1:05 pm", "13:05:00"}, {"10:30:05.250", "10:30:05.250"},
      {"24:00", ""},              {"13:00 PM", ""},         {"10", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parseTime(c.in), c.out) << c.in;
  EXPECT_EQ(parseTimestamp("1/23/1998 10:30:00 AM"), "1998-01-23 10:30:00");
  EXPECT_EQ(parseTimestamp("1998-01-23"), "1998-01-23 00:00:00");
}

TEST(CivilDays, RoundTripsAcrossTheRange) {
  for (std::int64_t d = daysFromCivil(1, 1, 1); d < daysFromCivil(9999, 12, 31); d += 997) {
    int y, m, dd;
    civilFromDays(d, y, m, dd);
    EXPECT_EQ(daysFromCivil(y, m, dd), d);
  }
  EXPECT_EQ(daysFromCivil(1970, 1, 1), 0);
}

Column column(ColumnKind kind) { return {.name = "CAMPO", .kind = kind}; }

TEST(Coerce, ConvertsToTheColumnKind) {
  EXPECT_EQ(coerce(Value::real(6.0), column(ColumnKind::Text), "t"), Value::text("6"));
  EXPECT_EQ(coerce(Value::real(4.5), column(ColumnKind::Text), "t"), Value::text("4.5"));
  EXPECT_EQ(coerce(Value::text(" 7 "), column(ColumnKind::Integer), "t"), Value::integer(7));
  EXPECT_EQ(coerce(Value::real(3.0), column(ColumnKind::Integer), "t"), Value::integer(3));
  EXPECT_EQ(coerce(Value::text("2.5"), column(ColumnKind::Number), "t"), Value::real(2.5));
  EXPECT_EQ(coerce(Value::text("true"), column(ColumnKind::Logical), "t"), Value::integer(1));
  EXPECT_EQ(coerce(Value::text("F"), column(ColumnKind::Logical), "t"), Value::integer(0));
  EXPECT_EQ(coerce(Value::text("1/23/1998"), column(ColumnKind::Date), "t"), Value::text("1998-01-23"));
  EXPECT_EQ(coerce(Value::text("1998-01-23 00:00:00"), column(ColumnKind::Date), "t"), Value::text("1998-01-23"));
  EXPECT_EQ(coerce(Value::null(), column(ColumnKind::Date), "t"), Value::null());
}

TEST(Coerce, RefusesValuesThatDoNotFitAndNamesTableAndField) {
  const struct {
    Value v;
    ColumnKind kind;
  } cases[] = {
      {Value::text("abc"), ColumnKind::Integer}, {Value::real(2.5), ColumnKind::Integer},
      {Value::text("x"), ColumnKind::Number},    {Value::integer(2), ColumnKind::Logical},
      {Value::text("31/12/2020"), ColumnKind::Date}, {Value::text("1998-01-23 10:00:00"), ColumnKind::Date},
      {Value::integer(5), ColumnKind::Time},
  };
  for (const auto& c : cases) {
    try {
      coerce(c.v, column(c.kind), "notas.dbf");
      ADD_FAILURE() << c.v.describe();
    } catch (const TableError& e) {
      EXPECT_EQ(e.kind(), TableError::Kind::Value);
      EXPECT_NE(std::string(e.what()).find("CAMPO"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("notas.dbf"), std::string::npos) << e.what();
    }
  }
}

// The form that copies nothing gives what the copying form gives, for every
// kind of value in every kind of column, refusals included.
TEST(Coerce, TheFormWithoutACopyAgreesWithTheCopyingForm) {
  const Value values[] = {Value::null(),       Value::integer(1),  Value::integer(-12), Value::real(2.0),
                          Value::real(2.5),    Value::text("7"),   Value::text("1/23/1998"),
                          Value::text("10:30"), Value::text("x"),  Value::blob({0x41, 0x00})};
  for (ColumnKind kind : {ColumnKind::Text, ColumnKind::Memo, ColumnKind::Integer, ColumnKind::Number,
                          ColumnKind::Logical, ColumnKind::Date, ColumnKind::Time, ColumnKind::Timestamp,
                          ColumnKind::Binary}) {
    for (const Value& v : values) {
      Value copied, viaScratch;
      std::string copyRefused, scratchRefused;
      try {
        copied = coerce(v, column(kind), "t");
      } catch (const TableError& e) {
        copyRefused = e.what();
      }
      try {
        Value scratch;
        viaScratch = coerce(v, column(kind), "t", scratch);
      } catch (const TableError& e) {
        scratchRefused = e.what();
      }
      EXPECT_EQ(scratchRefused, copyRefused) << v.describe() << " as kind " << static_cast<int>(kind);
      EXPECT_EQ(viaScratch, copied) << v.describe() << " as kind " << static_cast<int>(kind);
    }
  }
}

TEST(Describe, KeepsMessagesWholeAndValidUtf8) {
  EXPECT_EQ(Value::text(std::string("a\0b\n", 4)).describe(), "'a\\x00b\\n'");
  std::string enes;
  for (int i = 0; i < 40; ++i) enes += "\xC3\xB1";  // 40 times U+00F1, two bytes each
  EXPECT_EQ(Value::text(enes).describe(), "'" + enes.substr(0, 56) + "...'");
}

TEST(Printable, EscapesControlCharactersAndBytesThatAreNotUtf8) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"two\r\nlines\tand\x1A", "two\\r\\nlines\\tand\\x1A"},
      {"\xC3\xB1" "and\xE2\x82\xAC", "\xC3\xB1" "and\xE2\x82\xAC"},  // whole UTF-8 sequences pass
      {"\xA5 cp437", "\\xA5 cp437"},                               // a code page byte
      {"cut \xE2\x82", "cut \\xE2\\x82"},                          // a sequence cut short
      {std::string("nul\0", 4), "nul\\x00"},
  };
  for (const Case& c : cases) EXPECT_EQ(printable(c.in), c.out);
}

}  // namespace
}  // namespace storage
