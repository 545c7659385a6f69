// Statements written for the classic engine, as its scripts spell them, over
// Paradox and dBASE tables that pxlib and python3-dbf wrote and read back:
// double quotes, short INSERTs, CASTs, tables named by a path, and the
// messages of a user's mistakes.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "engine/query_test_support.h"
#include "formats/dbase/dbase_test_support.h"
#include "formats/paradox/testing/px_oracle.h"

namespace fs = std::filesystem;

namespace engine::testing {
namespace {

// cursos.db (keyed on codigo, written by pxlib) and cursos.dbf (written by
// python3-dbf): the same three courses.
class ClassicStatementsTest : public FolderQueryTest {
 protected:
  void SetUp() override {
    FolderQueryTest::SetUp();
    ASSERT_TRUE(paradox::testing::oracleCreate(folder_ / "cursos.db", 1, "codigo:A8,nombre:A20,horas:I",
                                               {"ART7\tArte\t40", "MAT1\tMatematicas\t60", "nombre\tcodigo\t10"}));
    dbase::testing::python("import dbf\n"
                           "t = dbf.Table(r'" + (folder_ / "cursos.dbf").string() +
                           "', 'CODIGO C(8); NOMBRE C(20); HORAS N(4,0)', dbf_type='db3', codepage='cp1252')\n"
                           "t.open(dbf.READ_WRITE)\n"
                           "for r in [('ART7', 'Arte', 40), ('MAT1', 'Matematicas', 60), ('nombre', 'codigo', 10)]:\n"
                           "    t.append(r)\n"
                           "t.close()\n");
  }

  // The rows of a table as pxlib or python3-dbf reads them, "a|b|c" each.
  std::vector<std::string> readBack(const std::string& ext) {
    std::vector<std::string> out;
    if (ext == "db") {
      for (const auto& row : paradox::testing::oracleDump(folder_ / "cursos.db").rows) {
        std::string line;
        for (const std::string& cell : row) line += (line.empty() ? "" : "|") + cell;
        out.push_back(line);
      }
      return out;
    }
    std::istringstream lines(dbase::testing::readWithPythonDbf(folder_ / "cursos.dbf"));
    for (std::string line; std::getline(lines, line);)
      if (!line.starts_with("DEL ")) out.push_back(line);
    return out;
  }
};

// A double-quoted word without a qualifier is a text, even where it names a
// field: it used to be read as that field, and the update wrote the value of
// codigo into nombre.
TEST_F(ClassicStatementsTest, ADoubleQuotedWordIsATextUnlessAQualifierNamesItsTable) {
  const struct {
    const char* statement;
    int rows;
    std::vector<std::string> after;
  } cases[] = {
      {"update cursos.{ext} set nombre = \"codigo\" where codigo = \"ART7\"", 1,
       {"ART7|codigo|40", "MAT1|Matematicas|60", "nombre|codigo|10"}},
      // each field compared with its own name, not with itself
      {"update cursos.{ext} set horas = 0 where nombre = \"nombre\" or codigo = \"nombre\"", 1,
       {"ART7|Arte|40", "MAT1|Matematicas|60", "nombre|codigo|0"}},
      // after a qualifier, in SET's targets and a quoted table's qualifier, it is the field
      {"update cursos.{ext} set \"nombre\" = cursos.\"codigo\" where cursos.\"codigo\" = 'MAT1'", 1,
       {"ART7|Arte|40", "MAT1|MAT1|60", "nombre|codigo|10"}},
      {"update cursos.{ext} set horas = \"cursos.{ext}\".\"horas\" + 1 where \"horas\" = 40", 0,
       {"ART7|Arte|40", "MAT1|Matematicas|60", "nombre|codigo|10"}},
      {"delete from cursos.{ext} where \"codigo\" = nombre", 1, {"ART7|Arte|40", "MAT1|Matematicas|60"}},
  };
  for (const std::string ext : {"db", "dbf"}) {
    for (const auto& c : cases) {
      SetUp();
      const std::string statement = std::regex_replace(c.statement, std::regex("\\{ext\\}"), ext);
      run(statement);
      EXPECT_EQ(query_.RowsAffected(), c.rows) << statement;
      std::vector<std::string> after = readBack(ext);
      std::sort(after.begin(), after.end());
      EXPECT_EQ(after, c.after) << statement;
      TearDown();
    }
  }
}

}  // namespace
}  // namespace engine::testing
