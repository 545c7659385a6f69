// Lookups through the tags of a dBASE production index (.MDX) and of a
// FoxPro structural index (.cdx): the plan names the tag, and the rows are
// those a full scan finds, before and after writes and when the index no
// longer matches the table.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <sqlite3.h>

#include "engine/connection.h"
#include "engine/query_test_support.h"
#include "formats/dbase/cdx_reader.h"
#include "formats/dbase/cdx_test_support.h"
#include "formats/dbase/dbase_table.h"
#include "formats/dbase/mdx_file.h"
#include "sysutils/testing/host_command.h"
#include "sysutils/testing/test_data.h"

namespace fs = std::filesystem;
using testing_support::hostPath;

namespace {

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// The same table as a dBASE table with an .MDX (made by our statements) or
// as a Visual FoxPro table with a .cdx (python3-dbf's table, tags we lay
// out, filled by our first write), whose EDAD is an integer field.
class DbaseLookupTest : public engine::testing::FolderQueryTest, public ::testing::WithParamInterface<std::string> {
 protected:
  bool foxPro() const { return GetParam() == "cdx"; }

  void SetUp() override {
    FolderQueryTest::SetUp();
    if (foxPro()) {
      dbase::testing::python("import dbf\n"
                             "t = dbf.Table('" + hostPath(folder_ / "t.dbf") + "', 'ID N(11,0); NOMBRE C(12); "
                             "CIUDAD C(10); NOTA N(5,1); FNAC D; EDAD I', dbf_type='vfp', codepage='cp1252')\n"
                             "t.open(dbf.READ_WRITE)\n"
                             "t.close()\n");
      // A unique tag, or one keyed on UPPER(), is not offered.
      dbase::testing::writeEmptyCompoundIndex(folder_ / "t.cdx", {{"CIUDAD", "ciudad", 10},
                                                                  {"NOTA", "nota", 8},
                                                                  {"FNAC", "fnac", 8},
                                                                  {"NOMBRE", "UPPER(nombre)", 12},
                                                                  {"EDAD", "edad", 4}});
    } else {
      run("create table t.dbf (id integer, nombre char(12), ciudad char(10), nota numeric(5,1), fnac date)");
    }
    auto table = dbase::openDbaseTable(folder_ / "t.dbf", {});
    table->begin();
    const char* cities[] = {"Cali", "Bogota", "Armenia", "Pasto", "Neiva", "Tunja", "Ibague"};
    for (int i = 0; i < 700; ++i) {
      char date[16];
      std::snprintf(date, sizeof date, "20%02d-%02d-%02d", i % 20, 1 + i % 12, 1 + i % 28);
      std::vector<storage::Value> row = {storage::Value::integer(i), storage::Value::text("n" + std::to_string(i % 37)),
                                         storage::Value::text(cities[i % 7]),
                                         i % 13 == 0 ? storage::Value::null() : storage::Value::real((i % 50) / 2.0),
                                         i % 11 == 0 ? storage::Value::null() : storage::Value::text(date)};
      if (foxPro()) row.push_back(storage::Value::integer(i % 9 - 4));
      table->insert(row);
    }
    table->commit();
    if (!foxPro()) {
      run("create index ciudad on t.dbf (ciudad)");
      run("create index nota on t.dbf (nota)");
      run("create index fnac on t.dbf (fnac)");
      run("create unique index nombre on t.dbf (nombre)");
    }
  }

  // SQLite's plan for a statement on t.dbf, written with {t} for its name.
  std::string plan(const std::string& statement) { return planOf(statement, {{"t", "t.dbf"}}); }

  // Each condition finds what it finds with its field hidden from the
  // planner (a full scan), and its plan names `index` (none when empty).
  void expectSameRowsAsAFullScan() {
    const LookupCase cases[] = {
        {"ciudad = 'Pasto'", "+ciudad = 'Pasto'", "index CIUDAD"},
        {"ciudad = 'Quibdo'", "+ciudad = 'Quibdo'", "index CIUDAD"},
        {"ciudad > 'Cali' and ciudad <= 'Pasto'", "+ciudad > 'Cali' and +ciudad <= 'Pasto'", "index CIUDAD"},
        {"ciudad < 'Bogota'", "+ciudad < 'Bogota'", "index CIUDAD"},
        {"ciudad = 'una ciudad demasiado larga'", "+ciudad = 'una ciudad demasiado larga'", "index CIUDAD"},
        {"nota = 12.5", "+nota = 12.5", "index NOTA"},
        {"nota = 0", "+nota = 0", "index NOTA"},
        {"nota >= 20", "+nota >= 20", "index NOTA"},
        {"nota between 3 and 4.5", "+nota between 3 and 4.5", "index NOTA"},
        {"nota = '7'", "+nota = 7", "index NOTA"},
        {"fnac = '2003-04-04'", "+fnac = '2003-04-04'", "index FNAC"},
        {"fnac > '2018-06-01'", "+fnac > '2018-06-01'", "index FNAC"},
        {"fnac < '2001-01-01'", "+fnac < '2001-01-01'", "index FNAC"},
        {"nombre = 'n5'", "+nombre = 'n5'", ""},
        {"nota is null", "+nota is null", ""},
        {"edad = -3", "+edad = -3", "index EDAD"},
        {"edad between -1 and 2", "+edad between -1 and 2", "index EDAD"},
        {"edad > 3.5", "+edad > 3.5", "index EDAD"},
        {"edad < -4", "+edad < -4", "index EDAD"},
    };
    for (const auto& c : cases) {
      if (!foxPro() && std::string(c.where).starts_with("edad")) continue;
      const std::string select = std::string("select id, nombre, ciudad, nota, fnac") + (foxPro() ? ", edad" : "") +
                                 " from t.dbf where ";
      expectLookupAsAFullScan(select, " order by id", "select id from {t} where ", "t.dbf", c, "index ");
    }
  }
};

TEST_P(DbaseLookupTest, AWhereOnAnIndexedFieldUsesTheTagAndFindsWhatAFullScanFinds) {
  expectSameRowsAsAFullScan();
  EXPECT_EQ(rows("select count(*) from t.dbf where ciudad = 'Pasto'"), std::vector<std::string>{"100"});
  {
    // The tag itself gives only the rows asked for, not the whole table.
    auto table = dbase::openDbaseTable(folder_ / "t.dbf", {});
    const auto indexes = table->secondaryIndexes();
    ASSERT_EQ(indexes.size(), foxPro() ? 4u : 3u);
    EXPECT_EQ(indexes[0], (storage::SecondaryIndexInfo{"CIUDAD", {2}}));
    storage::KeyRange pasto;
    pasto.equal = {storage::Value::text("Pasto")};
    int count = 0;
    for (auto cursor = table->scanIndex(indexes[0], pasto); cursor->next(); ++count)
      EXPECT_EQ(cursor->value(2).asText(), "Pasto");
    EXPECT_EQ(count, 100);
  }
  // Writes rebuild the index; lookups then see the new rows, and not the deleted ones.
  run("update t.dbf set ciudad = 'Pasto', nota = 12.5 where id between 100 and 120");
  run("delete from t.dbf where nota = 7 or ciudad = 'Tunja'");
  run(std::string("insert into t.dbf values (5000, 'nuevo', 'Pasto', 12.5, '2003-04-04'") + (foxPro() ? ", -3)" : ")"));
  run("update t.dbf set fnac = '2019-12-31' where ciudad = 'Pasto' and nota = 12.5");
  expectSameRowsAsAFullScan();
}

// Another program that changes the table and not its index: the lookup
// reads the whole table instead.
TEST_P(DbaseLookupTest, AnIndexThatNoLongerMatchesTheTableGivesAFullScan) {
  const fs::path dbf = folder_ / "t.dbf";
  const std::string original = readFile(dbf);
  const std::size_t headerLength = static_cast<unsigned char>(original[8]) | static_cast<unsigned char>(original[9]) << 8;
  const std::size_t recordLength = static_cast<unsigned char>(original[10]) | static_cast<unsigned char>(original[11]) << 8;
  const std::size_t cityOffset = 1 + 11 + 12;  // after the flag, id (N 11) and nombre (C 12)
  const std::string pasto = "select id from t.dbf where ciudad = 'Pasto' order by id";
  const auto before = rows(pasto);
  ASSERT_EQ(before.size(), 100u);

  // A record moved to Pasto: its entry still holds its old key.
  std::string changed = original;
  const std::size_t record0 = headerLength, record3 = headerLength + 3 * recordLength;
  ASSERT_EQ(changed.substr(record0 + cityOffset, 4), "Cali");
  ASSERT_EQ(changed.substr(record3 + cityOffset, 5), "Pasto");
  changed.replace(record0 + cityOffset, 10, "Pasto     ");
  writeFile(dbf, changed);
  EXPECT_EQ(rows(pasto).size(), 101u);

  // A record appended: the tag has fewer entries than the table records.
  std::string appended = original;
  std::string record = original.substr(record3, recordLength);
  appended.insert(headerLength + 700 * recordLength, record);
  appended[4] = static_cast<char>(701 & 0xFF);
  appended[5] = static_cast<char>(701 >> 8);
  writeFile(dbf, appended);
  EXPECT_EQ(rows(pasto).size(), 101u);

  // A damaged index file.
  writeFile(dbf, original);
  const fs::path index = folder_ / (foxPro() ? "t.cdx" : "t.mdx");
  writeFile(index, readFile(index).substr(0, 3000));
  EXPECT_EQ(rows(pasto), before);
}

INSTANTIATE_TEST_SUITE_P(Indexes, DbaseLookupTest, ::testing::Values("mdx", "cdx"));

// A structural index Visual FoxPro wrote, on integer fields.
class FoxProIndexTest : public engine::testing::FolderQueryTest {};

TEST_F(FoxProIndexTest, TheTagsVisualFoxProWroteServeLookups) {
  dbase::testing::copyFixture("foxprodb/calls.dbf", folder_);
  for (const char* where : {"contact_id = 2", "contact_id between 3 and 4", "call_id >= 15", "contact_id = 9"}) {
    SCOPED_TRACE(where);
    const std::string select = "select call_id, subject from calls where ";
    EXPECT_EQ(rows(select + where + " order by call_id"), rows(select + "+" + where + " order by call_id"));
    EXPECT_NE(planOf(std::string("select call_id from {t} where ") + where, {{"t", "calls"}}).find("index "),
              std::string::npos);
  }
  EXPECT_EQ(rows("select call_id from calls where contact_id = 2 order by call_id"),
            (std::vector<std::string>{"6", "7", "8", "9", "10", "11"}));
}

// A tag keyed on the long name a database container gives a field
// (contact_type_id, the column CONTACT_TY) serves lookups too.
TEST_F(FoxProIndexTest, TagsOnLongFieldNamesServeLookups) {
  for (const char* file : {"FOXPRO-DB-TEST.DBC", "contacts.dbf"})
    dbase::testing::copyFixture(std::string("foxprodb/") + file, folder_);
  EXPECT_NE(planOf("select contact_id from {t} where contact_ty = 2", {{"t", "contacts"}}).find("index "), std::string::npos);
  EXPECT_EQ(rows("select contact_id from contacts where contact_ty = 2 order by contact_id"),
            (std::vector<std::string>{"1", "3"}));
  run("update contacts set contact_ty = 3 where contact_id = 1");
  EXPECT_EQ(rows("select contact_id from contacts where contact_ty = 3"), (std::vector<std::string>{"1"}));
}

// Visual FoxPro tags over fields that may be NULL, made through SQL: kept
// through writes, checked, and read for values (IS NULL reads the table).
TEST_F(FoxProIndexTest, TagsOnFieldsThatMayBeNullFindWhatAFullScanFinds) {
  // ID I; CIUDAD C(10), EDAD I and FNAC D that may be NULL.
  dbase::testing::handMadeTable(folder_ / "t.dbf", 0x30, 0x03,
                                {{"ID", 'I', 4}, {"CIUDAD", 'C', 10, 0x02}, {"EDAD", 'I', 4, 0x02}, {"FNAC", 'D', 8, 0x02},
                                 {"_NullFlags", '0', 1, 0x05}},
                                {});
  run("create index ciudad on t.dbf (ciudad)");
  run("create index edad on t.dbf (edad)");
  run("create index fnac on t.dbf (fnac)");
  {
    auto table = dbase::openDbaseTable(folder_ / "t.dbf", {});
    table->begin();
    const char* cities[] = {"Cali", "Bogota", "Armenia", "Pasto", "Neiva"};
    for (int i = 0; i < 400; ++i) {
      char date[16];
      std::snprintf(date, sizeof date, "20%02d-%02d-01", i % 20, 1 + i % 12);
      table->insert({storage::Value::integer(i),
                     i % 7 == 0 ? storage::Value::null() : storage::Value::text(cities[i % 5]),
                     i % 9 == 0 ? storage::Value::null() : storage::Value::integer(i % 11 - 5),
                     i % 6 == 0 ? storage::Value::null() : storage::Value::text(date)});
    }
    table->commit();
  }
  run("update t.dbf set ciudad = null, edad = null where id between 100 and 130");
  run("update t.dbf set ciudad = 'Pasto', edad = 2 where id between 20 and 30");
  run("delete from t.dbf where ciudad = 'Neiva'");
  run("insert into t.dbf (id, ciudad, edad, fnac) values (999, null, null, null)");
  const dbase::CompoundIndexCheck check = dbase::checkCompoundIndex(folder_ / "t.dbf", dbase::kDefaultCodePage);
  EXPECT_EQ(check.problems, std::vector<std::string>{});
  EXPECT_EQ(check.notVerified, std::vector<std::string>{});
  const struct {
    const char* where;
    const char* index;
  } cases[] = {
      {"ciudad = 'Pasto'", "index CIUDAD"},
      {"ciudad < 'Cali'", "index CIUDAD"},
      {"ciudad is null", ""},
      {"edad = 2", "index EDAD"},
      {"edad < 0", "index EDAD"},
      {"edad between -2 and 1", "index EDAD"},
      {"edad is null", ""},
      {"fnac = '2003-04-01'", "index FNAC"},
      {"fnac <= '2002-01-01'", "index FNAC"},
      {"fnac is null", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    const std::string select = "select id, ciudad, edad, fnac from t.dbf where ";
    const auto found = rows(select + c.where + " order by id");
    EXPECT_FALSE(found.empty());
    EXPECT_EQ(found, rows(select + "+" + c.where + " order by id"));
    const std::string p = planOf(std::string("select id from {t} where ") + c.where, {{"t", "t.dbf"}});
    if (*c.index)
      EXPECT_NE(p.find(c.index), std::string::npos) << p;
    else
      EXPECT_EQ(p.find("index "), std::string::npos) << p;
  }
}

// A dBASE level 7 table takes tags over its C, N and D fields through SQL,
// keeps them through writes and ALTER TABLE, and reads through them.
class DbaseLevel7IndexTest : public engine::testing::FolderQueryTest {};

TEST_F(DbaseLevel7IndexTest, TagsAreMadeUsedKeptThroughWritesAndDropped) {
  for (const char* name : {"dBaseVII.dbf", "dBaseVII.dbt"})
    fs::copy_file(sysutils::testing::testDataFile(std::string("dbase/dBase/") + name), folder_ / name);
  run("create index name on dBaseVII.dbf (name)");
  run("create index born on dBaseVII.dbf (birthday)");
  EXPECT_NE(errorOf("create index stamp on dBaseVII.dbf (datetime)").find("DATETIME of type @"), std::string::npos);

  run("insert into dBaseVII.dbf (name, birthday, money) values ('Drax', '1950-01-01', 7)");
  run("update dBaseVII.dbf set name = 'Mantis' where name = 'Groot'");
  run("alter table dBaseVII.dbf add nick char(8)");
  const dbase::ProductionIndexCheck check = dbase::checkProductionIndex(folder_ / "dBaseVII.dbf");
  EXPECT_EQ(check.checkedFile, "dBaseVII.mdx");
  EXPECT_EQ(check.problems, std::vector<std::string>{});
  const auto plan = [&](const std::string& where) {
    return planOf("select name from {t} where " + where, {{"t", "dBaseVII.dbf"}});
  };
  EXPECT_NE(plan("name = 'Mantis'").find("index NAME"), std::string::npos) << plan("name = 'Mantis'");
  EXPECT_NE(plan("birthday < '1970-01-01'").find("index BORN"), std::string::npos);
  EXPECT_EQ(rows("select name from dBaseVII.dbf where name = 'Mantis'"), std::vector<std::string>{"Mantis"});
  EXPECT_EQ(rows("select name from dBaseVII.dbf where name = 'Groot'"), std::vector<std::string>{});
  EXPECT_EQ(rows("select name from dBaseVII.dbf where birthday < '1970-01-01' order by birthday"),
            (std::vector<std::string>{"Drax", "Mantis"}));

  run("drop index dBaseVII.dbf.name");
  run("drop index dBaseVII.dbf.born");
  EXPECT_FALSE(fs::exists(folder_ / "dBaseVII.mdx"));
  EXPECT_EQ(rows("select count(*) from dBaseVII.dbf where birthday < '1970-01-01'"), std::vector<std::string>{"2"});
}

}  // namespace
