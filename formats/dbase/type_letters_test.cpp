// A field reads as its type letter says, whatever the version byte: the
// binary types of FoxPro and Harbour in version 0x03 tables, and field
// names in the table's code page.
#include <gtest/gtest.h>

#include "formats/dbase/dbase_test_support.h"

namespace dbase::testing {
namespace {

std::string le(std::uint64_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s += static_cast<char>(v >> (8 * i) & 0xFF);
  return s;
}

// Harbour's DBFCDX wrote hbtypes.dbf (version 0x03) with its binary fields:
// I of 2, 4 and 8 bytes, B, its @ (the layout of FoxPro's T) and T of 4
// bytes (a time of day). Values as the program that wrote them set them
// (it keeps whole seconds of the times it was given).
TEST(TypeLetters, HarbourBinaryFieldsOfAVersion3TableRead) {
  const auto rows = rowsByName(fixture("harbour/hbtypes.dbf"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("SMALL"), integer(-1234));
  EXPECT_EQ(rows[0].at("LONG"), integer(2000000001));
  EXPECT_EQ(rows[0].at("HUGE"), integer(9000000000123));
  EXPECT_EQ(rows[0].at("REAL"), real(3.25));
  EXPECT_EQ(rows[0].at("STAMP"), text("2024-02-29 13:45:30"));
  EXPECT_EQ(rows[0].at("CLOCK"), text("07:08:09"));
  EXPECT_EQ(rows[1].at("LONG"), integer(-5));
  EXPECT_EQ(rows[1].at("HUGE"), integer(-1));
  EXPECT_EQ(rows[1].at("REAL"), real(-0.5));
  EXPECT_EQ(rows[1].at("STAMP"), text("1899-12-31 00:00:01"));
}

// Written back as Harbour writes them (Harbour's reading of such a table
// shows these values too): little-endian integers of their own sizes, the
// @ as Julian day and milliseconds, the time as milliseconds.
TEST(TypeLetters, HarbourBinaryFieldsAreWrittenInTheirOwnLayouts) {
  ScratchFolder folder;
  const fs::path file = copyFixture("harbour/hbtypes.dbf", folder.path());
  {
    auto table = openDbaseTable(file, {});
    table->begin();
    table->update(1, {integer(-300), integer(7), integer(-9000000000123), real(1.5), text("2030-01-02 03:04:05"),
                      text("23:59:58")}, {});
    expectTableError([&] { table->insert({integer(40000), integer(0), integer(0), real(0), Value::null(), Value::null()}); },
                     storage::TableError::Kind::Value, {"field SMALL", "2 bytes holds 16 bits"});
    table->commit();
  }
  const std::string record = contents(file).substr(0xE2 + 1, 34);
  EXPECT_EQ(record.substr(0, 2), le(static_cast<std::uint16_t>(-300), 2));
  EXPECT_EQ(record.substr(6, 8), le(static_cast<std::uint64_t>(-9000000000123), 8));
  EXPECT_EQ(record.substr(22, 8), le(2462504, 4) + le((3 * 60 + 4) * 60 * 1000 + 5000, 4));  // JDN of 2030-01-02
  EXPECT_EQ(record.substr(30, 4), le(((23 * 60 + 59) * 60 + 58) * 1000, 4));
  const auto rows = rowsByName(file);
  EXPECT_EQ(rows[0].at("HUGE"), integer(-9000000000123));
  EXPECT_EQ(rows[0].at("STAMP"), text("2030-01-02 03:04:05"));
  EXPECT_EQ(rows[0].at("CLOCK"), text("23:59:58"));
}

// FoxPro's T, Y, I, B and V in a table whose version byte is 0x03, laid
// out as the format defines them; and an update writes them the same way.
TEST(TypeLetters, FoxProTypesInAVersion3TableReadAndWriteAsFoxProWritesThem) {
  ScratchFolder folder;
  const std::string stamp = le(2460370, 4) + le(((13 * 60 + 45) * 60 + 30) * 1000, 4);  // JDN of 2024-02-29
  const fs::path file = handMadeTable(folder / "fox.dbf", 0x03, 0x03,
                                      {{"WHEN", 'T', 8}, {"PRICE", 'Y', 8}, {"COUNT", 'I', 4}, {"RATIO", 'B', 8},
                                       {"LABEL", 'V', 6}},
                                      {stamp + le(123450, 8) + le(static_cast<std::uint32_t>(-7), 4) +
                                       le(std::bit_cast<std::uint64_t>(0.125), 8) + "abc   "});
  auto rows = rowsByName(file);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("WHEN"), text("2024-02-29 13:45:30"));
  EXPECT_EQ(rows[0].at("PRICE"), real(12.345));
  EXPECT_EQ(rows[0].at("COUNT"), integer(-7));
  EXPECT_EQ(rows[0].at("RATIO"), real(0.125));
  EXPECT_EQ(rows[0].at("LABEL"), text("abc   "));
  {
    auto table = openDbaseTable(file, {});
    table->begin();
    table->update(1, {text("2000-01-02 03:04:05"), real(1.5), integer(40000), real(-2), text("xy")}, {});
    table->commit();
  }
  const std::string record = contents(file).substr(32 + 5 * 32 + 1 + 1, 34);
  EXPECT_EQ(record.substr(0, 8), le(2451546, 4) + le(((3 * 60 + 4) * 60 + 5) * 1000, 4));
  EXPECT_EQ(record.substr(8, 8), le(15000, 8));
  EXPECT_EQ(record.substr(16, 4), le(40000, 4));
  EXPECT_EQ(record.substr(20, 8), le(std::bit_cast<std::uint64_t>(-2.0), 8));
  rows = rowsByName(file);
  EXPECT_EQ(rows[0].at("COUNT"), integer(40000));
  EXPECT_EQ(rows[0].at("WHEN"), text("2000-01-02 03:04:05"));
}

// Field names beyond ASCII come out in the table's code page, as its text
// does, so that statements can name them. cyrnames.dbf is Harbour's (code
// page 866, no driver byte: the fallback names it); the others carry the
// FoxPro code-page mark of theirs (names as python3's codecs encode them).
TEST(TypeLetters, FieldNamesAreDecodedInTheTablesCodePage) {
  ScratchFolder folder;
  const auto made = [&](const std::string& name, std::uint8_t driver, const std::string& first, const std::string& second) {
    return handMadeTable(folder / name, 0x03, driver, {{first, 'C', 4}, {second, 'C', 4}}, {"ab  cd  "});
  };
  const struct {
    fs::path file;
    std::string fallback;
    std::vector<std::string> names;
  } cases[] = {
      {fixture("harbour/cyrnames.dbf"), "ibm-866", {"ИМЯ", "ГОРОД"}},
      {made("gbk.dbf", 0x7A, "\xd0\xd5\xc3\xfb", "\xb3\xc7\xca\xd0"), kDefaultCodePage, {"姓名", "城市"}},
      {made("big5.dbf", 0x78, "\xa9\x6d\xa6\x57", "\xab\xb0\xa5\xab"), kDefaultCodePage, {"姓名", "城市"}},
      {made("cyr.dbf", 0xC9, "\xc8\xcc\xdf", "\xc3\xce\xd0\xce\xc4"), kDefaultCodePage, {"ИМЯ", "ГОРОД"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    auto table = openDbaseTable(c.file, {}, c.fallback);
    std::vector<std::string> names;
    for (const storage::Column& column : table->columns()) names.push_back(column.name);
    EXPECT_EQ(names, c.names);
  }
  EXPECT_EQ(rowsByName(fixture("harbour/cyrnames.dbf")).size(), 1u);
}

}  // namespace
}  // namespace dbase::testing

namespace dbase::testing {
namespace {

// What other readers read, read; what no reader can, named. A field of
// length 0 is empty (GDAL shows NULL), a table of no fields still has its
// records (python3-dbf reads them as empty rows), and a type letter no
// writer uses stops the reading of that field alone, naming it.
TEST(TypeLetters, OddLayoutsReadAsOtherReadersReadThemAndUnknownTypesAreNamed) {
  ScratchFolder folder;
  const fs::path zero = handMadeTable(folder / "zero.dbf", 0x03, 0, {{"A", 'C', 3}, {"EMPTY", 'C', 0}, {"B", 'N', 2}},
                                      {"abc12", "xyz 3"});
  auto rows = rowsByName(zero);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].at("EMPTY").isNull());
  EXPECT_EQ(rows[1].at("B"), integer(3));
  EXPECT_NE(ogrinfo(zero).find("EMPTY (String) = (null)"), std::string::npos);

  const fs::path none = handMadeTable(folder / "none.dbf", 0x03, 0, {}, {"", ""});
  auto table = openDbaseTable(none, {});
  EXPECT_TRUE(table->columns().empty());
  EXPECT_EQ(readRows(*table).size(), 2u);
  EXPECT_EQ(readWithPythonDbf(none), "\n\n");

  const fs::path odd = handMadeTable(folder / "odd.dbf", 0x03, 0, {{"A", 'C', 3}, {"ODD", 'Z', 4}}, {"abc1234"});
  table = openDbaseTable(odd, {});
  auto cursor = table->scan();
  ASSERT_TRUE(cursor->next());
  EXPECT_EQ(cursor->value(0), text("abc"));
  expectTableError([&] { cursor->value(1); }, storage::TableError::Kind::NotSupported,
                   {"field ODD of table " + odd.string(), "type 'Z' (0x5A)", "does not know"});
  // A binary type of a size its layout does not have is named so too.
  const fs::path wide = handMadeTable(folder / "wide.dbf", 0x03, 0, {{"N5", 'I', 5}}, {"12345"});
  table = openDbaseTable(wide, {});
  cursor = table->scan();
  ASSERT_TRUE(cursor->next());
  expectTableError([&] { cursor->value(0); }, storage::TableError::Kind::NotSupported, {"type 'I' (0x49) of 5 bytes"});
}

// Harbour wrote block1.fpt (FoxPro 2) and vfpblock1.fpt (Visual FoxPro)
// with blocks of one byte (FoxPro's SET BLOCKSIZE TO 0, whose memo numbers
// are offsets): their memos read, and a new one goes at the end.
TEST(TypeLetters, MemosInBlocksOfOneByteReadAndGrow) {
  for (const std::string name : {"block1", "vfpblock1"}) {
    SCOPED_TRACE(name);
    ScratchFolder folder;
    const fs::path file = copyFixture("harbour/" + name + ".dbf", folder.path());
    auto rows = rowsByName(file);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].at("NOTES"), text("PEARPEARPEARPEARPEARPEAR"));
    const auto sizeBefore = fs::file_size(folder / (name + ".fpt"));
    {
      auto table = openDbaseTable(file, {});
      table->begin();
      table->insert({text("kiwi"), text("a new memo")});
      table->commit();
    }
    rows = rowsByName(file);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[3].at("NOTES"), text("a new memo"));
    EXPECT_EQ(rows[0].at("NOTES"), text("APPLEAPPLEAPPLE"));
    EXPECT_EQ(fs::file_size(folder / (name + ".fpt")), sizeBefore + 8 + 10);
  }
}

// A memo block whose header was wiped reads as no memo at all unless it is
// named: reading it fails, naming the file and the block.
TEST(TypeLetters, AMemoBlockWhoseHeaderWasWipedIsNamed) {
  {
    ScratchFolder folder;  // dBASE IV: the first memo, at block 1 of 512 bytes
    const fs::path file = copyFixture("dBase/dBaseIV.dbf", folder.path());
    overwrite(folder / "dBaseIV.dbt", 512, std::string(8, '\0'));
    auto table = openDbaseTable(file, {});
    auto cursor = table->scan();
    ASSERT_TRUE(cursor->next());
    expectTableError([&] { cursor->value(columnIndex(*table, "BIO")); }, storage::TableError::Kind::Corruption,
                     {"dBaseIV.dbt", "header of memo block 1 is all zeros"});
  }
  ScratchFolder folder;
  const fs::path file = copyFixture("harbour/fp2memo.dbf", folder.path());
  overwrite(folder / "fp2memo.fpt", 18 * 64, std::string(8, '\0'));  // the second memo, at block 18
  auto table = openDbaseTable(file, {});
  const int notes = columnIndex(*table, "NOTES");
  auto cursor = table->scan();
  ASSERT_TRUE(cursor->next());
  EXPECT_FALSE(cursor->value(notes).isNull());
  ASSERT_TRUE(cursor->next());
  expectTableError([&] { cursor->value(notes); }, storage::TableError::Kind::Corruption,
                   {"fp2memo.fpt", "header of memo block 18 is all zeros"});
}

}  // namespace
}  // namespace dbase::testing
