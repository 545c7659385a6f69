// Division by zero is an error naming the statement, in every clause, and a
// statement that meets one halfway leaves the table files as they were.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>

#include "engine/query_test_support.h"

namespace fs = std::filesystem;

namespace engine::testing {
namespace {

class DivisionTest : public FolderQueryTest {
 protected:
  void SetUp() override {
    FolderQueryTest::SetUp();
    for (const std::string ext : {"db", "dbf"}) {
      run("create table notas." + ext + " (n integer, x numeric(8,2))");
      run("insert into notas." + ext + " values (4, 1.5)");
      run("insert into notas." + ext + " values (2, 0)");
      run("insert into notas." + ext + " values (6, null)");
    }
  }
};

TEST_F(DivisionTest, ByZeroIsAnErrorAndChangesNothing) {
  const auto before = folderFiles(folder_);
  const struct {
    const char* statement;
    bool execute;
  } cases[] = {
      {"update notas.{ext} set n = n / 0", true},
      {"update notas.{ext} set x = x / x", true},             // zero on the second row only
      {"update notas.{ext} set n = 12 / (n - 2)", true},      // integer division, zero on the second row
      {"update notas.{ext} set n = n % (n - 2)", true},
      {"delete from notas.{ext} where 10 / (n - 6) > 0", true},  // zero on the last row
      {"insert into notas.{ext} (n) select n / 0.0 from notas.{ext}", true},
      {"select n / 0 from notas.{ext}", false},
      {"select n from notas.{ext} where x / '0' > 1", false},
      {"select sum(n) / count(x) from notas.{ext} where n > 100", false},
  };
  for (const std::string ext : {"db", "dbf"}) {
    for (const auto& c : cases) {
      std::string statement = c.statement;
      for (size_t at; (at = statement.find("{ext}")) != std::string::npos;) statement.replace(at, 5, ext);
      const std::string error = errorOf(statement, c.execute);
      EXPECT_EQ(error, "Division by zero in statement: " + statement);
    }
  }
  EXPECT_EQ(folderFiles(folder_), before);
}

TEST_F(DivisionTest, OtherDivisorsDivideAsBefore) {
  const struct {
    const char* select;
    const char* value;
  } cases[] = {
      {"select sum(n / 2) from notas", "6"},
      {"select 7 / 2", "3"},
      {"select 7 % 4 + 7.0 / 2", "6.5"},
      {"select max(x / n) from notas", "0.375"},
      {"select count(*) from notas where n / null is null", "3"},
  };
  for (const auto& c : cases) {
    run(c.select, false);
    EXPECT_EQ(query_.Fields(0).AsString(), c.value) << c.select;
  }
  run("update notas set n = n / -2 where n % 3 = 0", true);
  EXPECT_EQ(query_.RowsAffected(), 1);
  run("select sum(n) from notas", false);
  EXPECT_EQ(query_.Fields(0).AsString(), "3");
}

}  // namespace
}  // namespace engine::testing
