#include "engine/query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "engine/connection.h"
#include "engine/memory_table_test_support.h"
#include "engine/query_test_support.h"
#include "engine/session.h"
#include "storage/table_lock.h"

namespace fs = std::filesystem;
using storage::Column;
using storage::ColumnKind;
using storage::Value;

namespace engine::testing {
namespace {

Column col(const std::string& name, ColumnKind kind) { return {.name = name, .kind = kind}; }

std::vector<Value> row(std::initializer_list<Value> values) { return values; }

// A folder whose table files exist (empty) and open as in-memory tables.
class QueryTest : public FolderQueryTest {
 protected:
  void SetUp() override {
    FolderQueryTest::SetUp();
    setTableOpener([this](const fs::path& file, const storage::OpenOptions&) -> std::unique_ptr<storage::Table> {
      auto it = tables_.find(file.filename().string());
      if (it == tables_.end()) throw std::runtime_error("no such test table " + file.string());
      return std::make_unique<MemoryTable>(file, it->second);
    });

    MemoryTableData& estudiantes = add("Estudiantes.DB");
    estudiantes.columns = {col("igrado", ColumnKind::Integer), col("igrupo", ColumnKind::Text),
                           col("situacionfinal", ColumnKind::Integer), col("subido", ColumnKind::Logical)};
    estudiantes.rows = {row({Value::integer(5), Value::text("A"), Value::integer(1), Value::integer(1)}),
                        row({Value::integer(11), Value::text("B"), Value::integer(2), Value::integer(1)}),
                        row({Value::integer(-99), Value::text("C"), Value::null(), Value::integer(1)}),
                        row({Value::integer(12), Value::text("A"), Value::integer(4), Value::null()}),
                        row({Value::integer(3), Value::text("B"), Value::null(), Value::integer(0)})};
    MemoryTableData& grupos = add("grupos.db");
    grupos.columns = {col("igrado", ColumnKind::Integer), col("igrupo", ColumnKind::Text)};
    grupos.rows = {row({Value::integer(5), Value::text("A")})};
    MemoryTableData& mvt = add("mvtpptal.dbf");
    mvt.columns = {col("ICUENTA", ColumnKind::Integer), col("FECHA", ColumnKind::Date)};
    mvt.rows = {row({Value::integer(1), Value::text("2019-01-23")})};
  }
  void TearDown() override {
    setTableOpener(nullptr);
    FolderQueryTest::TearDown();
  }

  MemoryTableData& add(const std::string& file) {
    std::ofstream(folder_ / file).put('x');
    return tables_[file];
  }

  std::vector<std::string> column(const std::string& name) {
    std::vector<std::string> values;
    for (; !query_.Eof(); query_.Next()) values.push_back(query_.FieldByName(name).AsString());
    return values;
  }

  std::map<std::string, MemoryTableData> tables_;
};

TEST_F(QueryTest, RunsTheMaintenanceStatementsOnBareNames) {
  run("update estudiantes set igrado=igrado+1 where (situacionfinal=1 or situacionfinal=4 or situacionfinal is null) "
      "and  igrado!=-99",
      true);
  EXPECT_EQ(query_.RowsAffected(), 3);
  run("delete from estudiantes where igrado>11", true);
  EXPECT_EQ(query_.RowsAffected(), 1);
  run("update estudiantes set subido=false", true);
  EXPECT_EQ(query_.RowsAffected(), 4);
  run("insert into grupos (igrado,igrupo) SELECT distinct  igrado,igrupo from estudiantes where "
      "cast(igrado as char(3))||igrupo not in (select cast(igrado as char(3))||igrupo from grupos)",
      true);
  EXPECT_EQ(query_.RowsAffected(), 4);  // 6A, 11B, -99C and 4B; 5A was there already
  run("select igrado, igrupo from grupos order by igrado", false);
  EXPECT_EQ(column("igrado"), (std::vector<std::string>{"-99", "4", "5", "6", "11"}));
  EXPECT_EQ(tables_["Estudiantes.DB"].commits, 3);
}

TEST_F(QueryTest, OpensResultsWithSuffixedDuplicateNamesAndTextForms) {
  run("select e.igrado, g.IGRADO, e.igrado, subido, cast(e.igrado as char(1)) from estudiantes e, grupos g "
      "where e.igrupo = g.igrupo order by e.igrado",
      false);
  ASSERT_EQ(query_.FieldCount(), 5);
  std::vector<std::string> names;
  for (int i = 0; i < query_.FieldCount(); ++i) names.push_back(query_.Fields(i).FieldName());
  EXPECT_EQ(names, (std::vector<std::string>{"igrado", "igrado_1", "igrado_2", "subido", "cast(e.igrado as char(1))"}));
  EXPECT_EQ(query_.FieldByName("subido").AsString(), "True");
  EXPECT_EQ(query_.FieldByName("cast(e.igrado as char(1))").AsString(), "5");
  query_.Next();
  EXPECT_EQ(query_.FieldByName("subido").AsString(), "");  // null
  EXPECT_EQ(query_.FieldByName("cast(e.igrado as char(1))").AsString(), "1");
  EXPECT_EQ(query_.RowsAffected(), 0);
}

TEST_F(QueryTest, ClosedQueryHasNoFieldsAndIsAtEof) {
  EXPECT_EQ(query_.RowsAffected(), -1);
  run("select * from grupos", false);
  EXPECT_FALSE(query_.Eof());
  query_.Close();
  EXPECT_EQ(query_.FieldCount(), 0);
  EXPECT_TRUE(query_.Eof());
  query_.Close();  // no effect when closed
}

TEST_F(QueryTest, OpeningAStatementWithoutResultRunsItThenFails) {
  EXPECT_EQ(errorOf("delete\tfrom grupos", false), "Error creating cursor handle");
  EXPECT_FALSE(tables_["grupos.db"].rows[0].has_value());
  EXPECT_FALSE(query_.Active());
  EXPECT_EQ(query_.RowsAffected(), 1);
}

TEST_F(QueryTest, ReportsErrorsNamingWhatFailed) {
  const struct {
    const char* statement;
    bool execute;
    const char* message;
  } cases[] = {
      {"select * from estudiantes where hora = 10:30", false, "No value for parameter '30'"},
      {"update grupos set igrupo = :nuevo", true, "No value for parameter 'nuevo'"},
      {"selec * from grupos", false, "syntax error at \"selec\", column 1 in statement: selec * from grupos"},
      {"select * from notas", false, "Table does not exist: notas (no notas.db or notas.dbf in "},
      {"select * from grupos.dbf", false, "Table does not exist: grupos.dbf"},
      {"select nada from grupos", false, "unknown field \"nada\", column 8 in statement: select nada from grupos"},
      {"select * from grupos; delete from grupos", false, "Only one statement is allowed"},
      {"select 'abc from grupos", false, "the quote ' at column 8 is never closed in statement: select 'abc from grupos"},
      {"select * from '../nada/grupos.db'", false, "Folder of table ../nada/grupos.db does not exist: "},
      {"", false, "no statement to run: the line is blank"},
      {"-- nada", false, "no statement to run, only a comment in statement: -- nada"},
      {";", true, "no statement to run, only ';' in statement: ;"},
  };
  for (const auto& c : cases) {
    const std::string error = errorOf(c.statement, c.execute);
    EXPECT_NE(error.find(c.message), std::string::npos) << c.statement << " -> " << error;
  }
  EXPECT_TRUE(tables_["grupos.db"].rows[0].has_value());
}

// A hostile statement is refused before any pass reads it: at once, and in
// the memory of its text alone (10 MB of "1+1+..." took 1.4 GB and seconds).
TEST_F(QueryTest, StatementsBeyondTheEnginesBoundsAreRefusedAtOnce) {
  std::string sum = "1";
  while (sum.size() < 10'000'000) sum += "+1";
  const std::string nested = std::string(101, '(') + "1" + std::string(101, ')');
  const std::string deepSubqueries = [] {
    std::string s = "select igrado from grupos";
    for (int i = 0; i < 120; ++i) s = "select igrado from grupos where igrado in (" + s + ")";
    return s;
  }();
  const struct {
    std::string statement;
    bool execute;
    const char* message;
  } cases[] = {
      {"select " + sum + " from grupos", false, "The statement is 10000020 bytes long, more than the 65536"},
      {"update grupos set igrado = " + sum, true, "bytes long, more than the 65536"},
      {"create table t.db (a char(" + sum + "))", true, "bytes long, more than the 65536"},
      {"select " + nested + " from grupos", false, "Parentheses are nested more than 100 deep in statement: select ((("},
      {deepSubqueries, false, "nested more than 100 deep"},
      // Within the bounds, SQLite's own limits speak, naming the statement.
      {"select " + sum.substr(0, 4001) + " from grupos", false, "Expression tree is too large"},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const std::string error = errorOf(c.statement, c.execute);
    EXPECT_NE(error.find(c.message), std::string::npos) << c.statement.substr(0, 80) << " -> " << error.substr(0, 300);
    EXPECT_LT(error.size(), 400u) << "the message quotes an excerpt only";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  }
}

TEST_F(QueryTest, CastToIntegerOfAValueNoIntegerHoldsIsAnError) {
  for (const char* value : {"1e300", "'-1e19'", "9.3e18"}) {
    const std::string statement = std::string("select cast(") + value + " as integer) from grupos";
    EXPECT_NE(errorOf(statement, false).find("to INTEGER: out of range"), std::string::npos) << statement;
  }
  run("select cast(-2.9 as integer) as a, cast('1e18' as integer) as b from grupos", false);
  EXPECT_EQ(query_.FieldByName("a").AsString(), "-2");
  EXPECT_EQ(query_.FieldByName("b").AsString(), "1000000000000000000");
}

TEST_F(QueryTest, ParameterMarkersInsideQuotesOrDoubledAreNotParameters) {
  run("select count(*) from grupos where igrupo <> '10:30' and igrupo <> \"a:b\"", false);
  EXPECT_EQ(query_.Fields(0).AsString(), "1");
}

TEST_F(QueryTest, MissingFolderIsAClearError) {
  query_.SQL.Clear();
  query_.SQL.Add("select * from grupos");
  query_.SetDatabaseName((folder_ / "nowhere").string());
  try {
    query_.Prepare();
    FAIL();
  } catch (const EDBEngineError& e) {
    EXPECT_NE(std::string(e.what()).find("Tables folder does not exist"), std::string::npos);
  }
}

TEST_F(QueryTest, AStatementThatFailsHalfwayChangesNothing) {
  MemoryTableData& big = add("big.db");
  big.columns = {col("n", ColumnKind::Integer)};
  for (int i = 0; i < 1000; ++i) big.rows.push_back(row({Value::integer(i)}));
  const auto before = big.rows;
  big.failOnWrite = 900;
  EXPECT_NE(errorOf("update big set n = n + 1", true).find("write 900 refused"), std::string::npos);
  EXPECT_EQ(big.rows, before);
  EXPECT_EQ(big.rollbacks, 1);
  EXPECT_EQ(big.commits, 0);

  big.failOnWrite = 0;
  big.refuseWrites = "big.db has index file BIG.X02 that cannot be maintained";
  EXPECT_NE(errorOf("delete from big", true).find("BIG.X02"), std::string::npos);
  EXPECT_EQ(big.rows, before);
}

TEST_F(QueryTest, ValuesThatDoNotFitAreRefused) {
  const std::string error = errorOf("insert into mvtpptal.dbf (ICUENTA, FECHA) values (2, '31/12/2019')", true);
  EXPECT_NE(error.find("FECHA"), std::string::npos) << error;
  run("insert into mvtpptal.dbf (ICUENTA, FECHA) values (2, '12/31/2019')", true);
  run("select FECHA from mvtpptal.dbf where ICUENTA = 2", false);
  EXPECT_EQ(query_.Fields(0).AsString(), "2019-12-31");
}

TEST_F(QueryTest, KeyConditionsReachTheTableAsARange) {
  MemoryTableData& keyed = add("keyed.db");
  keyed.columns = {col("a", ColumnKind::Integer), col("b", ColumnKind::Integer), col("c", ColumnKind::Text)};
  keyed.keyColumns = 2;
  keyed.rows = {row({Value::integer(1), Value::integer(2), Value::text("x")})};
  run("select c from keyed where b > 1 and a = 1 and b <= 5", false);
  ASSERT_EQ(keyed.ranges.size(), 1u);
  const storage::KeyRange& range = keyed.ranges[0];
  EXPECT_EQ(range.equal, std::vector<Value>{Value::integer(1)});
  ASSERT_TRUE(range.lower && range.upper);
  EXPECT_EQ(range.lower->value, Value::integer(1));
  EXPECT_FALSE(range.lower->inclusive);
  EXPECT_EQ(range.upper->value, Value::integer(5));
  EXPECT_TRUE(range.upper->inclusive);
  EXPECT_EQ(column("c"), std::vector<std::string>{"x"});
}

TEST_F(QueryTest, KeyValuesOfDatesAndLogicalsReachTheTableInTheirOwnForm) {
  MemoryTableData& keyed = add("agenda.db");
  keyed.columns = {col("activo", ColumnKind::Logical), col("dia", ColumnKind::Date), col("c", ColumnKind::Text)};
  keyed.keyColumns = 2;
  keyed.rows = {row({Value::integer(1), Value::text("2019-01-23"), Value::text("x")})};
  run("select c from agenda where dia >= '1/23/2019' and 'T' = activo", false);
  ASSERT_EQ(keyed.ranges.size(), 1u);
  EXPECT_EQ(keyed.ranges[0].equal, std::vector<Value>{Value::integer(1)});
  ASSERT_TRUE(keyed.ranges[0].lower);
  EXPECT_EQ(keyed.ranges[0].lower->value, Value::text("2019-01-23"));
  EXPECT_EQ(column("c"), std::vector<std::string>{"x"});
  // Compared as plain text, the key order does not apply.
  run("select c from agenda where activo = 1 and dia = '2019-01-23' collate binary", false);
  ASSERT_EQ(keyed.ranges.size(), 2u);
  EXPECT_EQ(keyed.ranges[1].equal, std::vector<Value>{Value::integer(1)});
  EXPECT_FALSE(keyed.ranges[1].lower || keyed.ranges[1].upper);
}

TEST_F(QueryTest, TextComparisonAndLikeAreCaseSensitiveAndUpperKnowsAccents) {
  run("select count(*) from grupos where igrupo like 'a%'", false);
  EXPECT_EQ(query_.Fields(0).AsString(), "0");
  run("select upper('peña josé') from grupos", false);
  EXPECT_EQ(query_.Fields(0).AsString(), "PEÑA JOSÉ");
  EXPECT_EQ(query_.Fields(0).FieldName(), "upper('peña josé')");
}

}  // namespace
}  // namespace engine::testing

namespace engine::testing {
namespace {

// Data definition runs on real files; SQLite never sees it.
class DataDefinitionTest : public FolderQueryTest {
 protected:
  std::vector<std::string> files() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder_))
      if (e.path().filename() != storage::kLockFileName) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(DataDefinitionTest, CreatesFillsAndDropsADbaseTable) {
  run("create table notas.dbf (codigo integer, nombre char(20), nota numeric(5,2), fecha date, aprobo boolean, "
      "obs blob(10,1))");
  EXPECT_EQ(query_.RowsAffected(), 0);
  EXPECT_EQ(files(), (std::vector<std::string>{"notas.dbf", "notas.dbt"}));
  run("insert into notas.dbf values (1, 'Peña', 4.25, '3/4/2019', true, 'muy bien')");
  run("select nombre, nota, fecha, aprobo, obs from notas.dbf", false);
  EXPECT_EQ(query_.FieldByName("nombre").AsString(), "Peña");
  EXPECT_EQ(query_.FieldByName("nota").AsString(), "4.25");
  EXPECT_EQ(query_.FieldByName("fecha").AsString(), "2019-03-04");
  EXPECT_EQ(query_.FieldByName("aprobo").AsString(), "True");
  EXPECT_EQ(query_.FieldByName("obs").AsString(), "muy bien");
  EXPECT_NE(errorOf("create table NOTAS.DBF (a char(1))").find("Table already exists: notas.dbf"), std::string::npos);
  run("drop table notas.dbf");
  EXPECT_TRUE(files().empty());
  EXPECT_NE(errorOf("select * from notas.dbf").find("Table does not exist"), std::string::npos);
}

TEST_F(DataDefinitionTest, RefusesWhatTheFormatCannotHoldAndWhatIsNotBuilt) {
  const struct {
    const char* statement;
    const char* message;
  } cases[] = {
      {"create table t.dbf (hora time)", "Type TIME is not available for dBASE tables"},
      {"create table t.dbf (a char(300))", "CHAR needs a length from 1 to 254"},
      {"create table t.dbf (a integer, primary key (a))", "dBASE tables have no PRIMARY KEY"},
      {"create table t.dbf (nombre_demasiado_largo char(3))", "NOMBRE_DEMASIADO_LARGO"},
      {"create table t.db (a integer, b char(3), primary key (b))", "must be its leading columns"},
      {"create table t.dbf (a char(3)", "')' expected"},
      {"create table ../t.dbf (a char(3))", "Table name expected"},
      {"create table '../nada/t.dbf' (a char(3))", "Folder of table ../nada/t.dbf does not exist: "},
      {"alter table t.dbf add b char(3)", "Table does not exist: t.dbf"},
      {"alter table t.dbf add b", "Type expected for column b"},
      {"alter table t.dbf modify b char(3)", "ADD or DROP expected"},
      {"alter table t.dbf add b char(3), drop B", "Column B appears twice"},
      {"create index i t.dbf (a)", "ON expected after the index name"},
      {"create index i on t.dbf (a, A)", "Column A appears twice"},
      {"drop index t", "DROP INDEX needs table.index"},
      {"drop index \"t.db\".a.b", "DROP INDEX needs table.index"},
      {"drop table nada.dbf", "Table does not exist: nada.dbf"},
      {"create view v as select 1", "Only CREATE TABLE and CREATE INDEX are known"},
      {"pragma writable_schema = 1", "Capability not supported: pragma statements"},
      {"attach database '/tmp/x.sqlite' as x", "Capability not supported: attach statements"},
      {"select * from sqlite_master", "Table does not exist: sqlite_master"},
      {"create table t.db (a char(3), A integer)", "Column A appears twice"},
      {"create table \"\" (a char(3))", "'' is not a table name"},
      {"create table \".db\" (a char(3))", "'.db' is not a table name"},
      {"create table \"t.txt\" (a char(3))", "must end in .db (Paradox) or .dbf (dBASE)"},
  };
  for (const auto& c : cases) {
    const std::string error = errorOf(c.statement);
    EXPECT_NE(error.find(c.message), std::string::npos) << c.statement << " -> " << error;
  }
  EXPECT_TRUE(files().empty());
}

// A DROP or CREATE TABLE killed part way leaves the table's own file under
// its new-version name (DROP's first step, CREATE's until its last) beside
// some of the table's other files. The next statement that names the table
// finds it gone with nothing left; one made again of that name takes writes.
TEST_F(DataDefinitionTest, WhatADropOrCreateCutShortLeftGoesAndTheTableIsMadeAgain) {
  const std::string longMemo(100, 'x');  // kept in the .MB, not the record
  const struct Case {
    const char* what;
    std::vector<std::string> make;
    const char* file;
    std::vector<const char*> gone;  // files already removed when it was cut short
    const char* next;               // the statement that comes next
  } cases[] = {
      {"a Paradox table with memos and indexes",
       {"create table t (id integer, nombre char(20), obs blob(20,1), primary key (id))",
        "insert into t values (1, 'a', '" + longMemo + "')", "create index nombre on t (nombre)"},
       "t.db", {"t.x02"}, "select * from t"},
      {"the same, made again at once",
       {"create table t (id integer, nombre char(20), obs blob(20,1), primary key (id))",
        "insert into t values (1, 'a', '" + longMemo + "')", "create index nombre on t (nombre)"},
       "t.db", {}, "create table t (id integer, primary key (id))"},
      {"a Paradox table without a key, made again with one",
       {"create table t (id integer, nombre char(20))", "insert into t values (1, 'a')"}, "t.db", {},
       "create table t (id integer, primary key (id))"},
      {"a dBASE table with memos and a production index",
       {"create table t.dbf (id integer, nombre char(20), obs blob(10,1))", "insert into t.dbf values (1, 'a', 'memo')",
        "create index nombre on t.dbf (nombre)"},
       "t.dbf", {"t.dbt"}, "select * from t.dbf"},
      {"the same, made again at once",
       {"create table t.dbf (id integer, nombre char(20), obs blob(10,1))", "insert into t.dbf values (1, 'a', 'memo')",
        "create index nombre on t.dbf (nombre)"},
       "t.dbf", {}, "create table t.dbf (id integer)"},
  };
  for (const Case& c : cases) {
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    for (const std::string& statement : c.make) run(statement);
    fs::rename(folder_ / c.file, folder_ / (std::string(c.file) + ".new~"));
    for (const char* f : c.gone) fs::remove(folder_ / f);
    std::ofstream(folder_ / (std::string(c.file) + ".tsj")) << "an interrupted write's journal";
    const std::string next = c.next;
    if (next.starts_with("select")) {
      EXPECT_NE(errorOf(next, false).find("Table does not exist"), std::string::npos) << c.what;
      EXPECT_EQ(files(), std::vector<std::string>{}) << c.what;
      run(c.make[0]);
    } else {
      run(next);
    }
    run(std::string("insert into ") + c.file + " (id) values (7)");
    EXPECT_EQ(rows(std::string("select id from ") + c.file), std::vector<std::string>{"7"}) << c.what;
  }
}

// Files of a table's name with no sign that they are ours (the table
// removed by another program) are not taken for a new table's.
TEST_F(DataDefinitionTest, CreateTableRefusesOtherFilesOfItsName) {
  std::ofstream(folder_ / "t.px") << "another table's index";
  std::ofstream(folder_ / "T.MB") << "another table's memos";
  const std::map<std::string, std::string> before = folderFiles(folder_);
  const std::string error = errorOf("create table t (id integer, primary key (id))");
  EXPECT_NE(error.find("T.MB, t.px belong to a table of that name that is not there"), std::string::npos) << error;
  EXPECT_EQ(folderFiles(folder_), before);
  EXPECT_NE(errorOf("select * from t").find("Table does not exist"), std::string::npos);
  EXPECT_EQ(folderFiles(folder_), before);
}

// DROP TABLE leaves nothing of the table: not its indexes, memos and other
// files of its name, nor what an interrupted write of ours left beside it.
TEST_F(DataDefinitionTest, DropTableLeavesNothingOfTheTable) {
  run("create table t (id integer, nombre char(20), obs blob(20,1), primary key (id))");
  run("insert into t values (1, 'a', '" + std::string(100, 'x') + "')");
  run("create index nombre on t (nombre)");
  for (const char* f : {"t.val", "T.TV", "t.px.new~"}) std::ofstream(folder_ / f) << f;
  std::ofstream(folder_ / "other.db") << "not of the table";
  run("drop table t");
  EXPECT_EQ(files(), std::vector<std::string>{"other.db"});
}

TEST_F(DataDefinitionTest, OpeningADataDefinitionRunsItThenFails) {
  try {
    run("create table t.dbf (a char(3))", false);
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Error creating cursor handle");
  }
  EXPECT_EQ(files(), std::vector<std::string>{"t.dbf"});
}

}  // namespace
}  // namespace engine::testing
