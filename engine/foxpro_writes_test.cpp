// Statements that change FoxPro tables: the values other programs read
// back, the autoincrement field, the structural index, and a statement
// that fails on a late row.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/query_test_support.h"
#include "formats/dbase/cdx_test_support.h"
#include "formats/dbase/dbase_test_support.h"

namespace {

namespace fs = std::filesystem;

class FoxProWritesTest : public engine::testing::FolderQueryTest {
 protected:
  std::string rows(const std::string& statement) {
    run(statement, false);
    std::string out;
    for (; !query_.Eof(); query_.Next()) {
      for (int i = 0; i < query_.FieldCount(); ++i) out += (i ? "|" : "") + query_.Fields(i).AsString();
      out += "\n";
    }
    return out;
  }
};

TEST_F(FoxProWritesTest, VisualFoxProRowsAreInsertedUpdatedAndDeleted) {
  dbase::testing::copyFixture("foxpro/vfp.dbf", folder_);
  run("insert into vfp (NAME, VARCHAR, BIO, CURRENCY, DATETIME) values ('Zoë', 'ñandú', 'memo ñ', 3.5, '2024-03-07 13:45:30.250')");
  run("insert into vfp (NAME) values ('Drax')");
  EXPECT_EQ(rows("select AI, VARCHAR, BIO, CURRENCY, DATETIME from vfp where NAME in ('Zoë', 'Drax') order by AI"),
            "4|ñandú|memo ñ|3.5|2024-03-07 13:45:30.250\n5||||\n");
  run("update vfp set INTEGER = null, VARCHAR = 'corto' where NAME = 'Groot'");
  EXPECT_EQ(rows("select INTEGER is null, VARCHAR from vfp where NAME = 'Groot'"), "1|corto\n");
  run("delete from vfp where NAME = 'Drax'");
  EXPECT_EQ(rows("select count(*) from vfp"), "4\n");
  EXPECT_NE(errorOf("insert into vfp (NAME, AI) values ('Mantis', 100)").find("autoincrement"), std::string::npos);
}

TEST_F(FoxProWritesTest, AStatementFailingOnALateRowChangesNoFile) {
  dbase::testing::copyFixture("foxpro/vfp.dbf", folder_);
  dbase::testing::indexedTable(folder_);
  const auto before = engine::testing::folderFiles(folder_);
  // The last record's varchar does not fit; the others were written first.
  const std::string error = errorOf(
      "update vfp set BIO = 'nuevo', VARCHAR = case when AI = 3 then 'far too long for ten' else 'ok' end");
  EXPECT_NE(error.find("VARCHAR"), std::string::npos) << error;
  const std::string indexed = errorOf(
      "update issue115 set DENUMIRE = case when DENUMIRE = 'b' then 'a name longer than the thirty-six characters' else 'x' end");
  EXPECT_NE(indexed.find("DENUMIRE"), std::string::npos) << indexed;
  EXPECT_EQ(engine::testing::folderFiles(folder_), before);
}

TEST_F(FoxProWritesTest, TheStructuralIndexFollowsEveryStatement) {
  dbase::testing::indexedTable(folder_);
  run("insert into issue115 (COD, DENUMIRE) values ('0010', 'Ţară')");
  run("update issue115 set DENUMIRE = 'álvaro' where COD = '0002'");
  run("delete from issue115 where COD = '0001'");
  dbase::testing::CdxWalker walker((folder_ / "issue115.cdx").string());
  ASSERT_EQ(walker.tags["COD"].keys.size(), 10u);
  using Key = std::pair<std::string, std::uint32_t>;
  EXPECT_EQ(walker.tags["COD"].keys[0], (Key{"    ", 3}));  // blank
  EXPECT_EQ(walker.tags["COD"].keys[1], (Key{"0001", 1}));  // deleted, still keyed
  EXPECT_EQ(walker.tags["COD"].keys[3], (Key{"0010", 10}));
  EXPECT_EQ(walker.tags["DENUMIRE"].keys.back().second, 10u);  // Ţ (0xDE) after every other first letter
  EXPECT_EQ(walker.tags["DENUMIRE"].keys.back().first.substr(0, 4), "\xDE\x41R\xC3");  // UPPER("Ţară")
}

// The fixture as shipped: its COD tag is FOR .NOT.DELETED().
TEST_F(FoxProWritesTest, AFilteredTagDropsDeletedRecords) {
  dbase::testing::copyFixture("foxpro/issue115.dbf", folder_);
  run("insert into issue115 (COD, DENUMIRE) values ('0010', 'nou')");
  run("update issue115 set COD = '0020' where COD = '0002'");
  run("delete from issue115 where COD = '0001' or DENUMIRE = 'b'");
  dbase::testing::CdxWalker walker((folder_ / "issue115.cdx").string());
  std::vector<std::uint32_t> records;
  for (const auto& key : walker.tags["COD"].keys) records.push_back(key.second);
  EXPECT_EQ(records, (std::vector<std::uint32_t>{3, 10, 2, 4, 5, 6, 7}));
  EXPECT_EQ(walker.tags["DENUMIRE"].keys.size(), 10u);
}

// Field letter and length of `name` in a table's header.
std::string descriptorOf(const fs::path& file, const std::string& name) {
  const std::string b = dbase::testing::contents(file);
  for (std::size_t at = 32; b[at] != '\r'; at += 32)
    if (std::string(b.c_str() + at) == name) return std::string(1, b[at + 11]) + std::to_string(static_cast<std::uint8_t>(b[at + 16]));
  return "none";
}

// Classic type names become each family's own fields.
TEST_F(FoxProWritesTest, AlterTableAndIndexStatements) {
  dbase::testing::copyFixture("foxpro/vfp.dbf", folder_);
  dbase::testing::copyFixture("foxpro/Foxpro2.dbf", folder_);
  run("alter table vfp add CUENTA integer, add PAGADO money, add VISTO timestamp, drop column INTEGER");
  EXPECT_EQ(descriptorOf(folder_ / "vfp.dbf", "CUENTA") + descriptorOf(folder_ / "vfp.dbf", "PAGADO") +
                descriptorOf(folder_ / "vfp.dbf", "VISTO"),
            "I4Y8T8");
  run("update vfp set VISTO = '2024-01-02 03:04:05', PAGADO = 1.25, CUENTA = 7 where NAME = 'Groot'");
  EXPECT_EQ(rows("select CUENTA, PAGADO, VISTO from vfp where NAME = 'Groot'"), "7|1.25|2024-01-02 03:04:05\n");
  run("alter table Foxpro2 add CUENTA integer, add PAGADO money");
  EXPECT_EQ(descriptorOf(folder_ / "Foxpro2.dbf", "CUENTA") + descriptorOf(folder_ / "Foxpro2.dbf", "PAGADO"), "N11N19");
  EXPECT_NE(errorOf("alter table Foxpro2 add VISTO timestamp").find("FoxPro 2"), std::string::npos);

  run("create index cuenta on vfp (CUENTA)");
  EXPECT_EQ(rows("select NAME from vfp where CUENTA = 7"), "Groot\n");
  EXPECT_NE(errorOf("drop index vfp.PRIMARY").find("no primary index"), std::string::npos);
  run("drop index vfp.cuenta");
  EXPECT_FALSE(fs::exists(folder_ / "vfp.cdx"));
}

}  // namespace
