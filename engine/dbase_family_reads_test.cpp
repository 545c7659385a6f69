// Statements over dBASE-family tables that other programs wrote in ways the
// plain cases do not show: Visual FoxPro field flags and datetimes, repeated
// field names, a memo file gone missing.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/query_test_support.h"
#include "formats/dbase/dbase_test_support.h"

namespace {

namespace fs = std::filesystem;
using dbase::testing::handMadeTable;

class DbaseFamilyReadsTest : public engine::testing::FolderQueryTest {
 protected:
  std::string first(const std::string& statement) {
    run(statement, false);
    return query_.Eof() ? "no row" : query_.Fields(0).AsString();
  }
};

TEST_F(DbaseFamilyReadsTest, BinaryFlaggedVisualFoxProTextComparesAsText) {
  dbase::testing::copyFixture("foxpro/vfp.dbf", folder_);
  EXPECT_EQ(first("select count(*) from vfp where VARCHAR_BI = 'qwe'"), "1");
  EXPECT_EQ(first("select count(*) from vfp where NAME_BIN like 'Rocket%'"), "1");
  EXPECT_EQ(first("select VARCHAR_BI || '!' from vfp where NAME = 'Groot'"), "qwe!");
}

TEST_F(DbaseFamilyReadsTest, DatetimesKeepTheirMilliseconds) {
  std::string stamp(8, '\0');
  const std::int32_t jdn = 2460377, ms = 49530123;  // 2024-03-07 13:45:30.123
  for (int i = 0; i < 4; ++i) stamp[i] = char(jdn >> 8 * i & 0xFF), stamp[4 + i] = char(ms >> 8 * i & 0xFF);
  handMadeTable(folder_ / "stamps.dbf", 0x30, 0x03, {{"STAMP", 'T', 8}}, {stamp});
  EXPECT_EQ(first("select STAMP from stamps"), "2024-03-07 13:45:30.123");
  EXPECT_EQ(first("select count(*) from stamps where STAMP > '2024-03-07 13:45:30'"), "1");
}

TEST_F(DbaseFamilyReadsTest, RepeatedFieldNamesAreQueriedByTheirFreeNames) {
  handMadeTable(folder_ / "points.dbf", 0x03, 0x57, {{"Point_ID", 'N', 3}, {"Point_ID", 'C', 2}}, {" 12ab"});
  run("select Point_ID, Point_ID_1 from points where Point_ID_1 = 'ab'", false);
  ASSERT_FALSE(query_.Eof());
  EXPECT_EQ(query_.Fields(0).AsString(), "12");
  EXPECT_EQ(query_.Fields(1).AsString(), "ab");
}

TEST_F(DbaseFamilyReadsTest, AMissingMemoFileStopsOnlyWhatNeedsIt) {
  dbase::testing::copyFixture("dBase/dBaseIII.dbf", folder_);
  fs::remove(folder_ / "dBaseIII.dbt");
  EXPECT_EQ(first("select count(*) from dBaseIII where NAME <> 'Groot'"), "2");
  EXPECT_NE(errorOf("select BIO from dBaseIII", false).find("dBaseIII.dbt"), std::string::npos);
  run("delete from dBaseIII where NAME = 'Groot'");
  EXPECT_EQ(query_.RowsAffected(), 1);
  run("insert into dBaseIII (NAME) values ('Mantis')");
  EXPECT_EQ(first("select count(*) from dBaseIII"), "3");
  EXPECT_NE(errorOf("insert into dBaseIII (NAME, BIO) values ('Drax', 'memo')").find("dBaseIII.dbt"), std::string::npos);
  // An update leaves the memo fields it does not set unread.
  run("update dBaseIII set IS_MAN = NOT IS_MAN, NAME = NAME || '!'");
  EXPECT_EQ(query_.RowsAffected(), 3);
  EXPECT_EQ(first("select count(*) from dBaseIII where NAME like '%!'"), "3");
  EXPECT_NE(errorOf("update dBaseIII set BIO = 'memo'").find("dBaseIII.dbt"), std::string::npos);
  EXPECT_NE(errorOf("update dBaseIII set NAME = BIO").find("dBaseIII.dbt"), std::string::npos);
  EXPECT_FALSE(fs::exists(folder_ / "dBaseIII.dbt"));
}

}  // namespace
