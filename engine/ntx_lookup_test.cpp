// Lookups through index files a table does not record: Clipper indexes
// (.ntx) and a .cdx of another name that Harbour wrote, .idx files that
// XBase::Index made. The plan names the index file, and the rows are those
// a full scan finds, before and after our writes and when another program
// changed the table and not its index.
#include <gtest/gtest.h>

#include <fstream>

#include "engine/query_test_support.h"
#include "formats/dbase/dbase_test_support.h"

namespace fs = std::filesystem;

namespace {

class NtxLookupTest : public engine::testing::FolderQueryTest {
 protected:
  void SetUp() override {
    FolderQueryTest::SetUp();
    for (const auto& entry : fs::directory_iterator(fs::path(TESSALINE_FIXTURES) / "dbase" / "clipper"))
      if (entry.is_regular_file()) {
        fs::copy_file(entry.path(), folder_ / entry.path().filename());
        fs::permissions(folder_ / entry.path().filename(), fs::perms::owner_read | fs::perms::owner_write);
      }
  }

  // Each condition finds what it finds with its field hidden from the
  // planner (a full scan), and its plan names `index` (none when empty).
  void expectSameRowsAsAFullScan() {
    const struct {
      const char* table;
      const char* where;
      const char* hidden;
      const char* index;
    } cases[] = {
        {"people", "age = 53", "+age = 53", "index page.ntx"},
        {"people", "age between 20 and 30", "+age between 20 and 30", "index page.ntx"},
        {"people", "salary < 0", "+salary < 0", "index psalary.ntx"},
        {"people", "salary > -100 and salary < 500", "+salary > -100 and +salary < 500", "index psalary.ntx"},
        {"people", "born >= '1970-01-01'", "+born >= '1970-01-01'", "index pborn.ntx"},
        {"people", "born < '1960-06-01'", "+born < '1960-06-01'", "index pborn.ntx"},
        {"many", "code = 'K00010'", "+code = 'K00010'", "index mcode.ntx"},
        {"many", "code > 'K01400' and code < 'K01420'", "+code > 'K01400' and +code < 'K01420'", "index mcode.ntx"},
        // Keyed on UPPER(NAME), descending, or unique: not offered.
        {"people", "name = 'Carla'", "+name = 'Carla'", ""},
        {"people", "city = 'Lima'", "+city = 'Lima'", ""},
    };
    for (const auto& c : cases)
      expectLookupAsAFullScan(std::string("select * from ") + c.table + ".dbf where ", " order by 1, 2",
                              "select * from {t} where ", std::string(c.table) + ".dbf", c.where, c.hidden, c.index,
                              ".ntx");
  }
};

TEST_F(NtxLookupTest, AWhereOnAnIndexedFieldReadsThroughTheNtx) {
  expectSameRowsAsAFullScan();
  EXPECT_EQ(rows("select count(*) from many.dbf where code between 'K00100' and 'K00199'"), std::vector<std::string>{"100"});
  // Writes rebuild the indexes; lookups then see the new rows, and not the deleted ones.
  run("update people.dbf set age = 53, salary = -7 where age < 30");
  run("delete from people.dbf where salary = -7 and born < '1965-01-01'");
  run("insert into people.dbf (name, city, age, salary, born, active) values ('Zoe', 'Lima', 53, 1, '1999-09-09', true)");
  run("update many.dbf set code = 'K00010' where qty = 3");
  expectSameRowsAsAFullScan();
}

TEST_F(NtxLookupTest, AnIndexThatNoLongerMatchesTheTableGivesAFullScan) {
  expectSameRowsAsAFullScan();
  // Another program sets record 1's age to 53 and leaves page.ntx as it was.
  std::fstream dbf(folder_ / "people.dbf", std::ios::in | std::ios::out | std::ios::binary);
  char head[12];
  dbf.read(head, sizeof head);
  const int headerLength = static_cast<unsigned char>(head[8]) | static_cast<unsigned char>(head[9]) << 8;
  dbf.seekp(headerLength + 1 + 12 + 8);
  dbf.write(" 53", 3);
  dbf.close();
  expectSameRowsAsAFullScan();
  EXPECT_EQ(rows("select name from people.dbf where age = 53 and name = 'Ana'"), std::vector<std::string>{"Ana"});
}

// fox.dbf (Harbour, DBFCDX) with extra.cdx (tags on UPPER(NAME) and AGE),
// and non-compact .idx files on NAME and AGE that XBase::Index made.
class OtherIndexLookupTest : public engine::testing::FolderQueryTest {
 protected:
  void SetUp() override {
    FolderQueryTest::SetUp();
    for (const char* file : {"fox.dbf", "extra.cdx"}) {
      fs::copy_file(fs::path(TESSALINE_FIXTURES) / "dbase/clipper/foreign" / file, folder_ / file);
      fs::permissions(folder_ / file, fs::perms::owner_read | fs::perms::owner_write);
    }
    run("insert into fox.dbf (name, age) select name || 'x', age + 1 from fox.dbf");
    for (int i = 0; i < 5; ++i) run("insert into fox.dbf (name, age) select substr(name, 1, 6) || '" + std::to_string(i) + "', age + " + std::to_string(i * 3) + " from fox.dbf");
    dbase::testing::run("cd '" + folder_.string() + "' && perl -MXBase -MXBase::Index -e '$t = XBase->new(\"fox.dbf\") or die; "
                        "XBase::idx->create($t, \"names.idx\", \"NAME\") or die'");
  }

  void expectSameRowsAsAFullScan() {
    const LookupCase cases[] = {
        {"age = 31", "+age = 31", "index extra.cdx:BYAGE"},
        {"age between 20 and 40", "+age between 20 and 40", "index extra.cdx:BYAGE"},
        {"age > 50", "+age > 50", "index extra.cdx:BYAGE"},
        {"name = 'Carla'", "+name = 'Carla'", "index names.idx"},
        {"name > 'C' and name < 'E'", "+name > 'C' and +name < 'E'", "index names.idx"},
    };
    for (const auto& c : cases)  // each names its index
      expectLookupAsAFullScan("select * from fox.dbf where ", " order by 1, 2", "select * from {t} where ", "fox.dbf", c, "");
  }
};

TEST_F(OtherIndexLookupTest, AWhereOnAnIndexedFieldReadsThroughTheFile) {
  expectSameRowsAsAFullScan();
  EXPECT_EQ(rows("select count(*) from fox.dbf where name = 'Carla'"), std::vector<std::string>{"1"});
  run("update fox.dbf set age = 31, name = 'Carla' where age < 20");
  run("delete from fox.dbf where age = 40");
  run("insert into fox.dbf (name, age) values ('Carla', 31)");
  expectSameRowsAsAFullScan();
  EXPECT_EQ(rows("select count(*) from fox.dbf where name = 'Carla'"), rows("select count(*) from fox.dbf where +name = 'Carla'"));
}

}  // namespace
