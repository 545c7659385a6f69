// ALTER TABLE on dBASE tables: the rewrite keeps every value's bytes, the
// memo file and the production index, and refuses what it cannot keep.
#include "formats/dbase/dbase_test_support.h"
#include "formats/dbase/mdx_file.h"

#include <functional>
#include <map>

namespace dbase::testing {
namespace {

using storage::ColumnKind;
using storage::TableError;

TEST(DbaseAlter, DbaseIvTableWithMemosKeepsItsValuesAndTakesNewColumns) {
  ScratchFolder folder;
  const fs::path file = copyFixture("dBase/dBaseIV.dbf", folder.path());
  const auto before = rowsByName(file);
  ASSERT_FALSE(before.empty());
  const std::string dropped = openDbaseTable(file, {})->columns()[1].name;
  const std::string memoBefore = contents(fs::path(file).replace_extension(".dbt"));

  alterDbaseTable(file, {.added = {column("NOTE", ColumnKind::Text, 12), column("QTY", ColumnKind::Number, 8, 2)},
                         .dropped = {dropped}},
                  {});
  const auto after = rowsByName(file);
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t r = 0; r < before.size(); ++r) {
    SCOPED_TRACE(r);
    for (const auto& [name, value] : before[r]) {
      if (name == dropped) EXPECT_EQ(after[r].count(name), 0u);
      else EXPECT_EQ(after[r].at(name), value) << name;
    }
    EXPECT_TRUE(after[r].at("NOTE").isNull());
    EXPECT_TRUE(after[r].at("QTY").isNull());
  }
  EXPECT_EQ(contents(file)[0], '\x8B');
  EXPECT_EQ(contents(fs::path(file).replace_extension(".dbt")), memoBefore);
  EXPECT_FALSE(fs::exists(fs::path(file.string() + ".new~")));
  // GDAL reads the new layout, and the table takes new rows in it.
  EXPECT_NE(ogrinfo(file).find("NOTE (String) = (null)"), std::string::npos) << ogrinfo(file);
  auto table = openDbaseTable(file, {});
  table->begin();
  std::vector<Value> row(table->columns().size());
  row[static_cast<std::size_t>(columnIndex(*table, "NOTE"))] = text("nuevo");
  row[static_cast<std::size_t>(columnIndex(*table, "QTY"))] = real(2.5);
  table->insert(row);
  table->commit();
  EXPECT_EQ(rowsByName(file).back().at("QTY"), real(2.5));
}

TEST(DbaseAlter, AMemoColumnAddedToATableWithoutOneBringsAMemoFile) {
  ScratchFolder folder;
  const fs::path file = handMadeTable(folder / "t.dbf", 0x03, 0x57, {{"NAME", 'C', 5}}, {"uno  ", "dos  "});
  alterDbaseTable(file, {.added = {column("NOTES", ColumnKind::Memo), column("OK", ColumnKind::Logical)}}, {});
  EXPECT_EQ(contents(file)[0], '\x83');
  EXPECT_TRUE(fs::exists(folder / "t.dbt"));
  auto table = openDbaseTable(file, {});
  table->begin();
  table->update(1, {text("uno"), text("una nota"), integer(1)});
  table->commit();
  const std::string dump = python("import dbf\nt = dbf.Table('" + hostPath(file) + "')\nt.open()\n"
                                  "for r in t: print('|'.join(str(v).strip() for v in r))\n");
  EXPECT_EQ(dump, "uno|una nota|True\ndos||None\n");
}

TEST(DbaseAlter, TheProductionIndexStaysValidAndGuardsItsColumns) {
  ScratchFolder folder;
  const fs::path file = handMadeTable(folder / "people.dbf", 0x03, 0x57, {{"NAME", 'C', 6}, {"CITY", 'C', 6}},
                                      {"Maria Lima  ", "Bruno Quito ", "Ana   Lima  "});
  createDbaseIndex(file, {.name = "name", .columns = {"NAME"}}, {});
  createDbaseIndex(file, {.name = "cityname", .columns = {"CITY", "NAME"}}, {});
  const std::string mdxBefore = contents(folder / "people.mdx");

  const std::string before = contents(file);
  expectTableError([&] { alterDbaseTable(file, {.dropped = {"city"}}, {}); }, TableError::Kind::NotSupported,
                   {"index tag CITYNAME", "CITY+NAME", "people.mdx"});
  EXPECT_EQ(contents(file), before);

  alterDbaseTable(file, {.added = {column("AGE", ColumnKind::Integer, 3)}}, {});
  EXPECT_EQ(contents(folder / "people.mdx"), mdxBefore);
  const ProductionIndexCheck check = checkProductionIndex(file);
  EXPECT_EQ(check.checkedFile, "people.mdx");
  EXPECT_EQ(check.problems, std::vector<std::string>{});
  EXPECT_EQ(contents(file)[28], '\x01');
  EXPECT_EQ(contents(file)[32 + 31], '\x01');  // NAME's tag byte kept
  // Writes after the change keep the index current.
  auto table = openDbaseTable(file, {});
  table->begin();
  table->insert({text("Zoe"), text("Quito"), integer(30)});
  table->commit();
  EXPECT_EQ(checkProductionIndex(file).problems, std::vector<std::string>{});
}

TEST(DbaseAlter, Level7TableKeepsItsValuesMemosAndAutoincrementCounter) {
  ScratchFolder folder;
  const fs::path file = copyFixture("dBase/dBaseVII.dbf", folder.path());
  const auto before = rowsByName(file);
  const std::string memoBefore = contents(folder / "dBaseVII.dbt");
  alterDbaseTable(file, {.added = {column("NOTE", ColumnKind::Text, 12)}, .dropped = {"LARGE_INT"}}, {});
  const auto after = rowsByName(file);
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t r = 0; r < before.size(); ++r) {
    SCOPED_TRACE(r);
    for (const auto& [name, value] : before[r])
      if (name != "LARGE_INT") EXPECT_EQ(after[r].at(name), value) << name;
    EXPECT_EQ(after[r].count("LARGE_INT"), 0u);
    EXPECT_TRUE(after[r].at("NOTE").isNull());
  }
  const std::string bytes = contents(file);
  EXPECT_EQ(bytes[0], '\x8C');
  EXPECT_EQ(bytes.substr(32, 8), "DB866RU0");
  EXPECT_EQ(contents(folder / "dBaseVII.dbt"), memoBefore);
  auto table = openDbaseTable(file, {});
  std::vector<Value> row(table->columns().size());
  row[static_cast<std::size_t>(columnIndex(*table, "NOTE"))] = text("nuevo");
  table->begin();
  table->insert(row);
  table->commit();
  EXPECT_EQ(rowsByName(file).back().at("AUTO_INC"), integer(3));
  EXPECT_EQ(rowsByName(file).back().at("NOTE"), text("nuevo"));
}

// A level 7 header with a field-properties block after its terminator.
fs::path level7WithProperties(const fs::path& file) {
  const std::string properties = std::string("\x00\x00\x10\x00\x00\x00\x10\x00\x00\x00\x10\x00\x10\x00\x10\x00", 16);
  std::string h(68, '\0');
  h[0] = '\x04';
  h[4] = 1;
  const std::size_t headerLength = 68 + 48 + 1 + properties.size();
  h[8] = static_cast<char>(headerLength), h[9] = static_cast<char>(headerLength >> 8);
  h[10] = 4;
  h.replace(32, 8, "DBWINUS0");
  std::string d(48, '\0');
  d.replace(0, 4, "Name");
  d[32] = 'C', d[33] = 3;
  std::ofstream(file, std::ios::binary) << h << d << '\r' << properties << " abc" << '\x1A';
  return file;
}

TEST(DbaseAlter, Level7FieldPropertiesAreKeptAndGuardTheFieldNumbers) {
  ScratchFolder folder;
  const fs::path file = level7WithProperties(folder / "props.dbf");
  const std::string before = contents(file);
  expectTableError([&] { alterDbaseTable(file, {.dropped = {"Name"}}, {}); }, TableError::Kind::NotSupported,
                   {"field properties", "props.dbf"});
  EXPECT_EQ(contents(file), before);
  alterDbaseTable(file, {.added = {column("N", ColumnKind::Integer, 4)}}, {});
  const std::string after = contents(file);
  EXPECT_EQ(after.substr(68 + 96, 1), "\r");
  EXPECT_EQ(after.substr(68 + 96 + 1, 16), before.substr(68 + 48 + 1, 16));
  const auto rows = rowsByName(file);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("Name"), text("abc"));
  EXPECT_TRUE(rows[0].at("N").isNull());
}

TEST(DbaseAlter, WhatCannotBeDoneIsRefusedBeforeAnythingChanges) {
  struct Case {
    const char* what;
    std::string fixtureFile;
    storage::TableAlteration change;
    TableError::Kind kind;
    std::vector<std::string> message;
    std::function<void(const fs::path&)> prepare = nullptr;
  };
  const std::vector<Case> cases = {
      {"level 7 claiming an index that is not there", "dBase/dBaseVII.dbf", {.added = {column("X", ColumnKind::Text, 2)}},
       TableError::Kind::NotSupported, {"dBaseVII.MDX", "no such file"}, [](const fs::path& f) { overwrite(f, 28, "\x01"); }},
      {"memo on level 7 without a memo file", "dBase/dBaseVII_int.dbf", {.added = {column("M", ColumnKind::Memo)}},
       TableError::Kind::NotSupported, {"memo file", "dBaseVII_int.dbf"}},
      {"no such column", "dBase/dBaseIII_nomemo.dbf", {.dropped = {"nope"}}, TableError::Kind::Value, {"no column nope"}},
      {"a name twice", "dBase/dBaseIII_nomemo.dbf", {.added = {column("X", ColumnKind::Text, 2), column("x", ColumnKind::Text, 2)}},
       TableError::Kind::Value, {"already has a column x"}},
      {"a kind dBASE III lacks", "dBase/dBaseIII_nomemo.dbf", {.added = {column("T", ColumnKind::Timestamp)}},
       TableError::Kind::Value, {"column T"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchFolder folder;
    const fs::path file = copyFixture(c.fixtureFile, folder.path());
    if (c.prepare) c.prepare(file);
    const std::string before = contents(file);
    expectTableError([&] { alterDbaseTable(file, c.change, {}); }, c.kind, c.message);
    EXPECT_EQ(contents(file), before);
    EXPECT_FALSE(fs::exists(fs::path(file.string() + ".new~")));
  }
}

}  // namespace
}  // namespace dbase::testing
