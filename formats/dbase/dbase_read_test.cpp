// Reading: every fixture, against values read by independent tools.
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>

#include "codepage/codepage.h"
#include "formats/dbase/dbase_test_support.h"
#include "formats/dbase/field_codec.h"
#include "formats/dbase/language_driver.h"

namespace dbase::testing {
namespace {

using storage::TableError;

struct Cell {
  int row;  // in scan order
  std::string column;
  Value value;
};

struct FixtureCase {
  std::string file;
  std::size_t rows;
  std::size_t columns;
  std::vector<Cell> cells;
  std::vector<storage::RowId> firstIds = {};
  bool memoFileMissing = false;
};

// Expected values as python3-dbf, ogrinfo or a hex dump of the file show them.
const std::vector<FixtureCase> kFixtures = {
    {"dBase/dBaseIII.dbf", 3, 6,
     {{0, "NAME", text("Groot")}, {0, "BIRTHDAY", text("1960-11-01")}, {0, "IS_MAN", integer(0)},
      {2, "IS_MAN", integer(1)}, {1, "MONEY", real(325.32)}, {0, "MONEY", real(12.1235)}}},
    {"dBase/dBaseIII_nomemo.dbf", 10, 18,
     {{0, "REGN", integer(1)}, {0, "NUM_SC", text("10605")}, {0, "VR", integer(223717)},
      {0, "VITG", real(223717)}, {0, "DT", text("2019-08-01")}, {2, "OVP", integer(9967887)}}},
    {"dBase/dBaseIV.dbf", 3, 7,
     {{0, "RATE", real(1.2)}, {1, "RATE", real(1.23)}, {2, "RATE", real(15.16)}, {2, "NAME", text("Star-Lord")}}},
    {"dBase/dBaseVII.dbf", 3, 12,
     {{0, "AUTO_INC", integer(0)}, {2, "AUTO_INC", integer(2)}, {0, "INTEGER", integer(1)},
      {0, "LARGE_INT", real(4)}, {0, "DATETIME", text("1800-01-01 01:01:01")},
      {2, "DATETIME", text("2020-02-20 20:20:20")}, {0, "BLOB", blob("qwe")}, {0, "DBASE_OLE", Value()}}},
    {"dBase/dBaseVII_double.dbf", 5, 1,
     {{0, "double", real(-199.99)}, {1, "double", real(-74.62)}, {2, "double", real(43.65)}}},
    {"dBase/dBaseVII_int.dbf", 6, 1,
     {{0, "INT", integer(1)}, {1, "INT", integer(-1)}, {2, "INT", integer(5000000)}, {3, "INT", integer(-5000000)}}},
    // Records 1-6 are deleted.
    {"dBase/dBaseVII_ts.dbf", 9, 1,
     {{0, "TS", text("1900-01-01 00:00:00")}, {3, "TS", text("2000-01-01 00:00:00")}},
     {7, 8, 9}},
    {"dbf/cbrf_122019N1.dbf", 442, 4, {{0, "REGN", integer(1)}, {1, "REGN", integer(1000)}, {0, "PRIZ", integer(1)}}},
    {"foxpro/1.dbf", 41743, 12, {{0, "IDC", integer(40777)}, {0, "IDN", integer(57310050)}, {0, "CRC", text("0")}}, {}, true},
    {"foxpro/91.dbf", 0, 108, {}},
    {"foxpro/Foxpro2.dbf", 3, 8, {{2, "RATE", real(15.16)}, {0, "GENERAL", blob("1")}}},
    {"foxpro/currency.dbf", 1, 1, {{0, "amount", real(10412.1241)}}},
    {"foxpro/issue115.dbf", 9, 9,
     {{0, "COD", text("0001")}, {0, "CONT_VAN", Value()}, {0, "TEL", text("0738178556")}, {3, "BLOCAT", integer(1)},
      // _NullFlags marks MASINA NULL from record 2 on; the bytes left behind ('a') are not its value.
      {0, "MASINA", Value()}, {3, "MASINA", Value()}}},
    // A C field of 300 bytes (length high byte in the decimals byte).
    {"foxpro/pr90.dbf", 5, 18,
     {{0, "ACCOUNT", integer(10855)}, {0, "SDATE", text("2007-05-17")}, {0, "N2", integer(108551)},
      {0, "NOTEMEMO", text("He will call us on the 18th to settle - 123 xp")}, {0, "PRI", integer(0)}}},
    // _NullFlags is hidden; V/Q lengths and NULLs come from it.
    {"foxpro/vfp.dbf", 3, 19,
     {{0, "CURRENCY", real(1.2)}, {0, "DATETIME", text("1800-01-01 01:01:01")}, {0, "DOUBLE", real(2.3)},
      {0, "AI", integer(1)}, {0, "VARCHAR", text("qwe")}, {1, "VARBINARY", blob("\x12\x34")},
      // Binary-flagged C, V and M fields are text all the same (GDAL shows them so).
      {0, "VARCHAR_BI", text("qwe")}, {2, "VARCHAR_BI", Value()}, {0, "NAME_BIN", text("Groot")},
      {1, "BLOB", Value()}}},
    {"foxpro/visual_fox_pro6.dbf", 0, 14, {}},
    // NUL-padded text; "1,200.00" in an N field.
    {"misc/socios.dbf", 3, 133,
     {{0, "APELLIDO", text("ARAUZ ESPINOZA")}, {0, "NCED", Value()}, {0, "FECINGRESO", text("2019-01-07")},
      {1, "FECNACIM", text("1969-12-31")}, {1, "SALARIO", real(1200)}}},
};

bool sameValue(const Value& a, const Value& b) {
  if (a.isReal() && b.isReal()) return std::fabs(a.asReal() - b.asReal()) <= 1e-9 * std::max(1.0, std::fabs(b.asReal()));
  return a == b;
}

TEST(DbaseRead, EveryFixtureReadsWithTheValuesOtherToolsShow) {
  for (const FixtureCase& c : kFixtures) {
    SCOPED_TRACE(c.file);
    auto table = openDbaseTable(fixture(c.file), {});
    EXPECT_EQ(table->columns().size(), c.columns);
    std::vector<Row> rows;
    if (c.memoFileMissing) {
      for (auto cursor = table->scan(); cursor->next();) {
        rows.push_back({cursor->rowId(), {}});
        for (std::size_t i = 0; i < table->columns().size(); ++i)
          rows.back().values.push_back(table->columns()[i].kind == storage::ColumnKind::Memo ? Value() : cursor->value(static_cast<int>(i)));
      }
    } else {
      rows = readRows(*table);
    }
    ASSERT_EQ(rows.size(), c.rows);
    for (const Cell& cell : c.cells) {
      const Value& got = rows[static_cast<std::size_t>(cell.row)].values[static_cast<std::size_t>(columnIndex(*table, cell.column))];
      EXPECT_TRUE(sameValue(got, cell.value)) << cell.column << " of row " << cell.row << ": " << got.describe()
                                              << " instead of " << cell.value.describe();
    }
    for (std::size_t i = 0; i < c.firstIds.size(); ++i) EXPECT_EQ(rows[i].id, c.firstIds[i]);
  }
}

// The same memo text stored in all four memo formats reads the same (the
// files end it with different line ends and NULs).
TEST(DbaseRead, MemosOfEveryGenerationAgree) {
  auto bio = [](const std::string& file, int row) {
    auto table = openDbaseTable(fixture(file), {});
    const Value v = readRows(*table)[static_cast<std::size_t>(row)].values[static_cast<std::size_t>(columnIndex(*table, "BIO"))];
    std::string s = v.asText();
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == '\0')) s.pop_back();
    return s;
  };
  for (int row = 0; row < 3; ++row) {
    const std::string dbt3 = bio("dBase/dBaseIII.dbf", row);
    EXPECT_GT(dbt3.size(), 500u);
    EXPECT_EQ(bio("dBase/dBaseIV.dbf", row), dbt3);
    EXPECT_EQ(bio("foxpro/Foxpro2.dbf", row), dbt3);
    EXPECT_EQ(bio("foxpro/vfp.dbf", row), dbt3);
  }
  EXPECT_EQ(bio("dBase/dBaseIII.dbf", 0).rfind("Groot (", 0), 0u);
}

// Reads `ogrinfo -al` output: feature number -> field -> printed value.
std::map<int, std::map<std::string, std::pair<std::string, std::string>>> parseOgrinfo(const std::string& out) {
  std::map<int, std::map<std::string, std::pair<std::string, std::string>>> features;
  std::istringstream in(out);
  std::string line;
  int current = -1;
  while (std::getline(in, line)) {
    if (line.rfind("OGRFeature(", 0) == 0) {
      current = std::stoi(line.substr(line.find("):") + 2));
      continue;
    }
    const auto open = line.find(" ("), close = line.find(") = ");
    if (current < 0 || line.rfind("  ", 0) != 0 || open == std::string::npos || close == std::string::npos) continue;
    features[current][line.substr(2, open - 2)] = {line.substr(open + 2, close - open - 2), line.substr(close + 4)};
  }
  return features;
}

// Every plain field of these fixtures, compared with what GDAL reads.
TEST(DbaseRead, PlainFieldsAgreeWithGdal) {
  for (const char* file : {"dBase/dBaseIII_nomemo.dbf", "dbf/cbrf_122019N1.dbf", "dBase/dBaseIV.dbf", "misc/socios.dbf"}) {
    SCOPED_TRACE(file);
    auto table = openDbaseTable(fixture(file), {});
    const auto features = parseOgrinfo(ogrinfo(fixture(file)));
    const std::vector<Row> rows = readRows(*table);
    ASSERT_EQ(rows.size(), features.size());
    int compared = 0;
    for (const Row& row : rows) {
      const auto& fields = features.at(static_cast<int>(row.id - 1));
      for (std::size_t i = 0; i < table->columns().size(); ++i) {
        const storage::Column& column = table->columns()[i];
        auto it = fields.find(column.name);
        if (it == fields.end() || column.kind == storage::ColumnKind::Memo) continue;
        if (column.name == "SALARIO") continue;  // GDAL stops at the comma of "1,200.00" and reads 1
        const auto& [type, printed] = it->second;
        const Value& ours = row.values[i];
        SCOPED_TRACE(column.name + " of record " + std::to_string(row.id) + ": GDAL " + printed + ", ours " + ours.describe());
        if (printed == "(null)") {
          EXPECT_TRUE(ours.isNull());
        } else if (type == "Real" || type == "Integer" || type == "Integer64") {
          ASSERT_TRUE(ours.isInteger() || ours.isReal());
          const double value = ours.isInteger() ? static_cast<double>(ours.asInteger()) : ours.asReal();
          EXPECT_NEAR(value, std::stod(printed), 1e-6 * std::max(1.0, std::fabs(value)));
        } else if (type == "Date") {
          std::string iso = printed;
          std::replace(iso.begin(), iso.end(), '/', '-');
          EXPECT_EQ(ours, text(iso));
        } else if (column.kind == storage::ColumnKind::Logical) {
          EXPECT_EQ(ours, printed == "T" ? integer(1) : printed == "F" ? integer(0) : Value());
        } else if (std::all_of(printed.begin(), printed.end(), [](unsigned char ch) { return ch < 0x80; })) {
          EXPECT_EQ(ours, text(printed));  // GDAL's guess at the code page may differ for other letters
        } else {
          continue;
        }
        ++compared;
      }
    }
    EXPECT_GT(compared, 0);
  }
}

TEST(DbaseRead, CodePageComesFromCpgThenDriverThenFallback) {
  // cp866 text without a language driver: the fallback (DOS 437) garbles it;
  // a .cpg beside the table, or the caller's fallback, puts it right.
  const std::string russian = "АО ЮниКредит Банк";
  ScratchFolder folder;
  const fs::path copy = copyFixture("dbf/cbrf_122019N1.dbf", folder.path());
  auto name = [](const fs::path& file, const std::string& fallback) {
    auto table = openDbaseTable(file, {}, fallback);
    return readRows(*table)[0].values[1];
  };
  EXPECT_NE(name(copy, kDefaultCodePage), text(russian));
  EXPECT_EQ(name(copy, "ibm-866"), text(russian));
  std::ofstream(folder / "CBRF_122019N1.CPG") << "866";
  EXPECT_EQ(name(copy, kDefaultCodePage), text(russian));

  EXPECT_EQ(codePageForDriverName("DB866RU0"), "ibm-866");
  EXPECT_EQ(codePageForDriverName("DBWINUS0"), "windows-1252");
  EXPECT_EQ(codePageForDriverId(0x59), "windows-1252");
  EXPECT_EQ(codePageForDriverId(0x65), "ibm-866");
  EXPECT_EQ(codePageForDriverId(0x00), "");
  EXPECT_EQ(codePageForCpgText("ANSI 1252\n"), "windows-1252");
  EXPECT_EQ(codePageForCpgText("88591"), "ISO-8859-1");
  EXPECT_EQ(codePageForCpgText("UTF-8"), "UTF-8");
  EXPECT_EQ(driverIdForCodePage("cp1252"), 0x03);
  EXPECT_EQ(driverIdForCodePage("ibm-850"), 0x02);
}

TEST(DbaseRead, EveryLanguageDriverNamesACodePageIcuKnows) {
  for (int id = 1; id < 256; ++id) {
    const std::string page = codePageForDriverId(static_cast<std::uint8_t>(id));
    if (page.empty()) continue;
    EXPECT_NO_THROW(codepage::CodePage{page}) << "driver " << id << ": " << page;
  }
}

// The far-eastern and Thai pages a driver byte, a driver name or a .cpg
// names are Windows' own, whose characters are the published ones
// (codepage/published_mapping_test.cpp): ICU's cp949 and ibm-932 are IBM's.
TEST(DbaseRead, FarEasternCodePagesAreWindowsOwn) {
  EXPECT_EQ(codePageForDriverId(0x7B), "windows-932");
  EXPECT_EQ(codePageForDriverId(0x13), "windows-932");
  EXPECT_EQ(codePageForDriverId(0x79), "windows-949");
  EXPECT_EQ(codePageForCpgText("949"), "windows-949");
  EXPECT_EQ(codePageForCpgText("cp950"), "windows-950");
  EXPECT_EQ(codePageForCpgText("932"), "windows-932");
  EXPECT_EQ(codePageForDriverName("DB932JP0"), "windows-932");
  // Shift-JIS "日本" under driver 0x7B.
  ScratchFolder folder;
  const fs::path file = handMadeTable(folder / "jp.dbf", 0x03, 0x7B, {{"NAME", 'C', 4}}, {"\x93\xfa\x96\x7b"});
  EXPECT_EQ(rowsByName(file)[0].at("NAME"), text("日本"));
}

TEST(DbaseRead, UnsupportedCodePageIsAClearError) {
  ScratchFolder folder;
  const fs::path copy = copyFixture("misc/socios.dbf", folder.path());
  overwrite(copy, 29, std::string(1, '\0'));  // no language driver: the .cpg file decides
  std::ofstream(folder / "socios.cpg") << "ANSI 9999";
  expectTableError([&] { openDbaseTable(copy, {}); }, TableError::Kind::NotSupported, {"9999", "socios.dbf"});
}

// Mazovia (driver 0x69, code page 620) and Kamenický (driver 0x68, code
// page 895) have no ICU converter: our own tables read the letters at the
// positions of the published charts; the rest is code page 437.
TEST(DbaseRead, DosCodePagesIcuLacksReadThroughOurOwnTables) {
  const struct {
    std::uint8_t driver;
    std::vector<std::string> records;
    std::vector<std::string> expected;
  } cases[] = {
      {0x69,
       {"\x86\x8D\x91\x92\xA4\xA2\x9E\xA6\xA7 Za\xA7\xA2\x92\x8D  ",
        "\x8F\x95\x90\x9C\xA5\xA3\x98\xA0\xA1 \x84\xB3\xE1     ",
        // A record of infused/dbf's mazovia.dbf, as its reader decodes it.
        "\x98\xD7\x88\x89\xE7\xF5\x9E           "},
       {"ąćęłńóśźż Zażółć", "ĄĆĘŁŃÓŚŹŻ ä│ß", "Ś╫êëτ⌡ś"}},
      {0x68,
       {"P\xA9\xA1li\xA8 \x91lu\x9Fou\x87k\x98", "k\x96\xA4 \x8A\x8D \x9B\x9C\xB3\xE1     "},
       {"Příliš žluťoučký", "kůň Ĺĺ ŠĽ│ß"}},
  };
  for (const auto& c : cases) {
    ScratchFolder folder;
    const fs::path file = handMadeTable(folder / "dos.dbf", 0x03, c.driver,
                                        {{"NAZWA", 'C', static_cast<int>(c.records[0].size())}}, c.records);
    auto table = openDbaseTable(file, {});
    std::vector<Value> names;
    for (const Row& row : readRows(*table)) names.push_back(row.values[0]);
    std::vector<Value> expected;
    for (const std::string& e : c.expected) expected.push_back(text(e));
    EXPECT_EQ(names, expected) << "driver " << int(c.driver);
  }
}

// Byte 15 is dBASE's "encrypted" flag but reserved in FoxPro headers; the
// binary flag of C and V fields leaves them text; T keeps its milliseconds.
TEST(DbaseRead, VisualFoxProFlagsReadAsTheFormatDefinesThem) {
  ScratchFolder folder;
  auto datetime = [](std::int32_t jdn, std::int32_t ms) {
    std::string b(8, '\0');
    for (int i = 0; i < 4; ++i) b[i] = char(jdn >> 8 * i & 0xFF), b[4 + i] = char(ms >> 8 * i & 0xFF);
    return b;
  };
  // 2024-03-07 (JDN 2460377) 13:45:30.123, and the same second without milliseconds.
  const fs::path file = handMadeTable(
      folder / "vfp_flags.dbf", 0x30, 0x03,
      {{"NAME", 'C', 4, 0x04}, {"STAMP", 'T', 8}, {"VNAME", 'V', 6, 0x04}, {"_NullFlags", '0', 1, 0x05}},
      {"ab  " + datetime(2460377, 49530123) + std::string("qwe\0\0\x03", 6) + "\x01",
       "cd  " + datetime(2460377, 49530000) + "qwerty" + std::string(1, '\0')},
      /*byte15=*/1);
  auto table = openDbaseTable(file, {});
  EXPECT_EQ(table->columns()[0].kind, storage::ColumnKind::Text);
  EXPECT_EQ(table->columns()[2].kind, storage::ColumnKind::Text);
  const std::vector<Row> rows = readRows(*table);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].values, (std::vector<Value>{text("ab"), text("2024-03-07 13:45:30.123"), text("qwe")}));
  EXPECT_EQ(rows[1].values, (std::vector<Value>{text("cd"), text("2024-03-07 13:45:30"), text("qwerty")}));
}

// SQL needs distinct column names: a repeat takes the first name no field
// has, as the engine names repeated result columns. Each reads its own field.
TEST(DbaseRead, RepeatedFieldNamesGetFreeNames) {
  ScratchFolder folder;
  const fs::path file = handMadeTable(folder / "points.dbf", 0x03, 0x57,
                                      {{"Point_ID", 'N', 3}, {"Point_ID", 'C', 2}, {"POINT_ID", 'C', 1}, {"Point_ID_1", 'C', 1}},
                                      {" 12abcd"});
  auto table = openDbaseTable(file, {});
  std::vector<std::string> names;
  for (const storage::Column& c : table->columns()) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Point_ID", "Point_ID_2", "POINT_ID_3", "Point_ID_1"}));
  EXPECT_EQ(readRows(*table)[0].values, (std::vector<Value>{integer(12), text("ab"), text("c"), text("d")}));
}

TEST(DbaseRead, MissingMemoFileFailsOnlyWhenAMemoIsRead) {
  auto table = openDbaseTable(fixture("foxpro/1.dbf"), {});  // its .fpt was not kept
  auto cursor = table->scan();
  ASSERT_TRUE(cursor->next());
  EXPECT_EQ(cursor->value(columnIndex(*table, "IDC")), integer(40777));
  expectTableError([&] { cursor->value(columnIndex(*table, "POZ")); }, TableError::Kind::Corruption, {"1.fpt", "missing", "POZ"});
}

TEST(DbaseRead, MemoFileIsFoundWhateverTheCaseOfItsName) {
  ScratchFolder folder;
  fs::copy_file(fixture("dBase/dBaseIV.dbf"), folder / "dbaseiv.dbf");
  fs::copy_file(fixture("dBase/dBaseIV.dbt"), folder / "DBASEIV.DBT");
  auto table = openDbaseTable(folder / "dbaseiv.dbf", {});
  EXPECT_TRUE(readRows(*table)[0].values[3].isText());
}

// Damaged files: a clear error naming the file, never a crash or a hang.
TEST(DbaseRead, DamagedFilesGiveCorruptionErrors) {
  struct Damage {
    const char* what;
    std::function<void(const fs::path& dbf, const fs::path& memo)> apply;
    std::vector<std::string> message;
    bool onOpen = true;
  };
  const std::vector<Damage> cases = {
      {"cut inside the header", [](const fs::path& f, const fs::path&) { fs::resize_file(f, 20); }, {"cut short"}},
      {"cut inside the descriptors", [](const fs::path& f, const fs::path&) { fs::resize_file(f, 100); }, {"past the end"}},
      {"header length past the end", [](const fs::path& f, const fs::path&) { overwrite(f, 8, std::string("\xff\x7f", 2)); }, {"past the end"}},
      {"record length not matching", [](const fs::path& f, const fs::path&) { overwrite(f, 10, std::string("\x51\x00", 2)); }, {"record length 81"}},
      {"field of length 0", [](const fs::path& f, const fs::path&) { overwrite(f, 32 + 16, std::string("\x00", 1)); }, {"record length"}},
      {"memo pointer past the end of the .dbt",
       [](const fs::path& f, const fs::path&) { overwrite(f, 257 + 1 + 20 + 8 + 1, "  99999999"); }, {"dBaseIV.dbt", "99999999"}, false},
      {"memo block length past the end",
       [](const fs::path&, const fs::path& m) { overwrite(m, 512 + 4, std::string("\xff\xff\xff\x0f", 4)); }, {"dBaseIV.dbt", "runs past"}, false},
      {"letters in a numeric field", [](const fs::path& f, const fs::path&) { overwrite(f, 257 + 1 + 20 + 8 + 1 + 10, "abc"); }, {"MONEY", "record 1", "not a number"}, false},
      {"impossible date", [](const fs::path& f, const fs::path&) { overwrite(f, 257 + 1 + 20, "19601340"); }, {"BIRTHDAY", "not a date"}, false},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.what);
    ScratchFolder folder;
    const fs::path dbf = copyFixture("dBase/dBaseIV.dbf", folder.path());
    d.apply(dbf, folder / "dBaseIV.dbt");
    auto parts = d.message;
    if (d.onOpen) {
      parts.push_back("dBaseIV.dbf");
      expectTableError([&] { openDbaseTable(dbf, {}); }, TableError::Kind::Corruption, parts);
    } else {
      auto table = openDbaseTable(dbf, {});
      expectTableError([&] { readRows(*table); }, TableError::Kind::Corruption, parts);
    }
  }
}

// Memos whose end marks are missing (a writer that left them out, or bytes
// lost): each ends where the next memo of the table starts, not at the end
// of the file, and none is read past a sane size.
TEST(DbaseRead, MemosWithoutEndMarksEndWhereTheNextMemoStarts) {
  ScratchFolder folder;
  const fs::path file = folder / "notes.dbf";
  createDbaseTable(file, {{.name = "ID", .kind = storage::ColumnKind::Integer}, {.name = "NOTE", .kind = storage::ColumnKind::Memo}},
                   "ibm-437");
  const std::vector<std::string> notes = {"short", std::string(1500, 'b'), "", std::string(511, 'd'), "last one"};
  {
    auto table = openDbaseTable(file, {});
    table->begin();
    for (std::size_t i = 0; i < notes.size(); ++i)
      table->insert({Value::integer(static_cast<std::int64_t>(i)), notes[i].empty() ? Value() : text(notes[i])});
    table->commit();
  }
  const fs::path memo = folder / "notes.dbt";
  std::string bytes = contents(memo);
  for (std::size_t at = bytes.find("\x1A\x1A"); at != std::string::npos; at = bytes.find("\x1A\x1A", at))
    bytes.replace(at, 2, 2, '\0');
  std::ofstream(memo, std::ios::binary | std::ios::trunc) << bytes;
  auto rows = readRows(*openDbaseTable(file, {}));
  ASSERT_EQ(rows.size(), notes.size());
  for (std::size_t i = 0; i < notes.size(); ++i)
    EXPECT_EQ(rows[i].values[1], notes[i].empty() ? Value() : text(notes[i])) << i;

  // The last memo runs to the end of the file: past the sane size, an error.
  fs::resize_file(memo, 70u << 20);
  expectTableError([&] { readRows(*openDbaseTable(file, {})); }, TableError::Kind::Corruption,
                   {"notes.dbt", "has no end mark in its first 64 MB"});
}

// A damaged table whose rows all point at one memo that has no end mark:
// its end is searched for once, not once a row (each row read the rest of
// the file), and one that runs on past any memo written so is refused.
TEST(DbaseRead, RowsSharingAMemoWithoutItsEndMarkCostOneSearch) {
  ScratchFolder folder;
  const fs::path file = folder / "shared.dbf";
  createDbaseTable(file, {{.name = "ID", .kind = storage::ColumnKind::Integer}, {.name = "NOTE", .kind = storage::ColumnKind::Memo}},
                   "ibm-437");
  constexpr int kRows = 2000;
  {
    auto table = openDbaseTable(file, {});
    table->begin();
    table->insert({Value::integer(0), text("shared note")});
    for (int i = 1; i < kRows; ++i) table->insert({Value::integer(i), Value()});
    table->commit();
  }
  // Every row at the first memo, its mark gone, and 8 MB of zeros after it.
  std::string dbf = contents(file);
  const std::size_t headerLength = static_cast<unsigned char>(dbf[8]) | (static_cast<unsigned char>(dbf[9]) << 8);
  const std::size_t recordLength = static_cast<unsigned char>(dbf[10]) | (static_cast<unsigned char>(dbf[11]) << 8);
  const std::string pointer = dbf.substr(headerLength + recordLength - 10, 10);
  for (int i = 1; i < kRows; ++i) dbf.replace(headerLength + (i + 1) * recordLength - 10, 10, pointer);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << dbf;
  const fs::path memo = folder / "shared.dbt";
  std::string bytes = contents(memo);
  bytes.replace(bytes.find("\x1A\x1A"), 2, 2, '\0');
  bytes.resize(bytes.size() + (8u << 20), '\0');
  std::ofstream(memo, std::ios::binary | std::ios::trunc) << bytes;

  const auto start = std::chrono::steady_clock::now();
  const auto rows = readRows(*openDbaseTable(file, {}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kRows));
  for (const auto& row : rows) ASSERT_EQ(row.values[1], text("shared note"));

  // Text in place of the zeros: a memo of 8 MB without its mark.
  std::fill(bytes.begin() + 1024, bytes.end(), 'x');
  std::ofstream(memo, std::ios::binary | std::ios::trunc) << bytes;
  expectTableError([&] { readRows(*openDbaseTable(file, {})); }, TableError::Kind::Corruption,
                   {"shared.dbt", "memo at block 1 has no end mark and runs", "to the end of the file"});
}

// Random bytes flipped in the header, the first records and the memo
// header: each open and full read either works or raises a TableError.
TEST(DbaseRead, FlippedBytesNeverCrash) {
  std::mt19937 random(20261215);
  for (const char* file : {"dBase/dBaseIII.dbf", "dBase/dBaseIV.dbf", "dBase/dBaseVII.dbf", "foxpro/vfp.dbf",
                           "foxpro/pr90.dbf", "foxpro/Foxpro2.dbf"}) {
    SCOPED_TRACE(file);
    ScratchFolder folder;
    const fs::path original = copyFixture(file, folder.path());
    const fs::path memo = fs::exists(fs::path(original).replace_extension(".dbt"))
                              ? fs::path(original).replace_extension(".dbt")
                              : fs::path(original).replace_extension(".fpt");
    const std::string dbfBytes = contents(original), memoBytes = contents(memo);
    for (int round = 0; round < 100; ++round) {
      std::string dbf = dbfBytes, dbt = memoBytes;
      for (int flips = 1 + static_cast<int>(random() % 3); flips > 0; --flips) {
        std::string& target = random() % 4 == 0 ? dbt : dbf;
        const std::size_t at = random() % std::min<std::size_t>(target.size(), 1200);
        target[at] = static_cast<char>(random());
      }
      std::ofstream(original, std::ios::binary | std::ios::trunc) << dbf;
      std::ofstream(memo, std::ios::binary | std::ios::trunc) << dbt;
      try {
        auto table = openDbaseTable(original, {});
        readRows(*table);
      } catch (const TableError&) {
      }
    }
  }
}

TEST(DbaseRead, AFileHoldingFewerRecordsThanItsHeaderCountsIsCutShort) {
  ScratchFolder folder;
  const fs::path dbf = copyFixture("dBase/dBaseIII_nomemo.dbf", folder.path());
  fs::resize_file(dbf, 609 + 225 * 4 + 100);  // 4 whole records and part of a fifth
  expectTableError([&] { openDbaseTable(dbf, {}); }, TableError::Kind::Corruption,
                   {"dBaseIII_nomemo.dbf", "counts 10 records but the file holds 4"});
}

TEST(DbaseRead, UnknownVersionsAreRefused) {
  ScratchFolder folder;
  const fs::path dbf = copyFixture("dBase/dBaseIII_nomemo.dbf", folder.path());
  overwrite(dbf, 0, "\x02");
  expectTableError([&] { openDbaseTable(dbf, {}); }, TableError::Kind::NotSupported, {"dBASE II"});
  overwrite(dbf, 0, "\x77");
  expectTableError([&] { openDbaseTable(dbf, {}); }, TableError::Kind::NotSupported, {"0x77", "dBaseIII_nomemo.dbf"});
}

TEST(DbaseRead, ScansStreamInChunksAndStopAtTheEnd) {
  auto table = openDbaseTable(fixture("foxpro/1.dbf"), {});  // 2.7 MB, many chunks
  auto a = table->scan();
  auto b = table->scan();
  std::int64_t count = 0, last = 0;
  while (a->next()) {
    ++count;
    last = a->value(0).asInteger();
    if (count % 1000 == 0) {
      ASSERT_TRUE(b->next());
    }
  }
  EXPECT_EQ(count, 41743);
  EXPECT_FALSE(a->next());
  EXPECT_NE(last, 0);
}

}  // namespace
}  // namespace dbase::testing
