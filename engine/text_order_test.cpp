// Text of a table orders and compares in the table's own sort order: byte
// order of the code page for the "ascii" drivers, the language's dictionary
// order for the international ones.
#include "engine/text_order.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "engine/query_test_support.h"
#include "engine/session.h"
#include "formats/dbase/dbase_table.h"
#include "formats/paradox/paradox_table.h"
#include "sysutils/testing/test_data.h"

namespace fs = std::filesystem;

namespace engine {
namespace {

const char* const kNames[] = {"Zoe", "ana", "Ángel", "Ana", "Óscar", "Oscar", "ñu", "nube", "Peña", "Pena", "Œste"};

using Names = std::vector<std::string>;

class TextOrderTest : public testing::FolderQueryTest {
 protected:
  // Rows of the first column of `select`, one value each.
  std::vector<std::string> column(const std::string& select) {
    run(select, false);
    std::vector<std::string> values;
    for (; !query_.Eof(); query_.Next()) values.push_back(query_.Fields(0).AsString());
    return values;
  }

  // Writes `bytes` at `offset` of `file`, with no connection holding it open.
  void patch(const std::string& file, std::streamoff offset, const std::string& bytes) {
    query_.SetDatabaseName("/");
    std::fstream f(folder_ / file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(offset);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  // An unkeyed Paradox table of kNames whose header names `sortOrder`
  // (byte 0x29 and the name after the field numbers, docs/formats/paradox.md §9).
  void paradoxNames(const std::string& sortOrderName, std::uint8_t sortOrder) {
    run("create table t.db (a char(10), n integer)");
    std::ifstream in(folder_ / "t.db", std::ios::binary);
    const std::string header((std::istreambuf_iterator<char>(in)), {});
    const size_t at = header.find("DBWINUS0");
    ASSERT_NE(at, std::string::npos);
    std::string name = sortOrderName;
    name.resize(8, '\0');
    patch("t.db", static_cast<std::streamoff>(at), name);
    patch("t.db", 0x29, std::string(1, static_cast<char>(sortOrder)));
    insertNames("t.db");
  }

  // A dBASE table of kNames in cp1252 marked with language driver `driver`.
  void dbaseNames(std::uint8_t driver) {
    run("create table t.dbf (a char(10), n integer)");
    patch("t.dbf", 29, std::string(1, static_cast<char>(driver)));
    insertNames("t.dbf");
  }

  void insertNames(const std::string& table) {
    int n = 0;
    for (const char* name : kNames) run("insert into " + table + " values ('" + name + "', " + std::to_string(n++ % 3) + ")");
  }
};

// cp1252 bytes: capitals, small letters, then Œ (0x8C), Á (0xC1), Ó (0xD3),
// ñ (0xF1): not the order of the characters' code points (Œ is U+0152).
const Names kBytes1252 = {"Ana", "Oscar", "Pena", "Peña", "Zoe", "ana", "nube", "Œste", "Ángel", "Óscar", "ñu"};

TEST_F(TextOrderTest, AsciiDriversOrderTextInTheBytesOfTheCodePage) {
  for (const std::string table : {"p.db", "d.dbf"}) {
    SCOPED_TRACE(table);
    // A new Paradox table is DBWINUS0; the dBASE one is marked 0x57, DBWINUS0 too.
    if (table == "p.db") {
      run("create table p.db (a char(10), n integer)");
      insertNames("p.db");
    } else {
      run("create table d.dbf (a char(10), n integer)");
      patch("d.dbf", 29, "\x57");
      insertNames("d.dbf");
    }
    EXPECT_EQ(column("select a from " + table + " order by a"), kBytes1252);
    EXPECT_EQ(column("select max(a) from " + table), Names{"ñu"});
    EXPECT_EQ(column("select a from " + table + " where a > 'Zoe' and a < 'Á' order by a desc"),
              (Names{"Œste", "nube", "ana"}));
  }
}

TEST_F(TextOrderTest, InternationalDriversOrderTextAsTheLanguagesDictionary) {
  // Spanish: ñ is a letter of its own after n; accents follow their base letter.
  const Names spanish = {"ana", "Ana", "Ángel", "nube", "ñu", "Œste", "Oscar", "Óscar", "Pena", "Peña", "Zoe"};
  // The international order: ñ is an n with an accent, so "ñu" sorts as "nu".
  const Names international = {"ana", "Ana", "Ángel", "ñu", "nube", "Œste", "Oscar", "Óscar", "Pena", "Peña", "Zoe"};
  struct Case {
    const char* what;
    std::function<void()> make;
    const Names& expected;
  };
  const Case cases[] = {
      {"Paradox ANSISPAN", [&] { paradoxNames("ANSISPAN", 0x5D); }, spanish},
      {"Paradox ANSII850", [&] { paradoxNames("ANSII850", 0x11); }, international},
      {"dBASE DBWINES0", [&] { dbaseNames(0x59); }, spanish},
      {"dBASE DBWINWE0", [&] { dbaseNames(0x58); }, international},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* file : {"t.db", "t.dbf"}) fs::remove(folder_ / file);
    c.make();
    const std::string table = fs::exists(folder_ / "t.db") ? "t.db" : "t.dbf";
    EXPECT_EQ(column("select a from " + table + " order by a"), c.expected);
    EXPECT_EQ(column("select distinct a from " + table + " order by 1"), c.expected);
    EXPECT_EQ(column("select min(a) || ' ' || max(a) from " + table), Names{"ana Zoe"});
    // Comparisons too: everything from Ángel up to, not including, Oscar.
    EXPECT_EQ(column("select count(*) from " + table + " where a > 'Ana' and a < 'Oscar'"), Names{"4"});
    // Equality stays exact: another case or accent is another value.
    EXPECT_EQ(column("select a from " + table + " where a = 'pena' or a = 'Pena' or a = 'Ángel'"),
              (Names{"Ángel", "Pena"}));
    // Groups follow the order; a join compares under the left column's order.
    EXPECT_EQ(column("select max(a) from " + table + " group by n order by n"), (Names{"Zoe", "Óscar", "Peña"}));
    EXPECT_EQ(column("select count(*) from " + table + " x join " + table + " y on x.a < y.a"), Names{"55"});
  }
}

// Keys are kept in byte order; a range on a text key with bytes past ASCII
// must find exactly the rows a scan would.
TEST_F(TextOrderTest, KeyRangesOnTextAgreeWithTheTablesOrder) {
  run("create table k.db (a char(10), n integer, primary key (a))");
  insertNames("k.db");
  EXPECT_EQ(column("select a from k.db where a >= 'Peña' and a <= 'Ángel'"),
            (Names{"Peña", "Zoe", "ana", "nube", "Œste", "Ángel"}));
  EXPECT_EQ(column("select a from k.db where a > 'nube'"), (Names{"Œste", "Ángel", "Óscar", "ñu"}));
  EXPECT_EQ(column("select a from k.db where a = 'Óscar'"), Names{"Óscar"});
  EXPECT_EQ(column("select a from k.db where a < 'Ŧ'"), kBytes1252) << "a character cp1252 lacks sorts last";
}

// The order real files name: Paradox by the sort order in the header, dBASE
// by the language driver (byte 29, or the level-7 name).
TEST(TextOrderOfFilesTest, FollowsTheSortOrderOrLanguageDriverTheFileNames) {
  struct Case {
    const char* file;
    storage::TextOrder order;
  };
  const Case cases[] = {
      {"paradox/db/ORDERS.DB", {"", "cp437"}},              // ascii
      {"paradox/db/AREACODES.DB", {"", "cp1252"}},          // DBWINUS0
      {"paradox/db/CUSTOMER.DB", {"root", ""}},             // ANSII850
      {"paradox/fields/time.db", {"root", ""}},             // DBWINWE0
      {"paradox/db/ROMAN8.db", {"", "hp-roman8"}},          // BLROM800, unknown: bytes
      {"dbase/dBase/dBaseIII.dbf", {"", "windows-1252"}},   // 0x03, a FoxPro code-page mark
      {"dbase/foxpro/91.dbf", {"", "windows-1250"}},        // 0xC8
      {"dbase/dBase/dBaseVII.dbf", {"ru", ""}},             // DB866RU0
      {"dbase/dBase/dBaseVII_double.dbf", {"", "windows-1252"}},  // DBWINUS0
  };
  for (const Case& c : cases) {
    const fs::path file = sysutils::testing::testDataFile(c.file);
    const std::unique_ptr<storage::Table> table =
        file.extension() == ".dbf" ? dbase::openDbaseTable(file, {}) : paradox::openParadoxTable(file, {});
    EXPECT_EQ(table->textOrder().language, c.order.language) << c.file;
    EXPECT_EQ(table->textOrder().codePage, c.order.codePage) << c.file;
  }
}

TEST(TextCollationTest, NamesTheOrderOfATable) {
  EXPECT_EQ(textCollation({}), "BINARY");
  EXPECT_EQ(textCollation({"", "UTF-8"}), "BINARY");
  EXPECT_EQ(textCollation({"", "windows-1252"}), "text_bytes_windows-1252");
  EXPECT_EQ(textCollation({"es", ""}), "text_es");
}

}  // namespace
}  // namespace engine
