// A text compared with a date, time, timestamp or logical field is read as a
// value of that kind, however the statement spells the field: over Paradox
// and dBASE tables made by CREATE TABLE, with a field named like a keyword.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>

#include "engine/query_test_support.h"

namespace fs = std::filesystem;

namespace engine::testing {
namespace {

std::string replaced(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// Both formats side by side: eventos.db keyed on its date, eventos.dbf, and
// a table otros of each with fields of the same names, for joins.
//
//   eventos  "Date"       hora      momento               subido  n
//            2003-01-02   08:30:00  2003-01-02 08:30:00   true    1
//            2003-01-03   13:30:00  2003-01-03 00:00:00   false   2
//            2010-12-31   -         -                     -       3
//   otros    "Date"       subido
//            2003-01-02   false
//            2010-12-31   true
// dBASE has no time or timestamp fields.
class TypedComparisonTest : public FolderQueryTest {
 protected:
  void SetUp() override {
    FolderQueryTest::SetUp();
    run("create table eventos.db (\"Date\" date, hora time, momento timestamp, subido boolean, n integer, "
        "primary key (\"Date\"))");
    run("insert into eventos.db values ('2003-01-02', '08:30:00', '2003-01-02 08:30:00', true, 1)");
    run("insert into eventos.db values ('2003-01-03', '13:30:00', '2003-01-03 00:00:00', false, 2)");
    run("insert into eventos.db values ('2010-12-31', null, null, null, 3)");
    run("create table eventos.dbf (\"Date\" date, subido boolean, n integer)");
    run("insert into eventos.dbf values ('2003-01-02', true, 1)");
    run("insert into eventos.dbf values ('2003-01-03', false, 2)");
    run("insert into eventos.dbf values ('2010-12-31', null, 3)");
    for (const std::string ext : {"db", "dbf"}) {
      run("create table otros." + ext + " (\"Date\" date, subido boolean)");
      run("insert into otros." + ext + " values ('2003-01-02', false)");
      run("insert into otros." + ext + " values ('2010-12-31', true)");
    }
  }

  // The single value `select` gives, over the tables with extension `ext`.
  std::string valueOf(const std::string& select, const std::string& ext) {
    run(replaced(select, "{ext}", ext), false);
    return query_.Fields(0).AsString();
  }
};

TEST_F(TypedComparisonTest, EverySpellingOfADateOrLogicalFieldReadsTheText) {
  const struct {
    const char* select;
    const char* count;
  } cases[] = {
      // the date field: bare, quoted and qualified, aliased, on the right
      {"select count(*) from eventos.{ext} where Date = '1/2/2003'", "1"},
      {"select count(*) from eventos.{ext} where \"eventos.{ext}\".\"Date\" = '1/2/2003'", "1"},
      {"select count(*) from eventos.{ext} where eventos.\"Date\" = '01/02/2003'", "1"},
      {"select count(*) from eventos.{ext} e where e.\"date\" > '1/2/2003'", "2"},
      {"select count(*) from eventos.{ext} where '1/3/2003' <= eventos.\"Date\"", "2"},
      {"select count(*) from eventos.{ext} where eventos.\"Date\" = \"1/3/2003\"", "1"},
      {"select count(*) from eventos.{ext} where eventos.\"Date\" >= '2003-01-03'", "2"},
      {"select count(*) from eventos.{ext} where eventos.\"Date\" = '1/2/2003 00:00'", "1"},
      // BETWEEN and IN lists
      {"select count(*) from eventos.{ext} where eventos.\"Date\" between '1/1/2003' and '12/31/03'", "2"},
      {"select count(*) from eventos.{ext} e where e.\"Date\" not between '1/1/2003' and '1/2/2003'", "2"},
      {"select count(*) from eventos.{ext} where eventos.\"Date\" in ('1/2/2003', '12/31/2010', '1/1/1999')", "2"},
      {"select count(*) from eventos.{ext} where eventos.\"Date\" not in ('1/2/2003')", "2"},
      // subqueries, and joins of tables with fields of the same names
      {"select count(*) from otros.{ext} where exists (select 1 from eventos.{ext} e where e.\"Date\" = '1/2/2003' "
       "and e.subido = 'True')",
       "2"},
      {"select count(*) from eventos.{ext} where eventos.\"Date\" in (select o.\"Date\" from otros.{ext} o where o.subido = "
       "'T')",
       "1"},
      {"select count(*) from eventos.{ext} e where (select count(*) from otros.{ext} o where o.\"Date\" = e.\"Date\" "
       "and o.\"Date\" < '1/1/2005') = 1",
       "1"},
      {"select count(*) from eventos.{ext} e, otros.{ext} o where e.\"Date\" = o.\"Date\" and o.subido = 'False' and "
       "e.subido = 'True'",
       "1"},
      {"select count(*) from eventos.{ext} e join otros.{ext} o on o.\"Date\" = e.\"Date\" where '12/31/2010' = "
       "o.\"Date\"",
       "1"},
      // the logical field: every spelling of true and false
      {"select count(*) from eventos.{ext} where subido = 'True'", "1"},
      {"select count(*) from eventos.{ext} e where 'false' = e.subido", "1"},
      {"select count(*) from eventos.{ext} where eventos.\"subido\" = \"F\"", "1"},
      {"select count(*) from eventos.{ext} where subido in ('T', 'F')", "2"},
      {"select count(*) from eventos.{ext} where subido <> 'TRUE'", "1"},
      {"select count(*) from eventos.{ext} where subido = true or subido = 0", "2"},
      {"select count(*) from eventos.{ext} where not subido", "1"},
      {"select count(*) from eventos.{ext} where subido is null", "1"},
      // the value shown is the field's, not the text compared with it
      {"select min(eventos.\"Date\") from eventos.{ext} where eventos.\"Date\" > '1/2/2003'", "2003-01-03"},
      {"select max(n) from eventos.{ext} where subido = 'T'", "1"},
  };
  for (const char* ext : {"db", "dbf"}) {
    for (const auto& c : cases) EXPECT_EQ(valueOf(c.select, ext), c.count) << c.select << " over ." << ext;
  }
}

TEST_F(TypedComparisonTest, AQuotedFieldNameListsAsTheField) {
  run("select eventos.\"Date\", \"nada\", \"Date\" from eventos where eventos.\"Date\" = '1/2/2003'", false);
  EXPECT_EQ(query_.Fields(0).FieldName(), "Date");
  EXPECT_EQ(query_.Fields(0).AsString(), "2003-01-02");
  EXPECT_EQ(query_.Fields(1).AsString(), "nada") << "a double-quoted word that names no field is a text";
  EXPECT_EQ(query_.Fields(2).AsString(), "Date") << "without a qualifier, one that names a field is a text too";
}

TEST_F(TypedComparisonTest, TimeAndTimestampFieldsReadTheirTextToo) {
  const struct {
    const char* select;
    const char* count;
  } cases[] = {
      {"select count(*) from eventos where hora < '1:00 PM'", "1"},
      {"select count(*) from eventos e where '1:30 PM' = e.\"hora\"", "1"},
      {"select count(*) from eventos where hora in ('8:30', '13:30:00')", "2"},
      {"select count(*) from eventos where hora between '8:00 AM' and '14:00'", "2"},
      {"select count(*) from eventos where momento = '1/3/2003'", "1"},
      {"select count(*) from eventos where eventos.momento > '1/2/2003 8:00 AM'", "2"},
      {"select count(*) from eventos where eventos.\"momento\" >= '2003-01-02 08:30:00'", "2"},
      // a date is the midnight that starts its day
      {"select count(*) from eventos where eventos.\"Date\" = momento", "1"},
      {"select count(*) from eventos where momento > eventos.\"Date\"", "1"},
      {"select count(*) from eventos where eventos.\"Date\" < '1/2/2003 10:00'", "1"},
      {"select count(*) from eventos where eventos.\"Date\" = '1/2/2003 10:00'", "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(valueOf(c.select, "db"), c.count) << c.select;
}

TEST_F(TypedComparisonTest, UpdatesAndDeletesFindTheRowsAndCountThem) {
  for (const std::string ext : {"db", "dbf"}) {
    run("update eventos." + ext + " set n = n + 10 where eventos.\"Date\" = '1/2/2003' or '12/31/2010' = eventos.\"Date\"");
    EXPECT_EQ(query_.RowsAffected(), 2) << ext;
    run("update eventos." + ext + " set n = n + 100 where subido = 'F'");
    EXPECT_EQ(query_.RowsAffected(), 1) << ext;
    EXPECT_EQ(valueOf("select sum(n) from eventos.{ext}", ext), "126") << ext;
    run("delete from eventos." + ext + " where eventos.\"Date\" between '1/3/2003' and '1/3/2003'");
    EXPECT_EQ(query_.RowsAffected(), 1) << ext;
    EXPECT_EQ(valueOf("select count(*) from eventos.{ext}", ext), "2") << ext;
  }
}

TEST_F(TypedComparisonTest, ATextTheFieldCannotReadFailsTheStatementBeforeAnythingChanges) {
  const auto before = folderFiles(folder_);
  const struct {
    const char* statement;
    const char* message;
  } cases[] = {
      // a value SQLite knows before it reads a row
      {"update eventos.{ext} set n = 0 where eventos.\"Date\" <> '31/12/2019'", "'31/12/2019' is not a valid date"},
      {"delete from eventos.{ext} where subido = 'quizás'", "'quizás' is not a valid logical value"},
      // a value SQLite computes as it goes
      {"update eventos.{ext} set n = 0 where eventos.\"Date\" <> '31/12/' || '2019'", "'31/12/2019' is not a valid date"},
      {"update eventos.{ext} set n = 0 where subido <> 'qui' || 'zás'", "'quizás' is not a valid logical value"},
  };
  for (const char* ext : {"db", "dbf"}) {
    for (const auto& c : cases) {
      const std::string statement = replaced(c.statement, "{ext}", ext);
      const std::string error = errorOf(statement);
      EXPECT_NE(error.find(c.message), std::string::npos) << statement << ": " << error;
      EXPECT_NE(error.find(statement), std::string::npos) << "names the statement: " << error;
    }
  }
  EXPECT_EQ(folderFiles(folder_), before);
  // A listing stops at the row that compares too.
  EXPECT_NE(errorOf("select eventos.\"Date\" = '2003-02-30' from eventos", false).find("'2003-02-30' is not a valid date"),
            std::string::npos);
  EXPECT_EQ(valueOf("select count(*) from eventos.{ext}", "db"), "3") << "the next statement runs as usual";
}

}  // namespace
}  // namespace engine::testing
