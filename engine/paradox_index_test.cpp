// CREATE INDEX and DROP INDEX on Paradox tables: the files they leave, as
// pxlib reads them and as our structural check finds them, and the later
// writes that keep the indexes current.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>

#include <sqlite3.h>

#include "engine/connection.h"
#include "engine/query_test_support.h"
#include "formats/paradox/paradox_table.h"
#include "formats/paradox/table_check.h"
#include "formats/paradox/testing/px_oracle.h"
#include "storage/table_lock.h"
#include "sysutils/testing/test_data.h"

namespace fs = std::filesystem;
using paradox::testing::oracleDump;

namespace {

class ParadoxIndexTest : public engine::testing::FolderQueryTest {
 protected:
  void SetUp() override {
    FolderQueryTest::SetUp();
    run("create table t.db (id integer, nombre char(12), ciudad char(10), nota integer, primary key (id))");
    run("insert into t.db values (1, 'Ana', 'Cali', 30)");
    run("insert into t.db values (2, 'Luis', 'Bogota', 45)");
    run("insert into t.db values (3, 'Eva', 'Armenia', 30)");
    run("insert into t.db values (4, 'Juan', 'Cali', 12)");
  }

  std::map<std::string, std::string> snapshot() { return engine::testing::folderFiles(folder_); }

  std::vector<std::string> names() {
    std::vector<std::string> result;
    for (const auto& [name, bytes] : snapshot()) result.push_back(name);
    return result;
  }

  // Our check of every file of the table, indexes included, finds nothing.
  void expectSound() {
    const paradox::ParadoxCheck check = paradox::checkParadoxFiles(folder_ / "t.db");
    for (const auto& problem : check.problems) ADD_FAILURE() << problem;
    EXPECT_TRUE(check.notVerified.empty());
  }

  // The column `column` of the X file as pxlib reads it, in file order.
  std::vector<std::string> indexColumn(const std::string& file, int column) {
    std::vector<std::string> values;
    for (const auto& row : oracleDump(folder_ / file).rows) values.push_back(row.at(column));
    return values;
  }
};

TEST_F(ParadoxIndexTest, ASingleFieldIndexIsAnXnnFileThatLaterWritesKeepCurrent) {
  run("create index ciudad on t.db (ciudad)");
  EXPECT_EQ(names(), (std::vector<std::string>{"t.db", "t.px", "t.x03", "t.y03"}));
  const auto x = oracleDump(folder_ / "t.x03");
  EXPECT_EQ(x.fieldNames, (std::vector<std::string>{"ciudad", "id", "Blk Num"}));
  EXPECT_EQ(indexColumn("t.x03", 0), (std::vector<std::string>{"Armenia", "Bogota", "Cali", "Cali"}));
  EXPECT_EQ(indexColumn("t.x03", 1), (std::vector<std::string>{"3", "2", "1", "4"}));
  expectSound();

  run("insert into t.db values (5, 'Sol', 'Bello', 20)");
  run("update t.db set ciudad = 'Zarzal' where id = 1");
  run("delete from t.db where id = 2");
  EXPECT_EQ(indexColumn("t.x03", 0), (std::vector<std::string>{"Armenia", "Bello", "Cali", "Zarzal"}));
  expectSound();
  EXPECT_EQ(oracleDump(folder_ / "t.db").rows.size(), 4u);
}

TEST_F(ParadoxIndexTest, CompositeAndDescendingIndexesAreNamedXgnFiles) {
  run("create index por_nota on t.db (nota, id)");
  run("create desc index nota on t.db (nota)");
  EXPECT_EQ(names(), (std::vector<std::string>{"t.db", "t.px", "t.x04", "t.xg0", "t.y04", "t.yg0"}));
  EXPECT_EQ(indexColumn("t.xg0", 0), (std::vector<std::string>{"12", "30", "30", "45"}));
  EXPECT_EQ(indexColumn("t.xg0", 1), (std::vector<std::string>{"4", "1", "3", "2"}));
  EXPECT_EQ(indexColumn("t.x04", 0), (std::vector<std::string>{"45", "30", "30", "12"}));
  expectSound();
  run("insert into t.db values (5, 'Sol', 'Bello', 99)");
  EXPECT_EQ(indexColumn("t.xg0", 0), (std::vector<std::string>{"12", "30", "30", "45", "99"}));
  EXPECT_EQ(indexColumn("t.x04", 0), (std::vector<std::string>{"99", "45", "30", "30", "12"}));
  expectSound();

  run("drop index t.db.por_nota");
  run("drop index t.NOTA");
  EXPECT_EQ(names(), (std::vector<std::string>{"t.db", "t.px"}));
}

// An index over text under a name of its own (an .XGn, over one field or
// several) sorts as the key does, in the table's sort order, and keeps case
// as Paradox makes indexes by default: 'cali' after 'Cali' (DBWINUS0, 1252).
TEST_F(ParadoxIndexTest, NamedIndexesOverTextSortInTheTablesOrderAndKeepCase) {
  run("create index lugar on t.db (ciudad, nombre)");
  run("create index quien on t.db (nombre)");
  EXPECT_EQ(names(), (std::vector<std::string>{"t.db", "t.px", "t.xg0", "t.xg1", "t.yg0", "t.yg1"}));
  EXPECT_EQ(indexColumn("t.xg0", 0), (std::vector<std::string>{"Armenia", "Bogota", "Cali", "Cali"}));
  EXPECT_EQ(indexColumn("t.xg0", 1), (std::vector<std::string>{"Eva", "Luis", "Ana", "Juan"}));
  expectSound();
  run("insert into t.db values (5, 'ana', 'cali', 20)");
  run("insert into t.db values (6, 'Zoe', 'Cali', 20)");
  run("update t.db set nombre = 'Bea' where id = 4");
  EXPECT_EQ(indexColumn("t.xg0", 0), (std::vector<std::string>{"Armenia", "Bogota", "Cali", "Cali", "Cali", "cali"}));
  EXPECT_EQ(indexColumn("t.xg0", 1), (std::vector<std::string>{"Eva", "Luis", "Ana", "Bea", "Zoe", "ana"}));
  EXPECT_EQ(indexColumn("t.xg1", 0), (std::vector<std::string>{"Ana", "Bea", "Eva", "Luis", "Zoe", "ana"}));
  expectSound();
  run("delete from t.db where nombre = 'Luis'");
  EXPECT_EQ(indexColumn("t.xg1", 0), (std::vector<std::string>{"Ana", "Bea", "Eva", "Zoe", "ana"}));
  expectSound();
}

// Paradox's own composite index of AREACODES (State, AC; DBWINUS0), with
// the table's State of New Jersey rows written "Nj" while the index keeps
// "NJ": the index ignores case, as its stored keys show. It is verified,
// and writes keep its text in capitals and in order.
TEST(CaseInsensitiveParadoxIndexTest, ItsStoredKeysTellAndWritesFollowThem) {
  const fs::path folder = fs::temp_directory_path() / ("tessaline-caseless-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  for (const char* ext : {".DB", ".PX", ".XG0", ".YG0"})
    fs::copy_file(sysutils::testing::testDataFile(std::string("paradox/db/AREACODES") + ext),
                  folder / (std::string("AREACODES") + ext));
  std::string bytes = sysutils::testing::testDataBytes("paradox/db/AREACODES.DB");
  const std::string nj("\0\0NJ\0", 5);
  int patched = 0;
  for (size_t at = bytes.find(nj); at != std::string::npos; at = bytes.find(nj, at + 1), ++patched) bytes[at + 3] = 'j';
  ASSERT_EQ(patched, 9);
  std::ofstream(folder / "AREACODES.DB", std::ios::binary | std::ios::trunc) << bytes;

  auto check = [&] {
    const paradox::ParadoxCheck result = paradox::checkParadoxFiles(folder / "AREACODES.DB");
    for (const auto& problem : result.problems) ADD_FAILURE() << problem;
    EXPECT_TRUE(result.notVerified.empty()) << "the index's order is rebuilt and compared";
  };
  check();
  TQuery query;
  auto run = [&](const std::string& statement) {
    query.Close();
    query.SQL.Clear();
    query.SQL.Add(statement);
    query.SetDatabaseName(folder.string());
    query.ExecSQL();
    return query.RowsAffected();
  };
  EXPECT_EQ(run("delete from areacodes where ac = '201'"), 1);
  EXPECT_EQ(run("insert into areacodes values ('999', 'nj', 'Nowhere')"), 1);
  EXPECT_EQ(run("update areacodes set state = 'Nj' where ac = '908'"), 1);
  check();
  std::vector<std::string> newJersey;
  for (const auto& row : oracleDump(folder / "AREACODES.XG0").rows)
    if (row[0] == "NJ" || row[0] == "Nj" || row[0] == "nj") newJersey.push_back(row[0] + " " + row[1]);
  EXPECT_EQ(newJersey, (std::vector<std::string>{"NJ 551", "NJ 609", "NJ 732", "NJ 848", "NJ 856", "NJ 862",
                                                 "NJ 908", "NJ 973", "NJ 999"}));
  query.Close();
  fs::remove_all(folder);
}

TEST_F(ParadoxIndexTest, DroppingThePrimaryIndexLeavesAnUnkeyedTableWithTheSameRows) {
  run("create index ciudad on t.db (ciudad)");
  const auto before = snapshot();
  const std::string refused = errorOf("drop index t.primary");
  EXPECT_NE(refused.find("its secondary indexes (ciudad) depend on the primary key"), std::string::npos) << refused;
  EXPECT_EQ(snapshot(), before);

  const auto rows = oracleDump(folder_ / "t.db").rows;
  run("drop index t.ciudad");
  run("drop index t.primary");
  EXPECT_EQ(names(), std::vector<std::string>{"t.db"});
  EXPECT_EQ(oracleDump(folder_ / "t.db").rows, rows);
  expectSound();
  run("insert into t.db values (1, 'Otra', 'Cali', 1)");  // no key: a repeated id is a row like any other
  EXPECT_EQ(oracleDump(folder_ / "t.db").rows.size(), 5u);
  EXPECT_NE(errorOf("drop index t.primary").find("it has no primary index"), std::string::npos);
}

// Paradox's own tables without a key, each with one of the indexes Paradox
// lets them have (never maintained): case.x01 over the A10 field C of a
// one-row table (an index Paradox left empty: out of date), and the
// descending index named Descending over the empty table indexed.db. Writes
// rebuild them from the rows, each entry pointing at its row by number,
// block and byte offset; ALTER TABLE does not, and its refusal says how to
// get past it.
TEST_F(ParadoxIndexTest, TablesWithoutAKeyKeepTheirIndexesInStepWithTheirRows) {
  for (const char* f : {"case.db", "case.x01", "case.y01", "indexed.db", "indexed.xg0", "indexed.yg0"}) {
    fs::copy_file(sysutils::testing::testDataFile(std::string("paradox/joins/") + f), folder_ / f);
    fs::permissions(folder_ / f, fs::perms::owner_write, fs::perm_options::add);
  }
  // Paradox's stale index is read, and its entries left unverified.
  paradox::ParadoxCheck check = paradox::checkParadoxFiles(folder_ / "case.db");
  for (const auto& problem : check.problems) ADD_FAILURE() << problem;
  EXPECT_EQ(check.notVerified, (std::vector<fs::path>{folder_ / "case.x01", folder_ / "case.y01"}));

  const auto before = snapshot();
  const std::string error = errorOf("alter table \"case.db\" add n char(5)");
  for (const char* part : {"no primary key", "case.x01", "(DROP INDEX case.C)", "re-create it in Paradox"})
    EXPECT_NE(error.find(part), std::string::npos) << error;
  EXPECT_EQ(snapshot(), before);

  run("insert into \"case.db\" values ('otro')");
  run("insert into \"case.db\" values ('abeja')");
  run("update \"case.db\" set C = 'zorro' where C = 'case'");
  run("delete from \"case.db\" where C = 'otro'");
  run("insert into indexed values (7)");
  run("insert into indexed values (-3)");
  EXPECT_EQ(oracleDump(folder_ / "case.db").rows, (std::vector<std::vector<std::string>>{{"zorro"}, {"abeja"}}));
  EXPECT_EQ(oracleDump(folder_ / "case.x01").rows,
            (std::vector<std::vector<std::string>>{{"abeja", "2", "1", "10"}, {"zorro", "1", "1", "0"}}));
  EXPECT_EQ(oracleDump(folder_ / "indexed.xg0").rows,
            (std::vector<std::vector<std::string>>{{"7", "1", "1", "0"}, {"-3", "2", "1", "4"}}));
  for (const char* table : {"case.db", "indexed.db"}) {
    check = paradox::checkParadoxFiles(folder_ / table);
    for (const auto& problem : check.problems) ADD_FAILURE() << table << ": " << problem;
    EXPECT_TRUE(check.notVerified.empty()) << table;
  }

  // The statement the refusal gives works for a name that needs quotes.
  for (const std::string ext : {".db", ".x01", ".y01"}) {
    const fs::path to = folder_ / ("my case" + ext);
    fs::copy_file(sysutils::testing::testDataFile("paradox/joins/case" + ext), to);
    fs::permissions(to, fs::perms::owner_write, fs::perm_options::add);
  }
  const std::string quoted = errorOf("alter table \"my case.db\" add n char(5)");
  EXPECT_NE(quoted.find("(DROP INDEX \"my case\".C)"), std::string::npos) << quoted;
  run("drop index \"my case\".C");
  run("alter table \"my case.db\" add n char(5)");
  EXPECT_EQ(oracleDump(folder_ / "my case.db").rows, (std::vector<std::vector<std::string>>{{"case", "NULL"}}));
}

// DROP INDEX removes files through the intent file of a replace: a crash
// after it was complete finishes the removals, one before leaves the files.
TEST_F(ParadoxIndexTest, AnInterruptedDropIsFinishedOrUndoneOnTheNextOpen) {
  run("create index ciudad on t.db (ciudad)");
  const fs::path intent = folder_ / "t.db.commit~";
  std::ofstream(intent) << "-\tt.x03\n-\tt.y0";
  run("select * from t.db", false);
  EXPECT_EQ(names(), (std::vector<std::string>{"t.db", "t.px", "t.x03", "t.y03"}));
  std::ofstream(intent) << "-\tt.x03\n-\tt.y03\nend\n";
  run("select * from t.db", false);
  EXPECT_EQ(names(), (std::vector<std::string>{"t.db", "t.px"}));
  // Only index files are ever removed: an intent that says otherwise is
  // not ours, and is refused.
  std::ofstream(intent) << "-\tt.db\nend\n";
  EXPECT_NE(errorOf("select * from t.db", false).find("t.db.commit~"), std::string::npos);
  EXPECT_EQ(names(), (std::vector<std::string>{"t.db", "t.db.commit~", "t.px"}));
}

TEST_F(ParadoxIndexTest, ARefusedStatementLeavesEveryFileAsItWas) {
  run("create index ciudad on t.db (ciudad)");
  const auto before = snapshot();
  const struct {
    const char* statement;
    const char* message;
  } cases[] = {
      {"create index ciudad on t.db (ciudad)", "the index ciudad exists (t.x03)"},
      {"create index CIUDAD on t.db (nota)", "the index CIUDAD exists"},
      {"create index x on t.db (pais)", "it has no column pais"},
      {"create unique index nota on t.db (nota)", "UNIQUE secondary indexes are not supported"},
      {"create index primary on t.db (nota)", "PRIMARY names the primary index"},
      {"drop index t.nada", "it has no index named nada"},
  };
  for (const auto& c : cases) {
    const std::string error = errorOf(c.statement);
    EXPECT_NE(error.find(c.message), std::string::npos) << c.statement << " -> " << error;
    EXPECT_EQ(snapshot(), before) << c.statement;
  }
  fs::permissions(folder_ / "t.x03", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const std::string error = errorOf("drop index t.ciudad");
  EXPECT_NE(error.find("t.x03 is read-only"), std::string::npos) << error;
  EXPECT_EQ(snapshot(), before);
}

TEST_F(ParadoxIndexTest, OlderLevelsAndUnkeyedTablesAreRefusedNamingWhy) {
  run("create table u.db (a integer, b char(3))");
  EXPECT_NE(errorOf("create index b on u.db (b)").find("tables without a primary key"), std::string::npos);
  paradox::createParadoxTable(folder_ / "v4.db", {{"a", storage::ColumnKind::Integer}}, 1, 4);
  const std::string error = errorOf("create desc index a on v4.db (a)");
  EXPECT_NE(error.find("DESC indexes need a level 7 table, and this one is level 4"), std::string::npos) << error;
}

// Text in the international order ANSII850: the index we make over the
// sample's City is the one Paradox made (same entries in the same order),
// and a later row whose city sorts apart from byte order keeps it sound.
TEST_F(ParadoxIndexTest, AnIndexOverTextInAnInternationalOrderIsTheOneParadoxMade) {
  const fs::path sample = sysutils::testing::testDataFile("paradox/db/CUSTOMER.DB");
  for (const char* ext : {".DB", ".PX", ".MB"}) {
    fs::copy_file(fs::path(sample).replace_extension(ext), folder_ / (std::string("CUSTOMER") + ext));
    fs::permissions(folder_ / (std::string("CUSTOMER") + ext), fs::perms::owner_write, fs::perm_options::add);
  }
  run("create index City on customer (City)");
  const auto expected = oracleDump(fs::path(sample).replace_extension(".X06")).rows;
  ASSERT_EQ(expected.size(), 20u);
  EXPECT_EQ(oracleDump(folder_ / "CUSTOMER.X06").rows, expected);

  run("update customer set City = 'aptos' where CustNo = 20");
  const paradox::ParadoxCheck check = paradox::checkParadoxFiles(folder_ / "CUSTOMER.DB");
  for (const auto& problem : check.problems) ADD_FAILURE() << problem;
  EXPECT_TRUE(check.notVerified.empty());
  const auto cities = indexColumn("CUSTOMER.X06", 0);
  EXPECT_EQ(std::vector<std::string>(cities.begin(), cities.begin() + 4),
            (std::vector<std::string>{"aptos", "Aptos", "Aptos", "Aptos"}));
}

TEST_F(ParadoxIndexTest, AlterTableKeepsTheValuesAndRebuildsEveryIndexUnderItsNewNumber) {
  run("create index ciudad on t.db (ciudad)");
  run("create index por_nota on t.db (nota, id)");
  const auto before = oracleDump(folder_ / "t.db");
  run("alter table t.db drop nombre, add correo char(20), add nacido date");
  EXPECT_EQ(names(), (std::vector<std::string>{"t.db", "t.px", "t.x02", "t.xg0", "t.y02", "t.yg0"}));
  const auto after = oracleDump(folder_ / "t.db");
  EXPECT_EQ(after.fieldNames, (std::vector<std::string>{"id", "ciudad", "nota", "correo", "nacido"}));
  ASSERT_EQ(after.rows.size(), before.rows.size());
  for (std::size_t i = 0; i < after.rows.size(); ++i) {
    const auto& was = before.rows[i];
    // A blank date is zero bytes, which pxlib shows as a zero date.
    EXPECT_EQ(after.rows[i], (std::vector<std::string>{was[0], was[2], was[3], "NULL", "0000-00-00"}));
  }
  run("select count(*) as n from t.db where nacido is null and correo is null", false);
  EXPECT_EQ(query_.FieldByName("n").AsString(), "4");
  EXPECT_EQ(indexColumn("t.x02", 0), (std::vector<std::string>{"Armenia", "Bogota", "Cali", "Cali"}));
  expectSound();

  run("insert into t.db (id, ciudad, nota, correo) values (5, 'Bello', 7, 'sol@x.co')");
  run("update t.db set ciudad = 'Zarzal', nota = 50 where id = 4");
  run("delete from t.db where id = 2");
  EXPECT_EQ(indexColumn("t.x02", 0), (std::vector<std::string>{"Armenia", "Bello", "Cali", "Zarzal"}));
  EXPECT_EQ(indexColumn("t.xg0", 0), (std::vector<std::string>{"7", "30", "30", "50"}));
  expectSound();
  run("select correo from t.db where id = 5", false);
  EXPECT_EQ(query_.FieldByName("correo").AsString(), "sol@x.co");
}

TEST_F(ParadoxIndexTest, AlterTableRefusesWhatWouldBreakTheKeyOrAnIndexAndChangesNothing) {
  run("create index ciudad on t.db (ciudad)");
  const auto before = snapshot();
  const struct {
    const char* statement;
    const char* message;
  } cases[] = {
      {"alter table t.db drop id", "column id is in the primary key"},
      {"alter table t.db drop ciudad", "column ciudad is used by the index ciudad"},
      {"alter table t.db add NOTA integer", "column NOTA exists"},
      {"alter table t.db drop pais", "it has no column pais"},
      {"alter table t.db add hora time, drop pais", "it has no column pais"},
  };
  for (const auto& c : cases) {
    const std::string error = errorOf(c.statement);
    EXPECT_NE(error.find(c.message), std::string::npos) << c.statement << " -> " << error;
    EXPECT_EQ(snapshot(), before) << c.statement;
  }
}

TEST_F(ParadoxIndexTest, AlterTableOnAnUnkeyedTableWithMemosKeepsTheMemoFile) {
  run("create table m.db (nombre char(10), obs blob(10,1), n integer)");
  run("insert into m.db values ('a', 'una nota bastante larga para no caber en el registro', 1)");
  run("insert into m.db values ('b', null, 2)");
  run("alter table m.db drop n, add otra integer");
  run("select nombre, obs, otra from m.db order by nombre", false);
  EXPECT_EQ(query_.FieldByName("obs").AsString(), "una nota bastante larga para no caber en el registro");
  EXPECT_TRUE(query_.FieldByName("otra").IsNull());
  const auto check = paradox::checkParadoxFiles(folder_ / "m.db");
  EXPECT_TRUE(check.problems.empty());
  const auto dump = oracleDump(folder_ / "m.db", folder_ / "m.mb");
  EXPECT_EQ(dump.fieldNames, (std::vector<std::string>{"nombre", "obs", "otra"}));
}

// A table of several blocks, so that an index has something to skip.
class ParadoxLookupTest : public ParadoxIndexTest {
 protected:
  void SetUp() override {
    ParadoxIndexTest::SetUp();
    auto table = paradox::openParadoxTable(folder_ / "t.db", {});
    table->begin();
    const char* cities[] = {"Cali", "Bogota", "Armenia", "Pasto", "Neiva", "Tunja", "Ibague"};
    for (int i = 10; i < 700; ++i)
      table->insert({storage::Value::integer(i), storage::Value::text("n" + std::to_string(i % 37)),
                     storage::Value::text(cities[i % 7]), i % 13 == 0 ? storage::Value::null() : storage::Value::integer(i % 50)});
    table->commit();
    run("create index ciudad on t.db (ciudad)");
    run("create index por_nota on t.db (nota, id)");
  }

  // SQLite's plan for a statement on t.db, written with {t} for its name.
  std::string plan(const std::string& statement) { return planOf(statement, {{"t", "t.db"}}); }
};

TEST_F(ParadoxLookupTest, AWhereOnAnIndexedFieldUsesTheIndexAndFindsWhatAFullScanFinds) {
  // Each condition, then the same with its field hidden from the planner.
  const struct {
    const char* where;
    const char* hidden;
    const char* index;
  } cases[] = {
      {"ciudad = 'Pasto'", "+ciudad = 'Pasto'", "index ciudad"},
      {"ciudad > 'Ibague' and ciudad <= 'Pasto'", "+ciudad > 'Ibague' and +ciudad <= 'Pasto'", "index ciudad"},
      {"ciudad = 'Quibdo'", "+ciudad = 'Quibdo'", "index ciudad"},
      {"nota = 30", "+nota = 30", "index por_nota"},
      {"nota = 30 and id > 300", "+nota = 30 and +id > 300", ""},  // the key range comes first
      {"nota >= 47", "+nota >= 47", "index por_nota"},
      {"nota < 2", "+nota < 2", "index por_nota"},
      {"nota = '30'", "+nota = 30", "index por_nota"},
      {"nota is null", "+nota is null", ""},
  };
  auto check = [&] {
    for (const auto& c : cases) {
      const std::string select = "select id, nombre, ciudad, nota from t.db where ";
      const auto found = rows(select + c.where + " order by id");
      EXPECT_EQ(found, rows(select + c.hidden + " order by id")) << c.where;
      const std::string p = plan(std::string("select id from {t} where ") + c.where);
      if (*c.index) EXPECT_NE(p.find(c.index), std::string::npos) << c.where << ": " << p;
      else EXPECT_EQ(p.find("index "), std::string::npos) << c.where << ": " << p;
    }
  };
  check();
  EXPECT_EQ(rows("select count(*) from t.db where ciudad = 'Pasto'"), std::vector<std::string>{"99"});
  {
    // The index itself gives only the rows asked for, not the whole table.
    auto table = paradox::openParadoxTable(folder_ / "t.db", {});
    const auto indexes = table->secondaryIndexes();
    ASSERT_EQ(indexes.size(), 2u);
    EXPECT_EQ(indexes[0], (storage::SecondaryIndexInfo{"ciudad", {2}}));
    EXPECT_EQ(indexes[1], (storage::SecondaryIndexInfo{"por_nota", {3, 0}}));
    storage::KeyRange pasto;
    pasto.equal = {storage::Value::text("Pasto")};
    int count = 0;
    for (auto cursor = table->scanIndex(indexes[0], pasto); cursor->next(); ++count)
      EXPECT_EQ(cursor->value(2).asText(), "Pasto");
    EXPECT_EQ(count, 99);
  }
  // After writes the index still finds every row: the files were rebuilt.
  run("update t.db set ciudad = 'Pasto' where id between 100 and 120");
  run("delete from t.db where nota = 30");
  run("insert into t.db values (5000, 'nuevo', 'Pasto', 30)");
  check();
  expectSound();
  // The key still comes first where it narrows the scan.
  EXPECT_EQ(plan("select id from {t} where id = 5 and ciudad = 'Cali'").find("index ciudad"), std::string::npos);
}

}  // namespace
