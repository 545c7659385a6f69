// ALTER TABLE, CREATE INDEX and DROP INDEX on FoxPro 2 and Visual FoxPro
// tables: values keep their bytes and NULLs, _NullFlags follows the new
// fields, and the structural .cdx stays current, as GDAL and XBase::Index
// read it.
#include <sys/resource.h>

#include <csignal>
#include <functional>
#include <map>
#include <sstream>
#include <tuple>

#include "formats/dbase/cdx_test_support.h"
#include "formats/dbase/dbase_test_support.h"
#include "sysutils/testing/file_size_limit.h"
#include "storage/byte_coding.h"

namespace dbase::testing {

using namespace storage::bytes;
namespace {

using storage::ColumnKind;
using storage::TableError;

// Field name -> (type, length, flags) of the header as written.
std::map<std::string, std::tuple<char, int, int>> descriptors(const fs::path& file) {
  const std::string b = contents(file);
  std::map<std::string, std::tuple<char, int, int>> out;
  for (std::size_t at = 32; b[at] != '\r'; at += 32)
    out[std::string(b.c_str() + at)] = {b[at + 11], static_cast<std::uint8_t>(b[at + 16]), static_cast<std::uint8_t>(b[at + 18])};
  return out;
}

void update(const fs::path& file, storage::RowId id, const std::map<std::string, Value>& values) {
  auto table = openDbaseTable(file, {});
  std::vector<Value> row;
  for (const Row& r : readRows(*table))
    if (r.id == id) row = r.values;
  for (const auto& [name, value] : values) row[static_cast<std::size_t>(columnIndex(*table, name))] = value;
  table->begin();
  table->update(id, row);
  table->commit();
}

// XBase::Index's reading of a tag: "key|recno" lines.
std::string readTagWithPerl(const fs::path& cdx, const std::string& tag) {
  return run("perl -MXBase::Index -e '$i = XBase::Index->new($ARGV[0], tag => $ARGV[1], type => \"C\") or die "
             "XBase::Index->errstr; $i->prepare_select; while (my @k = $i->fetch) { print \"$k[0]|$k[1]\\n\" }' '" +
             hostPath(cdx) + "' " + tag);
}

using sysutils::testing::FileSizeLimit;

std::map<fs::path, std::string> folderBytes(const fs::path& folder) {
  std::map<fs::path, std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out[entry.path().filename()] = contents(entry.path());
  return out;
}

TEST(FoxProAlter, VisualFoxProKeepsValuesNullsCountersAndItsBackLink) {
  ScratchFolder folder;
  const fs::path file = copyFixture("foxpro/vfp.dbf", folder.path());
  // NULLs before and after the dropped nullable BLOB, whose bit goes away.
  update(file, 1, {{"DOUBLE", Value::null()}, {"VARCHAR", Value::null()}});
  update(file, 3, {{"VARBINARY", Value::null()}});
  const auto before = rowsByName(file);
  const std::string bytesBefore = contents(file), memoBefore = contents(folder / "vfp.fpt");

  alterDbaseTable(file,
                  {.added = {column("NOTE", ColumnKind::Text, 5), column("N2", ColumnKind::Integer, 11, 0, "I"),
                             column("TS", ColumnKind::Timestamp, 8, 0, "T"), column("M2", ColumnKind::Number, 19, 4, "Y"),
                             column("MM", ColumnKind::Memo)},
                   .dropped = {"blob", "INTEGER"}},
                  {});
  const auto after = rowsByName(file);
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t r = 0; r < before.size(); ++r) {
    SCOPED_TRACE(r);
    for (const auto& [name, value] : before[r])
      if (name != "BLOB" && name != "INTEGER") {
        EXPECT_EQ(after[r].at(name), value) << name;
      }
    EXPECT_EQ(after[r].count("BLOB"), 0u);
    EXPECT_TRUE(after[r].at("NOTE").isNull());
    EXPECT_TRUE(after[r].at("MM").isNull());
    EXPECT_EQ(after[r].at("N2"), integer(0));  // not nullable: the blank of a binary integer
  }
  EXPECT_TRUE(after[0].at("VARCHAR").isNull());
  EXPECT_TRUE(after[0].at("DOUBLE").isNull());
  EXPECT_TRUE(after[2].at("VARBINARY").isNull());

  const auto fields = descriptors(file);
  EXPECT_EQ(fields.at("N2"), std::make_tuple('I', 4, 0));
  EXPECT_EQ(fields.at("TS"), std::make_tuple('T', 8, 0));
  EXPECT_EQ(fields.at("M2"), std::make_tuple('Y', 8, 0));
  EXPECT_EQ(fields.at("MM"), std::make_tuple('M', 4, 0));
  EXPECT_EQ(fields.at("_NullFlags"), std::make_tuple('0', 2, 5));  // 11 bits: V fields take two
  const std::string bytes = contents(file);
  EXPECT_EQ(bytes.substr(0, 1), bytesBefore.substr(0, 1));
  EXPECT_EQ(bytes[28], bytesBefore[28]);
  const std::size_t link = le16(reinterpret_cast<const std::uint8_t*>(bytes.data()) + 8) - 263;
  const std::size_t linkBefore = le16(reinterpret_cast<const std::uint8_t*>(bytesBefore.data()) + 8) - 263;
  EXPECT_EQ(bytes.substr(link - 1, 264), bytesBefore.substr(linkBefore - 1, 264));
  EXPECT_EQ(contents(folder / "vfp.fpt"), memoBefore);
  EXPECT_FALSE(fs::exists(fs::path(file.string() + ".new~")));

  // The autoincrement counter goes on; new fields take values.
  auto table = openDbaseTable(file, {});
  std::vector<Value> row(table->columns().size());
  row[static_cast<std::size_t>(columnIndex(*table, "NAME"))] = text("Nebula");
  row[static_cast<std::size_t>(columnIndex(*table, "TS"))] = text("2024-01-02 03:04:05");
  row[static_cast<std::size_t>(columnIndex(*table, "M2"))] = real(2.5);
  row[static_cast<std::size_t>(columnIndex(*table, "MM"))] = text("una nota");
  table->begin();
  table->insert(row);
  table->commit();
  const auto last = rowsByName(file).back();
  EXPECT_EQ(last.at("AI"), integer(4));
  EXPECT_EQ(last.at("MM"), text("una nota"));
  EXPECT_EQ(last.at("M2"), real(2.5));
  const std::string gdal = ogrinfo(file);
  EXPECT_NE(gdal.find("NOTE (String) = (null)"), std::string::npos) << gdal;
  EXPECT_NE(gdal.find("NAME (String) = Nebula"), std::string::npos) << gdal;
}

// Visual FoxPro without memo fields: NAME C(5), AGE I that may be NULL, and
// _NullFlags; Ana is 30, Luis NULL.
fs::path smallVisualFoxProTable(const fs::path& file) {
  return handMadeTable(file, 0x30, 0x03, {{"NAME", 'C', 5}, {"AGE", 'I', 4, 0x02}, {"_NullFlags", '0', 1, 0x05}},
                       {std::string("Ana  \x1E\0\0\0\0", 10), std::string("Luis \0\0\0\0\x01", 10)});
}

TEST(FoxProAlter, NullFlagsAndTheMemoFileComeAndGoWithTheirFields) {
  ScratchFolder folder;
  const fs::path file = smallVisualFoxProTable(folder / "t.dbf");
  alterDbaseTable(file, {.added = {column("NOTES", ColumnKind::Memo)}, .dropped = {"AGE"}}, {});
  EXPECT_EQ(descriptors(file).size(), 2u);  // NAME and NOTES: no bit left, no _NullFlags
  const std::string bytes = contents(file);
  EXPECT_EQ(le16(reinterpret_cast<const std::uint8_t*>(bytes.data()) + 10), 1 + 5 + 4);
  EXPECT_EQ(bytes[28] & 0x02, 0x02);  // has a memo file
  const std::string fpt = contents(folder / "t.fpt");
  ASSERT_EQ(fpt.size(), 512u);
  EXPECT_EQ(fpt.substr(0, 8), std::string("\0\0\0\x08\0\0\0\x40", 8));
  update(file, 2, {{"NOTES", text("nota de Luis")}});
  EXPECT_EQ(rowsByName(file)[1].at("NOTES"), text("nota de Luis"));
  // GDAL shows Visual FoxPro's binary memo numbers as bytes; python3-dbf reads them.
  EXPECT_EQ(readWithPythonDbf(file), "Ana|\nLuis|nota de Luis\n");

  // And back: a table whose only nullable field goes first gets its bit at 0.
  const fs::path other = smallVisualFoxProTable(folder / "u.dbf");
  alterDbaseTable(other, {.added = {column("CITY", ColumnKind::Text, 6)}, .dropped = {"NAME"}}, {});
  const auto rows = rowsByName(other);
  EXPECT_EQ(rows[0].at("AGE"), integer(30));
  EXPECT_TRUE(rows[1].at("AGE").isNull());
  EXPECT_EQ(descriptors(other).at("_NullFlags"), std::make_tuple('0', 1, 5));
}

TEST(FoxProAlter, FoxPro2KeepsItsValuesAndMemoNumbers) {
  ScratchFolder folder;
  const fs::path file = copyFixture("foxpro/Foxpro2.dbf", folder.path());
  const auto before = rowsByName(file);
  const std::string memo = contents(folder / "Foxpro2.fpt");
  // Integer and money are N fields here, as in dBASE.
  alterDbaseTable(file, {.added = {column("X", ColumnKind::Integer, 11, 0, "I"), column("MM", ColumnKind::Memo)},
                         .dropped = {"BIRTHDAY"}},
                  {});
  EXPECT_EQ(descriptors(file).at("X"), std::make_tuple('N', 11, 0));
  EXPECT_EQ(descriptors(file).at("MM"), std::make_tuple('M', 10, 0));
  const auto after = rowsByName(file);
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t r = 0; r < before.size(); ++r)
    for (const auto& [name, value] : before[r])
      if (name != "BIRTHDAY") {
        EXPECT_EQ(after[r].at(name), value) << name << " row " << r;
      }
  EXPECT_EQ(contents(file)[0], '\xF5');
  EXPECT_EQ(contents(folder / "Foxpro2.fpt"), memo);
  EXPECT_NE(ogrinfo(file).find("X (Integer64) = (null)"), std::string::npos) << ogrinfo(file);
}

TEST(FoxProAlter, TheStructuralIndexIsRebuiltAndGuardsItsColumns) {
  ScratchFolder folder;
  const fs::path file = indexedTable(folder.path());
  const fs::path cdx = folder / "issue115.cdx";
  update(file, 1, {{"COD", text("0009")}});  // the fixture's tags hold one key: a write fills them
  const CdxWalker before(cdx.string());
  ASSERT_EQ(before.tags.at("COD").keys.size(), 9u);
  const auto bytes = folderBytes(folder.path());
  expectTableError([&] { alterDbaseTable(file, {.dropped = {"TEL", "DENUMIRE"}}, {}); }, TableError::Kind::NotSupported,
                   {"index tag DENUMIRE", "UPPER(denumire)", "issue115.cdx"});
  EXPECT_EQ(folderBytes(folder.path()), bytes);

  alterDbaseTable(file, {.added = {column("ZONA", ColumnKind::Text, 3)}, .dropped = {"TEL"}}, {});
  CdxWalker after(cdx.string());
  EXPECT_EQ(after.tags["COD"].keys, before.tags.at("COD").keys);
  EXPECT_EQ(after.tags["DENUMIRE"].keys, before.tags.at("DENUMIRE").keys);
  EXPECT_EQ(contents(file)[28], '\x01');
  EXPECT_FALSE(fs::exists(cdx.string() + ".new~"));
  // Later writes key the new layout.
  auto table = openDbaseTable(file, {});
  std::vector<Value> row(table->columns().size());
  row[0] = text("0042");
  row[1] = text("zeta");
  table->begin();
  table->insert(row);
  table->commit();
  EXPECT_NE(readTagWithPerl(cdx, "DENUMIRE").find("ZETA|10\n"), std::string::npos);
}

// A tag whose FOR clause alone names the column guards it too.
TEST(FoxProAlter, AColumnOfAForClauseIsNotDropped) {
  ScratchFolder folder;
  const fs::path file = copyFixture("foxpro/vfp.dbf", folder.path());
  createDbaseIndex(file, {.name = "men", .columns = {"NAME"}}, {});
  // The only tag's header follows the directory's at 1024: options, FOR
  // clause length, and the clause after the key expression "NAME".
  const fs::path cdx = folder / "vfp.cdx";
  overwrite(cdx, 1024 + 14, "\x68");
  overwrite(cdx, 1024 + 506, std::string("\x07\x00", 2));
  overwrite(cdx, 1024 + 512 + 5, std::string("IS_MAN\0", 7));
  const auto bytes = folderBytes(folder.path());
  expectTableError([&] { alterDbaseTable(file, {.dropped = {"IS_MAN"}}, {}); }, TableError::Kind::NotSupported,
                   {"index tag MEN", "FOR IS_MAN", "vfp.cdx"});
  EXPECT_EQ(folderBytes(folder.path()), bytes);
  alterDbaseTable(file, {.dropped = {"BIRTHDAY"}}, {});
  EXPECT_EQ(readTagWithPerl(cdx, "MEN"), "Star-Lord|3\n");  // the only man
}

TEST(FoxProAlter, WhatCannotBeDoneIsRefusedBeforeAnythingChanges) {
  struct Case {
    const char* what;
    std::string fixtureFile;
    storage::TableAlteration change;
    TableError::Kind kind;
    std::vector<std::string> message;
  };
  std::vector<storage::Column> manyColumns;
  for (int i = 0; i < 250; ++i) manyColumns.push_back(column("C" + std::to_string(i), ColumnKind::Text, 10));
  const std::vector<Case> cases = {
      {"a timestamp in FoxPro 2", "foxpro/Foxpro2.dbf", {.added = {column("T", ColumnKind::Timestamp, 8, 0, "T")}},
       TableError::Kind::Value, {"column T"}},
      {"the hidden _NullFlags", "foxpro/vfp.dbf", {.dropped = {"_NullFlags"}}, TableError::Kind::Value, {"no column _NullFlags"}},
      {"a name the table has", "foxpro/vfp.dbf", {.added = {column("name", ColumnKind::Text, 2)}}, TableError::Kind::Value,
       {"already has a column name"}},
      {"too many fields", "foxpro/vfp.dbf", {.added = manyColumns}, TableError::Kind::NotSupported, {"at most 255"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchFolder folder;
    const fs::path file = copyFixture(c.fixtureFile, folder.path());
    const auto bytes = folderBytes(folder.path());
    expectTableError([&] { alterDbaseTable(file, c.change, {}); }, c.kind, c.message);
    EXPECT_EQ(folderBytes(folder.path()), bytes);
  }
}

// The container lists the table's fields too and is not rewritten: while
// it is there, the table's columns stay as they are.
TEST(FoxProAlter, ATableOfAContainerThatIsThereIsNotAltered) {
  ScratchFolder folder;
  for (const char* file : {"FOXPRO-DB-TEST.DBC", "types.dbf"}) copyFixture(std::string("foxprodb/") + file, folder.path());
  const auto bytes = folderBytes(folder.path());
  expectTableError([&] { alterDbaseTable(folder / "types.dbf", {.added = {column("X", ColumnKind::Text, 2)}}, {}); },
                   TableError::Kind::NotSupported, {"database container", "FOXPRO-DB-TEST.DBC"});
  EXPECT_EQ(folderBytes(folder.path()), bytes);
}

// A write that fails late (the file system refuses the new file's bytes)
// leaves every file as it was, and nothing beside them.
TEST(FoxProAlter, AFailedRewriteChangesNoFile) {
  ScratchFolder folder;
  const fs::path file = indexedTable(folder.path());
  const auto bytes = folderBytes(folder.path());
  {
    FileSizeLimit limit(fs::file_size(file) + 64);
    expectTableError([&] { alterDbaseTable(file, {.added = {column("WIDE", ColumnKind::Text, 200)}}, {}); },
                     TableError::Kind::IO, {"unchanged"});
  }
  EXPECT_EQ(folderBytes(folder.path()), bytes);
  {
    FileSizeLimit limit(1024);
    expectTableError([&] { createDbaseIndex(file, {.name = "tel", .columns = {"COD", "DENUMIRE"}}, {}); },
                     TableError::Kind::IO, {"issue115.cdx"});
  }
  EXPECT_EQ(folderBytes(folder.path()), bytes);
}

TEST(FoxProIndex, TagsAreAddedAndDroppedWithTheFileAndTheHeaderFlag) {
  ScratchFolder folder;
  const fs::path file = copyFixture("foxpro/vfp.dbf", folder.path());
  const fs::path cdx = folder / "vfp.cdx";
  const char flags = contents(file)[28];
  createDbaseIndex(file, {.name = "byname", .columns = {"name"}}, {});
  EXPECT_EQ(contents(file)[28], flags | 0x01);
  createDbaseIndex(file, {.name = "mixed", .columns = {"NAME", "BIRTHDAY", "AI"}, .unique = true}, {});
  createDbaseIndex(file, {.name = "ai", .columns = {"AI"}}, {});
  update(file, 2, {{"NAME", text("Aaron")}});

  CdxWalker walker(cdx.string(), {"AI"});
  ASSERT_EQ(walker.tags.size(), 3u);
  EXPECT_EQ(walker.tags["BYNAME"].expression, "NAME");
  EXPECT_EQ(walker.tags["MIXED"].expression, "NAME+DTOS(BIRTHDAY)+STR(AI,11)");
  EXPECT_EQ(walker.tags["AI"].keys.size(), 3u);
  EXPECT_EQ(readTagWithPerl(cdx, "BYNAME"), "Aaron|2\nGroot|1\nStar-Lord|3\n");
  EXPECT_EQ(readTagWithPerl(cdx, "MIXED"),
            "Aaron               19760601          2|2\n"
            "Groot               19601101          1|1\n"
            "Star-Lord           19760101          3|3\n");

  dropDbaseIndex(file, "BYNAME", {});
  dropDbaseIndex(file, "mixed", {});
  EXPECT_EQ(CdxWalker(cdx.string(), {"AI"}).tags.size(), 1u);
  EXPECT_EQ(contents(file)[28], flags | 0x01);
  dropDbaseIndex(file, "ai", {});
  EXPECT_FALSE(fs::exists(cdx));
  EXPECT_EQ(contents(file)[28], flags);
}

// Keys over a field that may be NULL, laid out as Visual FoxPro lays them
// out: one byte more, 0x80 before a value, all NULs for a NULL (so NULLs
// come first, by record number), and option 0x02 in the tag header.
TEST(FoxProIndex, KeysOnFieldsThatMayBeNullCarryTheNullMarker) {
  ScratchFolder folder;
  // CODE C(3); NAME C(5), AGE I and BORN D that may be NULL (bits 0-2).
  const fs::path file = handMadeTable(
      folder / "t.dbf", 0x30, 0x03,
      {{"CODE", 'C', 3}, {"NAME", 'C', 5, 0x02}, {"AGE", 'I', 4, 0x02}, {"BORN", 'D', 8, 0x02}, {"_NullFlags", '0', 1, 0x05}},
      {std::string("abcAna  \x1E\0\0\0" "20000101\0", 21), std::string("abd     \0\0\0\0        \x07", 21),
       std::string("abeBea  \xFF\xFF\xFF\xFF" "19991231\0", 21)});
  const fs::path cdx = folder / "t.cdx";
  for (const char* name : {"NAME", "AGE", "BORN"}) createDbaseIndex(file, {.name = name, .columns = {name}}, {});
  createDbaseIndex(file, {.name = "mixed", .columns = {"CODE", "AGE"}}, {});
  {
    const storage::JournaledFile index(cdx.string(), false);
    const std::string bytes = contents(cdx);
    const CdxReader reader(index);
    for (const CdxTag& tag : reader.tags()) EXPECT_EQ(bytes[tag.header + 14], '\x62') << tag.name;
  }
  using Keys = std::vector<std::pair<std::string, std::uint32_t>>;
  const std::string null6(6, '\0'), null5(5, '\0');
  CdxWalker walker(cdx.string(), {"AGE", "BORN"});
  EXPECT_EQ(walker.tags["NAME"].keys, (Keys{{null6, 2}, {"\x80" "Ana  ", 1}, {"\x80" "Bea  ", 3}}));
  EXPECT_EQ(walker.tags["AGE"].keys,
            (Keys{{null5, 2}, {std::string("\x80\x7F\xFF\xFF\xFF", 5), 3}, {std::string("\x80\x80\0\0\x1E", 5), 1}}));
  EXPECT_EQ(walker.tags["MIXED"].expression, "CODE+STR(AGE,11)");
  EXPECT_EQ(walker.tags["MIXED"].keys,
            (Keys{{std::string(15, '\0'), 2}, {"\x80" "abc         30", 1}, {"\x80" "abe         -1", 3}}));
  const Keys born = walker.tags["BORN"].keys;
  ASSERT_EQ(born.size(), 3u);
  EXPECT_EQ(born[0], (std::pair<std::string, std::uint32_t>{std::string(9, '\0'), 2}));
  EXPECT_EQ(born[1].second, 3u);
  EXPECT_EQ(born[2].first.substr(0, 2), "\x80\xC1");  // 0x80, then the Julian day as a positive double

  // Writes keep the tags: a value turned NULL goes first, after the NULLs of
  // lower records; a deleted record keeps its key until a PACK.
  update(file, 1, {{"NAME", Value()}});
  update(file, 2, {{"NAME", text("Cid")}});
  {
    auto table = openDbaseTable(file, {});
    table->begin();
    table->insert({text("abf"), Value(), integer(0), Value()});
    table->remove(3);
    table->commit();
  }
  walker = CdxWalker(cdx.string(), {"AGE", "BORN"});
  EXPECT_EQ(walker.tags["NAME"].keys,
            (Keys{{null6, 1}, {null6, 4}, {"\x80" "Bea  ", 3}, {"\x80" "Cid  ", 2}}));
  EXPECT_EQ(walker.tags["BORN"].keys.front(), (std::pair<std::string, std::uint32_t>{std::string(9, '\0'), 2}));
  EXPECT_EQ(walker.tags["BORN"].keys[1], (std::pair<std::string, std::uint32_t>{std::string(9, '\0'), 4}));
  const CompoundIndexCheck check = checkCompoundIndex(file, kDefaultCodePage);
  EXPECT_EQ(check.problems, std::vector<std::string>{});
  EXPECT_EQ(check.notVerified, std::vector<std::string>{});

  // Readers that know nothing of the marker still walk the tags and the
  // table. XBase::Index drops trailing NULs, and takes a key's shared bytes
  // from those the key before it stores (the count Visual FoxPro writes).
  std::string perl;
  std::istringstream lines(readTagWithPerl(cdx, "AGE"));
  for (std::string line; std::getline(lines, line);) {
    const std::size_t bar = line.rfind('|');
    for (std::size_t i = 0; i < bar; ++i) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(static_cast<std::uint8_t>(line[i])));
      perl += hex;
    }
    perl += line.substr(bar) + " ";
  }
  EXPECT_EQ(perl, "|2 807fffffff|3 8080|4 808000001e|1 ");
  // Each entry of AGE's one leaf as record:shared:trailing bytes. After
  // 80 80 00 00 00 (3 trailing NULs) the next key shares the 2 bytes stored.
  {
    const storage::JournaledFile index(cdx.string(), false);
    const CdxReader reader(index);
    const std::string bytes = contents(cdx);
    const auto* leaf = reinterpret_cast<const std::uint8_t*>(bytes.data()) + reader.tag("AGE")->root;
    ASSERT_EQ(le16(leaf) & 2, 2);
    std::string entries;
    for (int i = 0; i < le16(leaf + 2); ++i) {
      std::uint64_t packed = 0;
      for (int b = 0; b < leaf[23]; ++b) packed |= static_cast<std::uint64_t>(leaf[24 + i * leaf[23] + b]) << (8 * b);
      entries += std::to_string(packed & le32(leaf + 14)) + ":" + std::to_string((packed >> leaf[20]) & leaf[18]) + ":" +
                 std::to_string((packed >> (leaf[20] + leaf[21])) & leaf[19]) + " ";
    }
    EXPECT_EQ(entries, "2:0:5 3:0:0 4:1:3 1:2:0 ");
  }
  const std::string gdal = ogrinfo(file);
  EXPECT_NE(gdal.find("NAME (String) = (null)"), std::string::npos) << gdal;
  EXPECT_NE(gdal.find("NAME (String) = Cid"), std::string::npos) << gdal;
}

TEST(FoxProIndex, WhatCannotBeIndexedIsRefusedBeforeAnythingChanges) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> call;
    TableError::Kind kind;
    std::vector<std::string> message;
  };
  const std::vector<Case> cases = {
      {"a tag of that name", [](const fs::path& f) { createDbaseIndex(f, {.name = "Cod", .columns = {"COD"}}, {}); },
       TableError::Kind::Value, {"already has an index COD"}},
      {"two fields that may be NULL",
       [](const fs::path& f) { createDbaseIndex(f, {.name = "tel", .columns = {"CONT_VAN", "TEL"}}, {}); },
       TableError::Kind::NotSupported, {"tag TEL", "CONT_VAN, TEL", "NULL"}},
      {"a descending tag", [](const fs::path& f) { createDbaseIndex(f, {.name = "c2", .columns = {"COD"}, .descending = true}, {}); },
       TableError::Kind::NotSupported, {"descending"}},
      {"a long name", [](const fs::path& f) { createDbaseIndex(f, {.name = "elevenchars", .columns = {"COD"}}, {}); },
       TableError::Kind::Value, {"1-10"}},
      {"no such column", [](const fs::path& f) { createDbaseIndex(f, {.name = "x", .columns = {"NOPE"}}, {}); },
       TableError::Kind::Value, {"no column NOPE"}},
      {"no such tag", [](const fs::path& f) { dropDbaseIndex(f, "nope", {}); }, TableError::Kind::Value, {"no index nope"}},
      {"the Paradox key", [](const fs::path& f) { dropDbaseIndex(f, "PRIMARY", {}); }, TableError::Kind::NotSupported,
       {"no primary index"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchFolder folder;
    const fs::path file = indexedTable(folder.path());
    const auto bytes = folderBytes(folder.path());
    expectTableError([&] { c.call(file); }, c.kind, c.message);
    EXPECT_EQ(folderBytes(folder.path()), bytes);
  }
}

}  // namespace
}  // namespace dbase::testing
