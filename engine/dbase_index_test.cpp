// Lookups through the tags of a dBASE production index (.MDX): the plan
// names the tag, and the rows are those a full scan finds, before and after
// writes and when the index no longer matches the table.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <sqlite3.h>

#include "engine/connection.h"
#include "engine/query_test_support.h"
#include "formats/dbase/dbase_table.h"
#include "formats/dbase/mdx_file.h"
#include "sysutils/testing/test_data.h"

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

class DbaseLookupTest : public engine::testing::FolderQueryTest {
 protected:
  void SetUp() override {
    FolderQueryTest::SetUp();
    run("create table t.dbf (id integer, nombre char(12), ciudad char(10), nota numeric(5,1), fnac date)");
    auto table = dbase::openDbaseTable(folder_ / "t.dbf", {});
    table->begin();
    const char* cities[] = {"Cali", "Bogota", "Armenia", "Pasto", "Neiva", "Tunja", "Ibague"};
    for (int i = 0; i < 700; ++i) {
      char date[16];
      std::snprintf(date, sizeof date, "20%02d-%02d-%02d", i % 20, 1 + i % 12, 1 + i % 28);
      table->insert({storage::Value::integer(i), storage::Value::text("n" + std::to_string(i % 37)),
                     storage::Value::text(cities[i % 7]),
                     i % 13 == 0 ? storage::Value::null() : storage::Value::real((i % 50) / 2.0),
                     i % 11 == 0 ? storage::Value::null() : storage::Value::text(date)});
    }
    table->commit();
    run("create index ciudad on t.dbf (ciudad)");
    run("create index nota on t.dbf (nota)");
    run("create index fnac on t.dbf (fnac)");
    run("create unique index nombre on t.dbf (nombre)");
  }

  // SQLite's plan for a statement on t.dbf, written with {t} for its name.
  std::string plan(const std::string& statement) { return planOf(statement, {{"t", "t.dbf"}}); }

  // Each condition finds what it finds with its field hidden from the
  // planner (a full scan), and its plan names `index` (none when empty).
  void expectSameRowsAsAFullScan() {
    const struct {
      const char* where;
      const char* hidden;
      const char* index;
    } cases[] = {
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
        {"nombre = 'n5'", "+nombre = 'n5'", ""},  // a unique tag lacks repeated keys
        {"nota is null", "+nota is null", ""},
    };
    for (const auto& c : cases) {
      const std::string select = "select id, nombre, ciudad, nota, fnac from t.dbf where ";
      EXPECT_EQ(rows(select + c.where + " order by id"), rows(select + c.hidden + " order by id")) << c.where;
      const std::string p = plan(std::string("select id from {t} where ") + c.where);
      if (*c.index)
        EXPECT_NE(p.find(c.index), std::string::npos) << c.where << ": " << p;
      else
        EXPECT_EQ(p.find("index "), std::string::npos) << c.where << ": " << p;
    }
  }
};

TEST_F(DbaseLookupTest, AWhereOnAnIndexedFieldUsesTheTagAndFindsWhatAFullScanFinds) {
  expectSameRowsAsAFullScan();
  EXPECT_EQ(rows("select count(*) from t.dbf where ciudad = 'Pasto'"), std::vector<std::string>{"100"});
  {
    // The tag itself gives only the rows asked for, not the whole table.
    auto table = dbase::openDbaseTable(folder_ / "t.dbf", {});
    const auto indexes = table->secondaryIndexes();
    ASSERT_EQ(indexes.size(), 3u);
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
  run("insert into t.dbf values (5000, 'nuevo', 'Pasto', 12.5, '2003-04-04')");
  run("update t.dbf set fnac = '2019-12-31' where ciudad = 'Pasto' and nota = 12.5");
  expectSameRowsAsAFullScan();
}

// Another program that changes the table and not its index: the lookup
// reads the whole table instead.
TEST_F(DbaseLookupTest, AnIndexThatNoLongerMatchesTheTableGivesAFullScan) {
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
  std::string mdx = readFile(folder_ / "t.mdx");
  writeFile(folder_ / "t.mdx", mdx.substr(0, 3000));
  EXPECT_EQ(rows(pasto), before);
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
