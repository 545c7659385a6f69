// The FoxPro 2 layout of version 0x03 (no memo fields), which dBASE III
// and IV share, and version 0x83 with a structural .cdx: Harbour's DBFCDX
// driver wrote these tables and their indexes (tests/harbour/
// reads_fixtures.prg). Byte 28 bit 0x01 claims the .cdx here, not a
// production .MDX.
#include <gtest/gtest.h>

#include "formats/dbase/cdx_reader.h"
#include "formats/dbase/cdx_test_support.h"
#include "formats/dbase/dbase_test_support.h"
#include "formats/dbase/mdx_file.h"

namespace dbase::testing {
namespace {

using storage::TableError;

std::vector<std::string> cdxProblems(const fs::path& table) { return checkCompoundIndex(table, kDefaultCodePage).problems; }
std::vector<std::string> mdxProblems(const fs::path& table) { return checkProductionIndex(table).problems; }

TEST(FoxPro2Layout, StructuralIndexOfVersion3IsWalkedNotTakenForAnMdx) {
  for (const auto& [name, rows] : {std::pair<std::string, std::size_t>{"fp2", 6}, {"cdxdbt", 2}}) {
    SCOPED_TRACE(name);
    const fs::path table = fixture("harbour/" + name + ".dbf");
    const CompoundIndexCheck check = checkCompoundIndex(table, kDefaultCodePage);
    EXPECT_EQ(check.checkedFile, name + ".cdx");
    EXPECT_TRUE(check.problems.empty()) << check.problems.front();
    EXPECT_TRUE(check.notVerified.empty());
    EXPECT_TRUE(mdxProblems(table).empty());
    EXPECT_EQ(rowsByName(table).size(), rows);
  }
  EXPECT_EQ(rowsByName(fixture("harbour/cdxdbt.dbf"))[1].at("NOTES"), text("second memo"));
}

// Harbour changed fp2stale's records with its index closed, and cleared
// the flag as it does then: the .cdx is stale, and said to be unclaimed.
// With the flag set the same damage is named tag by tag alone.
TEST(FoxPro2Layout, StaleStructuralIndexIsNamedClaimedOrNot) {
  const std::vector<std::string> unclaimed = cdxProblems(fixture("harbour/fp2stale.dbf"));
  ASSERT_FALSE(unclaimed.empty());
  EXPECT_NE(unclaimed.front().find("fp2stale.cdx is not claimed by the table's header"), std::string::npos);
  const auto has = [](const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  };
  EXPECT_TRUE(has(unclaimed, "fp2stale.cdx tag NAME: record 2 is filed under another key than its own"));
  EXPECT_TRUE(has(unclaimed, "fp2stale.cdx tag QTY: record 7 has no entry"));

  ScratchFolder folder;
  const fs::path table = copyFixture("harbour/fp2stale.dbf", folder.path());
  overwrite(table, 28, "\x01");
  const std::vector<std::string> claimed = cdxProblems(table);
  EXPECT_EQ(claimed.size(), unclaimed.size() - 1);
  EXPECT_TRUE(has(claimed, "fp2stale.cdx tag NAME: record 2 is filed under another key than its own"));
}

// Which index the flag claims is told by what is beside the table: with
// neither file, or with both, check says so and writes are refused.
TEST(FoxPro2Layout, NeitherOrBothIndexFilesAreNamed) {
  ScratchFolder folder;
  const fs::path table = copyFixture("harbour/fp2.dbf", folder.path());
  fs::remove(folder / "fp2.cdx");
  EXPECT_EQ(mdxProblems(table), std::vector<std::string>{"its header claims a production index fp2.MDX (dBASE) or a "
                                                         "structural index fp2.cdx (FoxPro 2) that is not there"});
  expectTableError(
      [&] { openDbaseTable(table, {})->begin(); }, TableError::Kind::NotSupported,
      {"fp2.MDX (dBASE) or a structural index fp2.cdx (FoxPro 2), but there is no such file"});

  fs::copy_file(fixture("harbour/fp2.cdx"), folder / "fp2.cdx");
  std::ofstream(folder / "FP2.MDX") << "";
  EXPECT_EQ(mdxProblems(table).size(), 1u);
  EXPECT_NE(mdxProblems(table).front().find("both fp2.MDX (a dBASE production index) and fp2.cdx"), std::string::npos);
  EXPECT_TRUE(cdxProblems(table).empty());  // not walked: it may be another table's
  expectTableError([&] { openDbaseTable(table, {})->begin(); }, TableError::Kind::NotSupported,
                   {"table " + table.string() + " is not written", "both fp2.MDX"});
}

// Writes keep the .cdx: every tag rebuilt from the records, as check and
// XBase::Index read it. A stale unclaimed .cdx is rebuilt too, since
// Harbour opens a table's .cdx whatever the flag says.
TEST(FoxPro2Layout, WritesRebuildTheStructuralIndex) {
  for (const std::string name : {"fp2", "fp2stale", "cdxdbt"}) {
    SCOPED_TRACE(name);
    ScratchFolder folder;
    const fs::path table = copyFixture("harbour/" + name + ".dbf", folder.path());
    const std::string header = contents(table).substr(0, 32);
    {
      auto t = openDbaseTable(table, {});
      const int nameColumn = columnIndex(*t, "NAME");
      t->begin();
      std::vector<Value> row = readRows(*t)[1].values;
      row[static_cast<std::size_t>(nameColumn)] = text("Avocado");
      t->update(2, row, {});
      row[static_cast<std::size_t>(nameColumn)] = text("melon");
      t->insert(row);
      t->remove(1);
      t->commit();
    }
    EXPECT_TRUE(cdxProblems(table).empty()) << cdxProblems(table).front();
    EXPECT_EQ(contents(table)[28], header[28]) << "the flag is left as it was";
    const std::string perl = run("perl -MXBase::Index -e '$i = XBase::Index->new($ARGV[0], tag => \"NAME\", type => \"C\") or die "
                                 "XBase::Index->errstr; $i->prepare_select; while (my @k = $i->fetch) { print "
                                 "\"$k[0]=$k[1] \" }' '" + hostPath(folder / (name + ".cdx")) + "'");
    EXPECT_NE(perl.find("AVOCADO=2"), std::string::npos) << perl;
    EXPECT_NE(perl.find("MELON="), std::string::npos) << perl;
  }
}

// A memo column added to a FoxPro 2 table of version 0x03 makes it 0xF5,
// the version with a memo file (Harbour refuses to open a 0x03 table with
// memo fields); the .cdx stays current and the memos read.
// Version 0x83 keeps its .dbt.
TEST(FoxPro2Layout, AMemoColumnAddedMakesTheVersionOfATableWithMemos) {
  ScratchFolder folder;
  const fs::path table = copyFixture("harbour/fp2.dbf", folder.path());
  alterDbaseTable(table, {.added = {column("NOTES", storage::ColumnKind::Memo)}}, {});
  EXPECT_EQ(static_cast<unsigned char>(contents(table)[0]), 0xF5);
  const fs::path withDbt = copyFixture("harbour/cdxdbt.dbf", folder.path());
  alterDbaseTable(withDbt, {.added = {column("MORE", storage::ColumnKind::Memo)}}, {});
  EXPECT_EQ(static_cast<unsigned char>(contents(withDbt)[0]), 0x83);
  EXPECT_FALSE(fs::exists(folder / "cdxdbt.fpt"));
  EXPECT_EQ(rowsByName(withDbt)[0].at("NOTES"), text("first memo"));
  EXPECT_TRUE(cdxProblems(withDbt).empty()) << cdxProblems(withDbt).front();
  {
    auto t = openDbaseTable(table, {});
    std::vector<Value> row = readRows(*t)[0].values;
    row[static_cast<std::size_t>(columnIndex(*t, "NOTES"))] = text("a memo");
    t->begin();
    t->update(1, row, {});
    t->commit();
  }
  EXPECT_EQ(rowsByName(table)[0].at("NOTES"), text("a memo"));
  EXPECT_TRUE(cdxProblems(table).empty()) << cdxProblems(table).front();
}

// Harbour's autoincrement (+, its counter at byte 19 of the descriptor and
// its step at 23, as Visual FoxPro keeps them) in a FoxPro 2 table, with a
// tag on it that Harbour keys as a number: a new row takes the next value,
// the counter moves on, and the tag holds it (Harbour's own next row then
// takes the value after ours, and its seeks find every row).
TEST(FoxPro2Layout, HarbourAutoincrementsAreGivenTheirNextValueAndIndexed) {
  ScratchFolder folder;
  const fs::path table = copyFixture("harbour/counted.dbf", folder.path());
  EXPECT_TRUE(cdxProblems(table).empty()) << cdxProblems(table).front();
  {
    auto t = openDbaseTable(table, {});
    EXPECT_TRUE(t->columns()[0].readOnly);
    t->begin();
    t->insert({Value::null(), text("ours")});
    t->commit();
  }
  const auto rows = rowsByName(table);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].at("ID"), integer(3));
  EXPECT_EQ(static_cast<unsigned char>(contents(table)[32 + 19]), 4) << "the counter moves on";
  EXPECT_TRUE(cdxProblems(table).empty()) << cdxProblems(table).front();
  const std::string perl = run("perl -MXBase::Index -e '$i = XBase::Index->new($ARGV[0], tag => \"ID\", type => \"N\") or "
                               "die XBase::Index->errstr; $i->prepare_select; while (my @k = $i->fetch) { print "
                               "\"$k[0]=$k[1] \" }' '" + hostPath(folder / "counted.cdx") + "'");
  EXPECT_EQ(perl, "1=1 2=2 3=3 ");
}

}  // namespace
}  // namespace dbase::testing
