// Quantified comparisons (= ANY, > ALL, < SOME ...) with SQL-92's truth
// values over Paradox and dBASE tables: empty subqueries, NULLs on either
// side, every operator, correlated and nested subqueries, typed fields.
#include <gtest/gtest.h>

#include "engine/query_test_support.h"

namespace engine::testing {
namespace {

std::string replaced(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

//   notas    k  n     f           ok        valores  g  m     f
//            1  5     2003-01-02  true               1  3     2003-01-01
//            2  10    2010-12-31  false              1  4     2003-01-02
//            3  -     -           -                  1  5     2002-06-30
//                                                    2  5     2010-12-31
//                                                    2  -     -
//                                                    3  -     -
// No rows of valores have g = 4: the empty subquery.
class QuantifiedComparisonTest : public FolderQueryTest {
 protected:
  void SetUp() override {
    FolderQueryTest::SetUp();
    for (const std::string ext : {"db", "dbf"}) {
      run("create table notas." + ext + " (k integer, n integer, f date, ok boolean)");
      run("insert into notas." + ext + " values (1, 5, '2003-01-02', true)");
      run("insert into notas." + ext + " values (2, 10, '2010-12-31', false)");
      run("insert into notas." + ext + " values (3, null, null, null)");
      run("create table valores." + ext + " (g integer, m integer, f date, ok boolean)");
      run("insert into valores." + ext + " values (1, 3, '2003-01-01', true)");
      run("insert into valores." + ext + " values (1, 4, '2003-01-02', true)");
      run("insert into valores." + ext + " values (1, 5, '2002-06-30', true)");
      run("insert into valores." + ext + " values (2, 5, '2010-12-31', false)");
      run("insert into valores." + ext + " values (2, null, null, null)");
      run("insert into valores." + ext + " values (3, null, null, null)");
    }
  }

  // The first column of every row of `select` over the tables of `ext`, joined by commas.
  std::string column(const std::string& select, const std::string& ext) {
    run(replaced(select, "{ext}", ext), false);
    std::string out;
    for (; !query_.Eof(); query_.Next()) out += (out.empty() ? "" : ",") + query_.Fields(0).AsString();
    return out;
  }
};

TEST_F(QuantifiedComparisonTest, WhereKeepsTheRowsWhoseComparisonIsTrue) {
  const struct {
    const char* where;
    const char* keys;  // of notas, the rows kept
  } cases[] = {
      // every operator, against {3, 4, 5}; n is 5, 10 and NULL
      {"n = any (select m from valores.{ext} where g = 1)", "1"},
      {"n = all (select m from valores.{ext} where g = 1)", ""},
      {"n = all (select m from valores.{ext} where m = 5)", "1"},
      {"n <> any (select m from valores.{ext} where g = 1)", "1,2"},
      {"n != all (select m from valores.{ext} where g = 1)", "2"},
      {"n < any (select m from valores.{ext} where g = 1)", ""},
      {"n <= any (select m from valores.{ext} where g = 1)", "1"},
      {"n < all (select m from valores.{ext} where g = 1)", ""},
      {"n <= all (select m from valores.{ext} where g = 1)", ""},
      {"n > all (select m from valores.{ext} where g = 1)", "2"},
      {"n >= all (select m from valores.{ext} where g = 1)", "1,2"},
      {"n > some (select m from valores.{ext} where g = 1)", "1,2"},
      {"n >= SOME (select m from valores.{ext} where g = 1)", "1,2"},
      // the empty subquery: ALL is true and ANY false, whatever x is, NULL included
      {"n > all (select m from valores.{ext} where g = 4)", "1,2,3"},
      {"n = any (select m from valores.{ext} where g = 4)", ""},
      {"not (n = any (select m from valores.{ext} where g = 4))", "1,2,3"},
      // UNKNOWN stays unknown under NOT: a NULL x, a NULL in the subquery, one of NULL only
      {"not (n < all (select m from valores.{ext} where g = 1))", "1,2"},
      {"n = any (select m from valores.{ext} where g = 2)", "1"},
      {"not (n = any (select m from valores.{ext} where g = 2))", ""},
      {"n > any (select m from valores.{ext} where g = 2)", "2"},
      {"not (n > any (select m from valores.{ext} where g = 2))", ""},
      {"not (n < all (select m from valores.{ext} where g = 2))", "1,2"},
      {"n <> all (select m from valores.{ext} where g = 2)", ""},
      {"n < any (select m from valores.{ext} where g = 3) or "
       "not (n < any (select m from valores.{ext} where g = 3))",
       ""},
      // correlated: by the bare name, the qualified one, an alias
      {"n >= all (select m from valores.{ext} where g = k)", "1"},
      {"not (n < all (select m from valores.{ext} where valores.g = notas.k))", "1,2"},
      // an expression on the left, by SQLite's precedence
      {"k + 2 < some (select m from valores.{ext} where g = 1)", "1,2"},
      {"-n > all (select -m from valores.{ext} where g = 1)", ""},
      {"n < 7 = any (select 1)", "1"},
      {"k = 1 < all (select 1)", ""},
      {"case when n > 6 then 1 else 0 end = all (select 1)", "2"},
      {"(n) > all (select m from valores.{ext} where g = 1) and k > 0", "2"},
      // nested, and in a subquery's own select; UNION ALL is still a union
      {"n > all (select m from valores.{ext} where m < any (select n from notas.{ext}))", "2"},
      {"k = any (select g from valores.{ext} where g < 3 union all select 3)", "1,2,3"},
      {"exists (select 1 from valores.{ext} v where v.m = notas.n and v.g >= all (select g from valores.{ext} "
       "where m is not null))",
       "1"},
  };
  for (const std::string ext : {"db", "dbf"}) {
    for (const auto& c : cases) {
      const std::string select = std::string("select k from notas.{ext} where ") + c.where + " order by k";
      EXPECT_EQ(column(select, ext), c.keys) << replaced(select, "{ext}", ext);
    }
  }
}

// A date or logical field compares as its kind on either side, and a
// literal inside the subquery is still read as a date.
TEST_F(QuantifiedComparisonTest, TypedFieldsCompareAsTheirKind) {
  const struct {
    const char* where;
    const char* keys;
  } cases[] = {
      {"f > all (select f from valores.{ext} where g = 1)", "2"},
      {"f > all (select f from valores.{ext} where f < '1/2/2003')", "1,2"},
      {"'1/2/2003' = any (select f from valores.{ext})", "1,2,3"},
      {"'12/31/2010' <= all (select f from valores.{ext} where f is not null) and k = 1", ""},
      {"notas.\"f\" = any (select v.f from valores.{ext} v where v.g = notas.k)", "1,2"},
      {"'True' = all (select ok from valores.{ext} where g = 1) and k = 3", "3"},
      {"ok <> any (select ok from valores.{ext} where g = 1)", "2"},
  };
  for (const std::string ext : {"db", "dbf"}) {
    for (const auto& c : cases) {
      const std::string select = std::string("select k from notas.{ext} where ") + c.where + " order by k";
      EXPECT_EQ(column(select, ext), c.keys) << replaced(select, "{ext}", ext);
    }
  }
}

TEST_F(QuantifiedComparisonTest, SelectListsGroupsUpdatesAndDeletes) {
  for (const std::string ext : {"db", "dbf"}) {
    SCOPED_TRACE(ext);
    // As a value: 1, 0 or NULL, named as written.
    EXPECT_EQ(column("select n > all (select m from valores.{ext} where g = 1) from notas.{ext} order by k", ext),
              "0,1,");
    EXPECT_EQ(query_.Fields(0).FieldName(), "n > all (select m from valores." + ext + " where g = 1)");
    // An aggregate of the outer query on the left.
    EXPECT_EQ(column("select g from valores.{ext} group by g having max(m) < any (select n from notas.{ext}) "
                     "order by g",
                     ext),
              "1,2");
    EXPECT_EQ(column("select g from valores.{ext} group by g having count(*) <> all (select k from notas.{ext} "
                     "where k < 3)",
                     ext),
              "1");
    EXPECT_EQ(column("select g from valores.{ext} group by g having count(g) > all (select k from notas.{ext} "
                     "where k < 3)",
                     ext),
              "1");

    run("update notas." + ext + " set n = n + 100 where n > any (select m from valores." + ext + " where g = notas.k)");
    EXPECT_EQ(query_.RowsAffected(), 2);
    run("delete from notas." + ext + " where f <> all (select f from valores." + ext + " where g = 1)");
    EXPECT_EQ(query_.RowsAffected(), 1);
    EXPECT_EQ(column("select n from notas.{ext} order by k", ext), "105,");
    // In SET, the first = assigns.
    run("update notas." + ext + " set ok = false, n = k = any (select g from valores." + ext + " where m = 4)");
    EXPECT_EQ(column("select n from notas.{ext} order by k", ext), "1,0");
  }
}

TEST_F(QuantifiedComparisonTest, FormsItCannotReadAreRefused) {
  const struct {
    const char* statement;
    const char* error;  // how the message starts
  } cases[] = {
      {"select k from notas where n > all (1, 2)", "ALL compares with a subquery, not a list"},
      {"select k from notas where = any (select m from valores)", "ANY needs a value on its left"},
      {"select k from notas where n > some", "SOME needs a subquery in parentheses after it"},
      {"select k from notas where n between 1 and 5 = any (select m from valores)",
       "Write the left side of ANY in parentheses"},
      {"select k from notas where n is null = some (select ok from valores)",
       "Write the left side of SOME in parentheses"},
      // count(*) there would count the subquery's rows: refused, not answered wrongly
      {"select g from valores group by g having count(*) > all (select k from notas)",
       "an aggregate function cannot stand here, at \"count\", column 41"},
      {"select k from notas where n > all (select m, g from valores)",
       "the subquery of ALL gives 2 columns where one value is expected"},
  };
  for (const auto& c : cases) {
    const std::string error = errorOf(c.statement, false);
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    EXPECT_NE(error.find("in statement: " + std::string(c.statement)), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace engine::testing
