// Spellings of field names the classic engine took: fields named like words
// only SQLite reserves, written bare or qualified, and fields qualified by
// their table's quoted file name.
#include <gtest/gtest.h>

#include "engine/query_test_support.h"

namespace engine::testing {
namespace {

class FieldNamesTest : public FolderQueryTest {};

TEST_F(FieldNamesTest, FieldsNamedLikeWordsOnlySqliteReservesNeedNoQuotes) {
  // dBASE field names have at most 10 characters.
  const std::vector<std::string> both = {"limit",   "index",   "default", "check",     "collate",
                                         "isnull",  "notnull", "nothing", "returning", "primary"};
  const std::vector<std::string> paradoxOnly = {"references", "transaction", "autoincrement", "constraint", "commit"};
  for (const std::string ext : {"db", "dbf"}) {
    std::vector<std::string> words = both;
    if (ext == "db") words.insert(words.end(), paradoxOnly.begin(), paradoxOnly.end());
    std::string fields;
    for (const std::string& w : words) fields += (fields.empty() ? "\"" : ", \"") + w + "\" integer";
    run("create table palabras." + ext + " (" + fields + ")");
    run("insert into palabras." + ext + " (" + words[0] + ", " + words[1] + ") values (1, 2)");
    for (const std::string& w : words) {
      SCOPED_TRACE(w + " in ." + ext);
      run("update palabras." + ext + " set " + w + " = 7 where " + w + " is null or " + w + " <> 7");
      EXPECT_EQ(query_.RowsAffected(), 1);
      run("select count(*) from palabras." + ext + " where palabras." + w + " = 7 and 7 = " + w, false);
      EXPECT_EQ(query_.Fields(0).AsString(), "1");
      run("select p." + w + ", " + w + " + 1 from palabras." + ext + " p order by " + w, false);
      EXPECT_EQ(query_.Fields(0).AsString(), "7");
      EXPECT_EQ(query_.Fields(1).AsString(), "8");
      run("insert into palabras." + ext + " (" + w + ") select max(" + w + ") from palabras." + ext);
      const std::string& other = w == words[0] ? words[1] : words[0];
      run("delete from palabras." + ext + " where " + w + " = 7 and " + other + " is null");
      EXPECT_EQ(query_.RowsAffected(), 1);
    }
  }
}

TEST_F(FieldNamesTest, AQuotedFileNameQualifiesItsFields) {
  for (const std::string ext : {"db", "dbf"}) {
    run("create table alumnos." + ext + " (nombres char(20), n integer)");
    run("insert into alumnos." + ext + " values ('" + ext + "', 1)");
  }
  run("insert into alumnos.db values ('ambos', 2)");
  run("insert into alumnos.dbf values ('ambos', 3)");
  const struct {
    const char* select;
    const char* value;
  } cases[] = {
      {"select \"alumnos.db\".nombres from alumnos.db where \"alumnos.db\".n = 1", "db"},
      {"select 'Alumnos.DBF'.nombres from alumnos.dbf where 'alumnos.dbf'.n = 1", "dbf"},
      {"select \"alumnos.db\".nombres from alumnos where alumnos.n = 1", "db"},
      {"select sum(\"alumnos.dbf\".n) from alumnos.db, alumnos.dbf where \"alumnos.db\".nombres = "
       "\"alumnos.dbf\".nombres",
       "3"},
      {"select count(*) from alumnos.db where exists (select 1 from alumnos.dbf where \"alumnos.dbf\".nombres = "
       "\"alumnos.db\".nombres)",
       "1"},
  };
  for (const auto& c : cases) {
    run(c.select, false);
    EXPECT_EQ(query_.Fields(0).AsString(), c.value) << c.select;
  }
  run("update alumnos.dbf set n = n + 10 where \"alumnos.dbf\".nombres = 'ambos'");
  EXPECT_EQ(query_.RowsAffected(), 1);
}

}  // namespace
}  // namespace engine::testing
