#include "engine/text_forms.h"

#include <gtest/gtest.h>

#include "engine/query_test_support.h"
#include "engine/session.h"

namespace engine {
namespace {

const TextForms kSpanish{"dd/MM/yyyy", "HH:mm:ss", ","};
const TextForms kUnitedStates{"M/d/yyyy", "h:mm:ss AP", "."};

TEST(TextFormsTest, DatesAndTimesFollowThePattern) {
  struct Case {
    const char* value;
    const char* pattern;
    const char* expected;
  };
  const Case dates[] = {
      {"2012-07-03", "dd/MM/yyyy", "03/07/2012"},
      {"2012-07-03", "M/d/yyyy", "7/3/2012"},
      {"2012-07-03", "yyyy-MM-dd", "2012-07-03"},
      {"2012-07-03", "d.M.yy", "3.7.12"},
      {"0987-12-31", "dd/MM/yyyy", "31/12/0987"},
      {"2012-07-03", "dddd d 'de' MMMM", "Tuesday 3 de July"},
      {"2012-07-03", "ddd dd-MMM-yyyy ''", "Tue 03-Jul-2012 '"},
      {"not a date", "dd/MM/yyyy", "not a date"},
  };
  for (const Case& c : dates) EXPECT_EQ(formatDate(c.value, c.pattern), c.expected) << c.value << " " << c.pattern;
  const Case times[] = {
      {"13:05:09", "HH:mm:ss", "13:05:09"},
      {"13:05:09", "h:mm:ss AP", "1:05:09 PM"},
      {"00:30:00", "hh:mm ap", "12:30 am"},
      {"12:00:00", "h:mm:ss A", "12:00:00 PM"},
      {"09:05:00", "H.mm", "9.05"},
      {"09:05:00", "HH:mm:ss t", "09:05:00 "},
      {"9:05", "HH:mm:ss", "9:05"},
  };
  for (const Case& c : times) EXPECT_EQ(formatTime(c.value, c.pattern), c.expected) << c.value << " " << c.pattern;
}

TEST(TextFormsTest, TimestampsAreDateSpaceTimeOrTheDateAloneAtMidnight) {
  EXPECT_EQ(formatTimestamp("2012-07-03 14:30:05", kSpanish), "03/07/2012 14:30:05");
  EXPECT_EQ(formatTimestamp("2012-07-03 00:00:00", kSpanish), "03/07/2012");
  EXPECT_EQ(formatTimestamp("2012-07-03 00:00:01", kUnitedStates), "7/3/2012 12:00:01 AM");
  EXPECT_EQ(formatTimestamp("2012-07-03 14:30:05", TextForms{}), "2012-07-03 14:30:05");
}

TEST(TextFormsTest, NumbersInShortestGeneralFormWithTheSeparator) {
  struct Case {
    double value;
    const char* separator;
    const char* expected;
  };
  const Case cases[] = {
      {1.9, ",", "1,9"},          {1.9000000000000001, ",", "1,9"}, {0.1 + 0.2, ".", "0.3"},
      {6.0, ",", "6"},            {-2.5, ",", "-2,5"},              {1234567.25, ",", "1234567,25"},
      {-0.0, ",", "0"},           {1e20, ",", "1E20"},              {1.5e-7, ",", "1,5E-7"},
      {0.0001, ".", "0.0001"},    {123456789012345.0, ".", "123456789012345"},
      {1.0 / 3, ",", "0,333333333333333"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatNumber(c.value, c.separator), c.expected) << c.value;
}

// Every kind through a query, as the listing reads it.
class ListingFormsTest : public testing::FolderQueryTest {
 protected:
  void TearDown() override {
    Session.SetTextForms({});
    FolderQueryTest::TearDown();
  }
  std::vector<std::string> row(const std::string& select) {
    run(select, false);
    std::vector<std::string> values;
    for (int i = 0; i < query_.FieldCount(); ++i) values.push_back(query_.Fields(i).AsString());
    return values;
  }
};

TEST_F(ListingFormsTest, EveryKindReadsInTheSessionForms) {
  run("create table f.db (a char(10), n numeric, m money, b decimal(20,2), s smallint, i integer, l boolean, "
      "d date, t time, ts timestamp)");
  run("insert into f.db values ('x', 1.9, 1234.5, 12.25, 7, 100000, true, '7/3/2012', '14:30:05', "
      "'7/3/2012 08:00:00')");
  run("insert into f.db (a, ts) values ('midnight', '2012-07-03')");
  const std::string kinds = "select a, n, m, b, s, i, l, d, t, ts from f.db";
  EXPECT_EQ(row(kinds + " where a = 'x'"),
            (std::vector<std::string>{"x", "1.9", "1234.5", "12.25", "7", "100000", "True", "2012-07-03", "14:30:05",
                                      "2012-07-03 08:00:00"}))
      << "the engine's own forms when nothing is set";
  Session.SetTextForms(kSpanish);
  EXPECT_EQ(row(kinds + " where a = 'x'"),
            (std::vector<std::string>{"x", "1,9", "1234,5", "12,25", "7", "100000", "True", "03/07/2012", "14:30:05",
                                      "03/07/2012 08:00:00"}));
  EXPECT_EQ(row(kinds + " where a = 'midnight'"),
            (std::vector<std::string>{"midnight", "", "", "", "", "", "", "", "", "03/07/2012"}));
  Session.SetTextForms(kUnitedStates);
  EXPECT_EQ(row("select l, d, t, n * 2 from f.db where d = '2012-07-03'"),
            (std::vector<std::string>{"True", "7/3/2012", "2:30:05 PM", "3.8"}));
  // Comparisons and statements keep their own forms whatever the listing shows.
  Session.SetTextForms(kSpanish);
  run("update f.db set n = n + 0.1 where d = '7/3/2012' and t = '14:30:05'");
  EXPECT_EQ(query_.RowsAffected(), 1);
  EXPECT_EQ(row("select n, d from f.db where n > 1.95"), (std::vector<std::string>{"2", "03/07/2012"}));
}

}  // namespace
}  // namespace engine
