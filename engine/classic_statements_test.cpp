// Statements written for the classic engine, as its scripts spell them, over
// Paradox and dBASE tables that pxlib and python3-dbf wrote and read back:
// double quotes, short INSERTs, CASTs, tables named by a path, and the
// messages of a user's mistakes.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include "engine/query_test_support.h"
#include "formats/dbase/dbase_test_support.h"
#include "formats/paradox/testing/px_oracle.h"
#include "storage/table_lock.h"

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
                           "t = dbf.Table(r'" + dbase::testing::hostPath(folder_ / "cursos.dbf") +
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

// The classic guide: the first fields get the values, the rest are blank.
TEST_F(ClassicStatementsTest, AnInsertWithFewerValuesThanFieldsFillsTheFirstOnes) {
  for (const std::string ext : {"db", "dbf"}) {
    run("insert into cursos." + ext + " values ('FIS2')");
    run("insert into cursos." + ext + " values ('QUI3', 'Quimica')");
    EXPECT_EQ(query_.RowsAffected(), 1);
    std::vector<std::string> after = readBack(ext);
    std::sort(after.begin(), after.end());
    // pxlib reads a blank long integer (all bytes zero, as pxlib writes a NULL) as its smallest value.
    const std::string blankText = ext == "db" ? "NULL" : "", blankNumber = ext == "db" ? "-2147483648" : "None";
    EXPECT_EQ(after, (std::vector<std::string>{"ART7|Arte|40", "FIS2|" + blankText + "|" + blankNumber,
                                               "MAT1|Matematicas|60", "QUI3|Quimica|" + blankNumber,
                                               "nombre|codigo|10"}))
        << ext;
  }
  // GDAL reads the blank fields of the dBASE rows as null.
  const std::string gdal = dbase::testing::ogrinfo(folder_ / "cursos.dbf");
  EXPECT_NE(gdal.find("CODIGO (String) = FIS2\n  NOMBRE (String) = (null)\n  HORAS (Integer) = (null)\n"),
            std::string::npos) << gdal;
  EXPECT_NE(gdal.find("CODIGO (String) = QUI3\n  NOMBRE (String) = Quimica\n  HORAS (Integer) = (null)\n"),
            std::string::npos) << gdal;
  // More values than fields, or rows of VALUES of unequal counts, are still refused, before any byte changes.
  const auto before = folderFiles(folder_);
  EXPECT_EQ(errorOf("insert into cursos values ('X', 'y', 1, 2)"),
            "INSERT INTO cursos gives 4 values for the 3 fields of cursos.db in statement: insert into cursos values "
            "('X', 'y', 1, 2)");
  EXPECT_EQ(errorOf("insert into cursos.dbf values ('X'), ('Y', 'z')"),
            "every row of VALUES must hold as many values as the first in statement: insert into cursos.dbf values ('X'), "
            "('Y', 'z')");
  EXPECT_EQ(folderFiles(folder_), before);
}

// CAST between dates, times and timestamps keeps the part the type has;
// text converts as a field of that type reads it.
TEST_F(ClassicStatementsTest, CastsBetweenDatesTimesAndTimestamps) {
  ASSERT_TRUE(paradox::testing::oracleCreate(folder_ / "agenda.db", 0, "cita:@,dia:D,hora:T",
                                             {"2024-01-02 10:30:00\t2024-03-04\t08:15:00"}));
  const struct {
    const char* expression;
    const char* value;
  } cases[] = {
      {"cast(cita as date)", "2024-01-02"},
      {"cast(cita as time)", "10:30:00"},
      {"cast(cita as timestamp)", "2024-01-02 10:30:00"},
      {"cast(dia as timestamp)", "2024-03-04 00:00:00"},
      {"cast(dia as date)", "2024-03-04"},
      {"cast(hora as time)", "08:15:00"},
      {"cast('1/2/2024 10:30:00' as date)", "2024-01-02"},
      {"cast('1/2/2024 10:30:00 PM' as time)", "22:30:00"},
      {"cast('2024-01-02 10:30' as timestamp)", "2024-01-02 10:30:00"},
      {"cast('12/31/1999' as timestamp)", "1999-12-31 00:00:00"},
      {"cast('10:30 PM' as time)", "22:30:00"},
      {"cast(cast(cita as date) as char(4))", "2024"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rows("select " + std::string(c.expression) + " from agenda"), std::vector<std::string>{c.value})
        << c.expression;
  }
  // What does not convert names the CAST as written, then the value.
  const struct {
    const char* statement;
    const char* message;
  } errors[] = {
      {"select cast(dia as time) from agenda", "cast(dia as time): cannot convert '2024-03-04' to TIME"},
      {"select cast(hora as date) from agenda", "cast(hora as date): cannot convert '08:15:00' to DATE"},
      {"select cast(hora as timestamp) from agenda", "cast(hora as timestamp): cannot convert '08:15:00' to TIMESTAMP"},
      {"select CAST( '31/12/2019' AS DATE ) from agenda", "CAST( '31/12/2019' AS DATE ): cannot convert '31/12/2019' to DATE"},
      {"select cast(cita as integer) from agenda", "cast(cita as integer): cannot convert '2024-01-02 10:30:00' to INTEGER"},
      {"select cast('sí' as boolean) from agenda", "cast('sí' as boolean): cannot convert 'sí' to BOOLEAN"},
  };
  for (const auto& e : errors) {
    EXPECT_EQ(errorOf(e.statement, false), e.message + std::string(" in statement: ") + e.statement);
  }
}

// A user's mistakes, each with the message it gets: what is wrong and
// where, in the statement's own spelling (the token and its column, the
// field, function or table as written), never SQLite's words for the
// statement it runs. The statement follows the message (" in statement: ...")
// where the message does not name the table's file itself.
TEST_F(ClassicStatementsTest, AUsersMistakesGetMessagesNamingWhatIsWrongAndWhere) {
  dbase::testing::python("import dbf\n"
                         "t = dbf.Table(r'" + dbase::testing::hostPath(folder_ / "notas.dbf") +
                         "', 'CODIGO C(8); NOTA N(5,1); FECHA D', dbf_type='db3', codepage='cp1252')\n"
                         "t.open(dbf.READ_WRITE)\n"
                         "t.append(('ART7', 4.5, None))\n"
                         "t.close()\n");
  const auto before = folderFiles(folder_);
  const std::string notas = (folder_ / "notas.dbf").string(), cursos = (folder_ / "cursos.db").string();
  const struct {
    std::string statement;
    std::string message;
    bool namesStatement = true;
  } cases[] = {
      // syntax: the token and its column, or where the statement stops
      {"SELECT * FORM cursos", "syntax error at \"FORM\", column 10"},
      {"UPDATE cursos SET horas = 1 WERE codigo = 'ART7'", "syntax error at \"WERE\", column 29"},
      {"DELETE cursos", "syntax error at \"cursos\", column 8"},
      {"SELECT codigo, FROM cursos", "syntax error at \"FROM\", column 16"},
      {"SELECT # FROM cursos", "syntax error at \"#\", column 8"},
      {"SELECT * FROM cursos WHERE", "syntax error: the statement ends too early, after \"WHERE\", column 22"},
      {"SELECT codigo FROM cursos WHERE nombre LIKE", "syntax error: the statement ends too early, after \"LIKE\", column 40"},
      {"SELECT codigo FROM cursos WHERE codigo = 'x", "the quote ' at column 42 is never closed"},
      {"SELECT * FROM cursos /* sin cerrar", "the comment at column 22 is never closed (*/)"},
      {"   ", "no statement to run: the line is blank", false},
      {" -- nada", "no statement to run, only a comment"},
      {"SELECT * FROM cursos; DELETE FROM cursos", "Only one statement is allowed"},
      {"CREATE TABLE t.db (a CHAR(3)", "')' expected at the end of the statement"},
      {"CREATE TABLE t.db (a)", "Type expected for column a at \")\", column 21"},
      // names: as written, with their column
      {"SELECT nombres FROM cursos", "unknown field \"nombres\", column 8"},
      {"SELECT c.nombres FROM cursos c", "unknown field \"c.nombres\", column 8"},
      {"SELECT \"cursos.db\".nada FROM cursos", "unknown field \"cursos.db\".nada, column 8"},
      {"UPDATE cursos SET nada = 1", "unknown field \"nada\", column 19"},
      {"SELECT * FROM cursos c JOIN notas n ON c.codigo = n.nada", "unknown field \"n.nada\", column 51"},
      {"INSERT INTO cursos (codigo, nada) VALUES ('a', 'b')", "table cursos.db has no field nada"},
      {"SELECT foo(codigo) FROM cursos", "unknown function \"foo\", column 8"},
      {"SELECT UPPER(codigo, 1) FROM cursos", "wrong number of arguments to the function \"UPPER\", column 8"},
      {"SELECT codigo FROM cursos, notas",
       "ambiguous field name codigo, column 8: cursos, notas each have one; qualify it with its table's name"},
      {"SELECT cursos.* FROM cursos c",
       "no table of the statement goes by the name cursos (a table given a correlation name goes by that name), at "
       "\"cursos.*\", column 8"},
      {"SELECT * FROM nada", "Table does not exist: nada (no nada.db or nada.dbf in " + folder_.string() + ")", false},
      {"SELECT * FROM nada.dbf", "Table does not exist: nada.dbf (in " + folder_.string() + ")", false},
      // shapes of the statement
      {"SELECT codigo FROM cursos WHERE COUNT(horas) > 1", "an aggregate function cannot stand here, at \"COUNT\", column 33"},
      {"SELECT codigo FROM cursos WHERE horas = (SELECT codigo, nombre FROM cursos)",
       "a list of values stands where one value is expected, at \"horas\", column 33"},
      {"SELECT codigo FROM cursos WHERE codigo IN (SELECT codigo, nombre FROM cursos)",
       "the subquery gives 2 columns where one value is expected"},
      {"SELECT codigo FROM cursos ORDER BY 3", "ORDER BY 3 names a column number the result does not have: it has 1 column"},
      {"SELECT codigo, horas FROM cursos ORDER BY codigo DESC, 5",
       "ORDER BY 5 names a column number the result does not have: it has 2 columns"},
      {"INSERT INTO cursos VALUES ('X', 'y', 1, 2)", "INSERT INTO cursos gives 4 values for the 3 fields of cursos.db"},
      {"INSERT INTO cursos (codigo) VALUES ('a', 'b')", "INSERT INTO cursos gives 2 values for 1 field listed"},
      {"SELECT * FROM cursos WHERE horas > ALL (1, 2)", "ALL compares with a subquery, not a list"},
      {"PRAGMA table_info(cursos)", "Capability not supported: PRAGMA statements (in statement: PRAGMA table_info(cursos))",
       false},
      // values: the field, or the expression, and the value
      {"UPDATE cursos SET horas = 'abc'", "Value 'abc' does not fit field horas (whole number) of table cursos.db"},
      {"INSERT INTO cursos VALUES ('MUYLARGOCODIGO', 'x', 1)",
       "Value for column codigo of table cursos.db is too long: 14 characters for an Alpha field of 8"},
      {"UPDATE notas SET fecha = '31/12/2019'", "Value '31/12/2019' does not fit field FECHA (date) of table " + notas},
      {"SELECT * FROM notas WHERE fecha = '31/12/2019'", "'31/12/2019' is not a valid date for field FECHA"},
      {"INSERT INTO notas VALUES ('X', 123456789)",
       "Value 123456789 does not fit field NOTA N(5,1) of table " + notas + ": too many digits"},
      {"SELECT CAST(nombre AS DATE) FROM cursos", "CAST(nombre AS DATE): cannot convert 'Arte' to DATE"},
      {"SELECT EXTRACT(YEAR FROM codigo) FROM notas", "EXTRACT(YEAR FROM codigo): 'ART7' has no YEAR"},
      {"SELECT EXTRACT(WEEK FROM fecha) FROM notas", "EXTRACT cannot take WEEK"},
      {"SELECT CAST(nombre AS BLOB) FROM cursos", "Cannot CAST to BLOB"},
      {"SELECT * FROM notas WHERE nota / 0 > 1", "Division by zero"},
      {"SELECT * FROM cursos WHERE horas > :minimo", "No value for parameter 'minimo'", false},
      {"UPDATE cursos SET codigo = 'MAT1' WHERE codigo = 'ART7'",
       "Key violation in " + cursos + ": a row with codigo='MAT1' already exists"},
  };
  for (const auto& c : cases) {
    const std::string expected = c.message + (c.namesStatement ? " in statement: " + c.statement : "");
    EXPECT_EQ(errorOf(c.statement), expected);
  }
  EXPECT_EQ(folderFiles(folder_), before) << "no mistake changed a byte";
}

// Yearly scripts archive last year into another folder, naming its tables
// by a path: absolute, or from the tables folder.
class TablesNamedByAPathTest : public ClassicStatementsTest {
 protected:
  void SetUp() override {
    ClassicStatementsTest::SetUp();
    archive_ = folder_.string() + "-historico";
    fs::remove_all(archive_);
    fs::create_directories(archive_);
    fs::copy_file(folder_ / "cursos.dbf", archive_ / "cursos.dbf");
  }
  void TearDown() override {
    fs::remove_all(archive_);
    ClassicStatementsTest::TearDown();
  }
  // The archive from the tables folder, "../<folder>-historico/<file>".
  std::string relative(const std::string& file) const { return "../" + archive_.filename().string() + "/" + file; }

  fs::path archive_;
};

TEST_F(TablesNamedByAPathTest, StatementsReadAndWriteTablesOfAnotherFolder) {
  run("create table \"" + relative("cursos.db") + "\" (codigo char(8), nombre char(20), horas integer, primary key (codigo))");
  run("insert into \"" + relative("cursos.db") + "\" select * from cursos where horas > 20");
  EXPECT_EQ(query_.RowsAffected(), 2);
  // Two tables of one file name, each in its folder; the archive's by its stem, or its path as written.
  EXPECT_EQ(rows("select count(*) from \"" + (archive_ / "cursos.db").string() + "\" h, cursos c where h.codigo = c.codigo"),
            std::vector<std::string>{"2"});
  EXPECT_EQ(rows("select \"" + relative("cursos.db") + "\".codigo from \"" + relative("cursos.db") +
                 "\" order by 1"),
            (std::vector<std::string>{"ART7", "MAT1"}));
  // Of two archived tables of one stem, each goes by its path as written.
  EXPECT_EQ(rows("select count(*) from \"" + relative("cursos.db") + "\", \"" + relative("cursos.dbf") + "\" where \"" +
                 relative("cursos.db") + "\".codigo = \"" + relative("cursos.dbf") + "\".codigo"),
            std::vector<std::string>{"2"});
  std::string backslashes = relative("cursos.dbf");
  std::replace(backslashes.begin(), backslashes.end(), '/', '\\');
  run("delete from \"" + backslashes + "\" where cursos.horas < 50");
  EXPECT_EQ(query_.RowsAffected(), 2);

  std::vector<std::string> paradox;
  for (const auto& row : paradox::testing::oracleDump(archive_ / "cursos.db").rows) paradox.push_back(row[0] + "|" + row[2]);
  EXPECT_EQ(paradox, (std::vector<std::string>{"ART7|40", "MAT1|60"}));
  EXPECT_EQ(dbase::testing::readWithPythonDbf(archive_ / "cursos.dbf"),
            "DEL ART7|Arte|40\nMAT1|Matematicas|60\nDEL nombre|codigo|10\n");
  EXPECT_EQ(readBack("dbf").size(), 3u) << "the tables folder's own cursos.dbf is untouched";
  EXPECT_TRUE(fs::exists(archive_ / storage::kLockFileName)) << "the archive's tables lock in their own folder";
}

TEST_F(TablesNamedByAPathTest, ATableOfAnotherFolderLocksThere) {
  storage::setLockWait(std::chrono::milliseconds(50));
  storage::TableLock other(archive_ / "cursos.dbf");  // another program writing the archive
  other.acquire(storage::LockMode::Write);
  EXPECT_EQ(errorOf("delete from \"" + relative("cursos.dbf") + "\""),
            "table " + (archive_ / "cursos.dbf").string() + " is in use by another program");
  other.release();
  run("delete from \"" + relative("cursos.dbf") + "\"");
  EXPECT_EQ(query_.RowsAffected(), 3);
  storage::setLockWait(std::chrono::milliseconds(-1));  // the wait in force again
}

// What a CREATE TABLE cut short left in another folder goes as it does in
// the tables folder: the table is made again whole.
TEST_F(TablesNamedByAPathTest, ACutShortCreateInAnotherFolderIsCleanedUpThere) {
  const std::string table = relative("nuevo.dbf");
  run("create table \"" + table + "\" (id integer)");
  fs::rename(archive_ / "nuevo.dbf", archive_ / "nuevo.dbf.new~");
  std::ofstream(archive_ / "nuevo.dbf.tsj") << "an interrupted write's journal";
  run("create table \"" + table + "\" (id integer)");
  run("insert into \"" + table + "\" values (7)");
  EXPECT_EQ(rows("select id from \"" + table + "\""), std::vector<std::string>{"7"});
  EXPECT_FALSE(fs::exists(archive_ / "nuevo.dbf.tsj"));
  EXPECT_FALSE(fs::exists(archive_ / "nuevo.dbf.new~"));
}

TEST_F(TablesNamedByAPathTest, APathThatLeadsNowhereIsRefusedBeforeAnythingChanges) {
  const auto before = folderFiles(folder_);
  const struct {
    std::string statement;
    std::string message;
  } cases[] = {
      {"select * from \"" + relative("nada.db") + "\"",
       "Table does not exist: " + relative("nada.db") + " (in " + archive_.string() + ")"},
      {"insert into \"/nada/cursos.db\" select * from cursos", "Folder of table /nada/cursos.db does not exist: /nada"},
      {"select * from \"" + relative("") + "\"", "Table " + relative("") + " names a folder, not a table file"},
      {"create table \"../nada/t.db\" (a char(3))", "Folder of table ../nada/t.db does not exist: " +
                                                         (folder_ / "../nada").string()},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.statement), c.message) << c.statement;
  if (fs::path::preferred_separator == '/') {
    EXPECT_EQ(errorOf("select * from \"C:\\historico\\cursos.db\""),
              "Table C:\\historico\\cursos.db is named by a Windows drive, which this system does not have: name it by "
              "its path here, absolute or from the tables folder " + folder_.string());
  }
  EXPECT_EQ(folderFiles(folder_), before);
}

}  // namespace
}  // namespace engine::testing
