// Statements through the query object against real dBASE files written and
// read back by an independent implementation (python3-dbf).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "engine/query.h"
#include "engine/query_test_support.h"
#include "engine/session.h"
#include "formats/dbase/mdx_file.h"
#include "storage/table_lock.h"
#include "sysutils/testing/host_command.h"

namespace fs = std::filesystem;
using testing_support::hostPath;

namespace {

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a python3 program with the dbf module; returns its standard output.
std::string python(const std::string& program) {
  static int count = 0;
  const fs::path script = fs::temp_directory_path() / ("tessaline-py-" + std::to_string(::getpid()) + "-" +
                                                        std::to_string(count++) + ".py");
  std::ofstream(script, std::ios::binary) << "import dbf, sys\n" << program;
  std::string out;
  const int status = testing_support::runHostCommand("/usr/bin/python3 '" + hostPath(script) + "' 2>&1", out);
  fs::remove(script);
  if (status != 0) throw std::runtime_error("python3-dbf failed: " + out);
  return out;
}

class DbaseQueryTest : public engine::testing::FolderQueryTest {
 protected:
  void SetUp() override {
    FolderQueryTest::SetUp();
    // Student and group tables as a school keeps them, in a Windows code page.
    python("t = dbf.Table(r'" + hostPath(folder_ / "estudia.dbf") +
           "', 'NOMBRE C(20); IGRADO N(4,0); IGRUPO C(2); SITFINAL N(2,0); SUBIDO L; FNAC D; OBS M',"
           " dbf_type='db3', codepage='cp1252')\n"
           "t.open(dbf.READ_WRITE)\n"
           "import datetime\n"
           "for r in [('Peña José', 5, 'A', 1, True, datetime.date(2010,3,4), 'buen año'),"
           "          ('Ana', 11, 'B', 2, True, None, None),"
           "          ('Luis', -99, 'C', None, False, datetime.date(2009,12,31), 'egresado'),"
           "          ('Eva', 12, 'A', 4, None, None, None),"
           "          ('Iñaki', 3, 'B', None, True, None, 'nuevo')]:\n"
           "    t.append(r)\n"
           "t.close()\n"
           "g = dbf.Table(r'" + hostPath(folder_ / "grupos.dbf") + "', 'IGRADO N(4,0); IGRUPO C(2)', dbf_type='db3', codepage='cp1252')\n"
           "g.open(dbf.READ_WRITE)\n"
           "g.append((5, 'A'))\n"
           "g.close()\n");
  }
  // The table's live records as python3-dbf reads them, one line each.
  std::string dump(const std::string& table, const std::string& fields) {
    return python("t = dbf.Table(r'" + hostPath(folder_ / table) + "')\nt.open()\n"
                  "for r in t:\n"
                  "    if dbf.is_deleted(r): continue\n"
                  "    print('|'.join(str(r[f]).strip() for f in '" + fields + "'.split()))\n"
                  "t.close()\n");
  }

};

TEST_F(DbaseQueryTest, MaintenanceStatementsChangeTheFilesAsAnotherReaderSeesThem) {
  run("update estudia set igrado=igrado+1 where (sitfinal=1 or sitfinal=4 or sitfinal is null) and  igrado!=-99", true);
  EXPECT_EQ(query_.RowsAffected(), 3);
  run("delete from estudia where igrado>11", true);
  EXPECT_EQ(query_.RowsAffected(), 1);
  run("update estudia set sitfinal=null, obs=null, subido=true", true);
  EXPECT_EQ(query_.RowsAffected(), 4);
  run("insert into grupos (igrado,igrupo) SELECT distinct  igrado,igrupo from estudia where "
      "cast(igrado as char(3))||igrupo not in (select cast(igrado as char(3))||igrupo from grupos)",
      true);
  EXPECT_EQ(query_.RowsAffected(), 4);

  EXPECT_EQ(dump("estudia.dbf", "nombre igrado sitfinal subido obs"),
            "Peña José|6|None|True|\n"
            "Ana|11|None|True|\n"
            "Luis|-99|None|True|\n"
            "Iñaki|4|None|True|\n");
  EXPECT_EQ(dump("grupos.dbf", "igrado igrupo"), "5|A\n6|A\n11|B\n-99|C\n4|B\n");
}

// Only the fields an UPDATE sets change: every other byte of the records,
// and the memo file, stay as python3-dbf wrote them.
TEST_F(DbaseQueryTest, AnUpdateChangesOnlyTheFieldsItSets) {
  const fs::path dbf = folder_ / "estudia.dbf", dbt = folder_ / "estudia.dbt";
  const std::string before = readFile(dbf), memos = readFile(dbt);
  run("update estudia set igrupo = 'Z'");
  EXPECT_EQ(query_.RowsAffected(), 5);
  const std::string after = readFile(dbf);
  EXPECT_EQ(readFile(dbt), memos);
  ASSERT_EQ(after.size(), before.size());
  // Header: date of last update at bytes 1-3, header and record length at
  // 8-9 and 10-11 (little-endian). IGRUPO follows the deleted flag, NOMBRE
  // C(20) and IGRADO N(4): record bytes 25-26.
  auto le16 = [&](size_t at) { return static_cast<size_t>(static_cast<unsigned char>(before[at]) | static_cast<unsigned char>(before[at + 1]) << 8); };
  const size_t header = le16(8), record = le16(10);
  for (size_t i = 0; i < before.size(); ++i) {
    if (before[i] == after[i]) continue;
    const bool date = i >= 1 && i <= 3;
    const bool igrupo = i >= header && (i - header) % record >= 25 && (i - header) % record <= 26;
    EXPECT_TRUE(date || igrupo) << "byte " << i << " changed";
  }
  EXPECT_EQ(dump("estudia.dbf", "nombre igrupo obs"),
            "Peña José|Z|buen año\nAna|Z|\nLuis|Z|egresado\nEva|Z|\nIñaki|Z|nuevo\n");
}

// An UPDATE writes each row while its scan is on it: over many scan buffers
// and file pages, a row the update moves into its own WHERE is not met
// again, a deleted record stays as it is, and a failure on a late row undoes
// the rows written before it.
TEST_F(DbaseQueryTest, AnUpdateOverManyPagesWritesEachRowOnceOrNone) {
  const fs::path dbf = folder_ / "many.dbf";
  python("t = dbf.Table(r'" + hostPath(dbf) + "', 'N N(6,0); PAD C(60)', dbf_type='db3')\n"
         "t.open(dbf.READ_WRITE)\n"
         "for i in range(5000): t.append((i, 'x' * (i % 60)))\n"
         "dbf.delete(t[7])\n"
         "t.close()\n");
  const std::string before = readFile(dbf);
  EXPECT_NE(errorOf("update many set n = case when n = 4000 then n / 0 else n + 1 end"), "no error");
  EXPECT_EQ(readFile(dbf), before);

  run("update many set n = n + 1 where n < 2500");
  EXPECT_EQ(query_.RowsAffected(), 2499);
  std::string expected;
  for (int i = 0; i < 5000; ++i)
    if (i != 7) expected += std::to_string(i < 2500 ? i + 1 : i) + "|" + std::string(i % 60, 'x') + "\n";
  EXPECT_EQ(dump("many.dbf", "n pad"), expected);
}

TEST_F(DbaseQueryTest, ATableFilePutBackWithItsOldTimesAndSizeIsOpenedAfresh) {
  run("select * from estudia", false);
  // A copy put in the table's place, as restoring a backup does: same
  // size, same modification time, another file.
  const fs::path table = folder_ / "estudia.dbf", copy = folder_ / "copia.tmp";
  fs::copy_file(table, copy);
  fs::last_write_time(copy, fs::last_write_time(table));
  fs::rename(copy, table);
  run("update estudia set igrado = 7", true);
  EXPECT_EQ(dump("estudia.dbf", "igrado"), "7\n7\n7\n7\n7\n") << "the change reached the file in the folder";
}

TEST_F(DbaseQueryTest, ResultsShowTheTablesTextDatesAndMemos) {
  run("select nombre, fnac, obs, subido from estudia where fnac is not null order by fnac", false);
  ASSERT_FALSE(query_.Eof());
  EXPECT_EQ(query_.FieldByName("nombre").AsString(), "Luis");
  EXPECT_EQ(query_.FieldByName("fnac").AsString(), "2009-12-31");
  EXPECT_EQ(query_.FieldByName("obs").AsString(), "egresado");
  EXPECT_EQ(query_.FieldByName("subido").AsString(), "False");
  query_.Next();
  EXPECT_EQ(query_.FieldByName("nombre").AsString(), "Peña José");
  EXPECT_EQ(query_.FieldByName("obs").AsString(), "buen año");
  query_.Next();
  EXPECT_TRUE(query_.Eof());

  run("select count(*) from estudia where fnac < '1/1/2010'", false);
  EXPECT_EQ(query_.Fields(0).AsString(), "1");
}

TEST_F(DbaseQueryTest, AStatementThatFailsHalfwayLeavesEveryFileAsItWas) {
  const std::string dbf = readFile(folder_ / "estudia.dbf");
  const std::string dbt = readFile(folder_ / "estudia.dbt");
  // The first rows fit NOMBRE C(20); the last one does not.
  try {
    run("update estudia set obs = 'cambiado', nombre = case when igrado = 3 then 'un nombre demasiado largo' "
        "else nombre end",
        true);
    FAIL() << "the update should not fit";
  } catch (const EDBEngineError& e) {
    EXPECT_NE(std::string(e.what()).find("NOMBRE"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("estudia.dbf"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(" in statement: update estudia set obs"), std::string::npos) << e.what();
  }
  // The function that writes an update's rows writes nothing when a script calls it.
  for (const char* statement : {"select lsql_update_row(rowid, 'x') from estudia",
                                "update grupos set igrupo = (select lsql_update_row(rowid, 'x') from estudia)"})
    EXPECT_NE(errorOf(statement).find("lsql_update_row is not available here"), std::string::npos) << statement;
  EXPECT_EQ(readFile(folder_ / "estudia.dbf"), dbf);
  EXPECT_EQ(readFile(folder_ / "estudia.dbt"), dbt);
  for (const auto& entry : fs::directory_iterator(folder_)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "estudia.dbf" || name == "estudia.dbt" || name == "grupos.dbf" ||
                name == storage::kLockFileName)
        << "left behind: " << name;
  }
}

// Data definition and writes keep the production index (.mdx) in step with
// the records, statement after statement.
TEST_F(DbaseQueryTest, IndexesMadeByStatementsStayCurrentThroughWritesAndAlterTable) {
  const fs::path table = folder_ / "estudia.dbf";
  auto indexProblems = [&] { return dbase::checkProductionIndex(table).problems; };
  run("create index nombre on estudia (nombre)");
  run("create unique desc index gradogrupo on estudia (igrado, igrupo)");
  EXPECT_TRUE(fs::exists(folder_ / "estudia.mdx"));
  EXPECT_EQ(indexProblems(), std::vector<std::string>{});
  run("update estudia set igrado = igrado + 1 where igrado > 0");
  run("delete from estudia where nombre = 'Ana'");
  run("insert into estudia (nombre, igrado, igrupo) values ('Zulema', 1, 'A')");
  EXPECT_EQ(indexProblems(), std::vector<std::string>{});

  EXPECT_NE(errorOf("alter table estudia drop column igrupo").find("GRADOGRUPO"), std::string::npos);
  run("alter table estudia add column nota char(5), drop column subido");
  run("update estudia set nota = 'bien' where igrado = 6");
  EXPECT_EQ(indexProblems(), std::vector<std::string>{});
  EXPECT_EQ(dump("estudia.dbf", "nombre igrado nota obs"),
            "Peña José|6|bien|buen año\nLuis|-99||egresado\nEva|13||\nIñaki|4||nuevo\nZulema|1||\n");

  run("drop index estudia.nombre");
  run("drop index estudia.gradogrupo");
  EXPECT_FALSE(fs::exists(folder_ / "estudia.mdx"));
  EXPECT_EQ(readFile(table)[28], '\0');
}

TEST_F(DbaseQueryTest, TextTheCodePageCannotHoldIsRefused) {
  try {
    run("update estudia set nombre = 'Łukasz' where igrado = 5", true);
    FAIL();
  } catch (const EDBEngineError& e) {
    EXPECT_NE(std::string(e.what()).find("NOMBRE"), std::string::npos) << e.what();
  }
  EXPECT_EQ(dump("estudia.dbf", "nombre"), "Peña José\nAna\nLuis\nEva\nIñaki\n");
}

TEST_F(DbaseQueryTest, HintStatementCopiesBetweenTablesByPosition) {
  python("t = dbf.Table(r'" + hostPath(folder_ / "copia.dbf") +
         "', 'NOMBRE C(20); IGRADO N(4,0); IGRUPO C(2)', dbf_type='db3', codepage='cp1252')\n"
         "t.open(dbf.READ_WRITE)\nt.close()\n");
  run("insert into copia.dbf (nombre, igrado, igrupo) select nombre, igrado, igrupo from estudia.dbf where igrado > 0",
      true);
  EXPECT_EQ(query_.RowsAffected(), 4);
  EXPECT_EQ(dump("copia.dbf", "nombre igrado igrupo"), "Peña José|5|A\nAna|11|B\nEva|12|A\nIñaki|3|B\n");
}

TEST_F(DbaseQueryTest, TablesThatNameNoCodePageUseTheSessionsDefault) {
  // As LibreOffice Calc saves a sheet as dBASE: no language driver byte.
  std::fstream file(folder_ / "grupos.dbf", std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(29);
  file.put('\0');
  file.close();
  Session.SetDefaultCodePage("windows-1252");
  run("update grupos set igrupo = 'Ñ'", true);
  run("select igrupo from grupos", false);
  EXPECT_EQ(query_.Fields(0).AsString(), "Ñ");
  Session.SetDefaultCodePage("");
  EXPECT_EQ(readFile(folder_ / "grupos.dbf").substr(readFile(folder_ / "grupos.dbf").size() - 3, 2), "\xd1 ");
}

}  // namespace

namespace {

std::string ogrinfo(const fs::path& table) {
  std::string out;
  testing_support::runHostCommand("ogrinfo -ro -al -q '" + hostPath(table) + "' 2>&1", out);
  return out;
}

class DbaseCreateTest : public engine::testing::FolderQueryTest {};

TEST_F(DbaseCreateTest, MoneyAndBareFloatBecomeNumericFieldsWithFourDecimals) {
  run("create table caja.dbf (saldo money, tasa float, total numeric, c float(10,2))");
  run("insert into caja.dbf values (-1234567890.1234, 0.0625, 42, 99.5)");
  const fs::path file = folder_ / "caja.dbf";
  EXPECT_EQ(python("t = dbf.Table(r'" + hostPath(file) + "')\nt.open()\nprint(t.structure())\n"
                   "for r in t: print(list(r))\nt.close()\n"),
            "['saldo N(19,4)', 'tasa N(19,4)', 'total N(19,0)', 'c N(10,2)']\n"
            "[-1234567890.1234, 0.0625, 42, 99.5]\n");
  const std::string gdal = ogrinfo(file);
  EXPECT_NE(gdal.find("SALDO (Real) = -1234567890.1234"), std::string::npos) << gdal;
  EXPECT_NE(gdal.find("TASA (Real) = 0.0625"), std::string::npos) << gdal;
  // Wider than dBASE III holds: refused before any file is made.
  EXPECT_NE(errorOf("create table ancha.dbf (a numeric(20,2))").find("do not fit a dBASE field"), std::string::npos);
  EXPECT_FALSE(fs::exists(folder_ / "ancha.dbf"));
}

// Field names in the table's code page (windows-1251 here, by its FoxPro
// mark 0xC9) are named in statements as they read; GDAL shows the same
// names and the changed value.
class DbaseFieldNames : public engine::testing::FolderQueryTest {};

TEST_F(DbaseFieldNames, BeyondAsciiAreNamedInStatements) {
  const auto descriptor = [](const std::string& name) {
    std::string d(32, '\0');
    d.replace(0, name.size(), name);
    d[11] = 'C';
    d[16] = 8;
    return d;
  };
  std::string header(32, '\0');
  header[0] = 0x03, header[1] = 124, header[2] = 3, header[3] = 7, header[4] = 1;
  header[8] = 32 + 64 + 1, header[10] = 17, header[29] = static_cast<char>(0xC9);
  const std::string name = "\xC8\xCC\xDF", city = "\xC3\xCE\xD0\xCE\xC4";  // ИМЯ, ГОРОД
  std::ofstream(folder_ / "clientes.dbf", std::ios::binary)
      << header << descriptor(name) << descriptor(city) << '\r' << " \xC8\xE2\xE0\xED    \xCC\xEE\xF1\xEA\xE2\xE0  " << '\x1A';
  EXPECT_EQ(rows("SELECT ГОРОД FROM clientes WHERE ИМЯ = 'Иван'"), std::vector<std::string>{"Москва"});
  run("UPDATE clientes SET ГОРОД = 'Казань' WHERE ИМЯ = 'Иван'");
  EXPECT_EQ(query_.RowsAffected(), 1);
  std::string shown;
  testing_support::runHostCommand("ogrinfo -ro -al -q '" + hostPath(folder_ / "clientes.dbf") + "' 2>&1", shown);
  EXPECT_NE(shown.find("ГОРОД (String) = Казань"), std::string::npos) << shown;

  // ALTER TABLE names them too. (Index keys are refused over them: the key
  // expressions we compute name fields in ASCII.)
  EXPECT_NE(errorOf("CREATE INDEX PORNOMBRE ON clientes.dbf (ИМЯ)").find("has no column ИМЯ"), std::string::npos);
  run("ALTER TABLE clientes.dbf DROP ГОРОД");
  EXPECT_EQ(rows("SELECT * FROM clientes"), std::vector<std::string>{"Иван"});
}

}  // namespace
