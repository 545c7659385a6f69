// Statements through the query object against Paradox tables: the sample
// school database, statements across Paradox and dBASE, key violations and
// protected tables. pxlib, an independent reader, checks what we wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

#include "engine/query_test_support.h"
#include "engine/session.h"
#include "formats/paradox/testing/px_oracle.h"
#include "sysutils/testing/test_data.h"
#include "storage/table_lock.h"

namespace fs = std::filesystem;
using paradox::testing::oracleDump;

namespace {

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int fieldIndex(const paradox::testing::OracleDump& dump, const std::string& name) {
  for (size_t i = 0; i < dump.fieldNames.size(); ++i)
    if (dump.fieldNames[i] == name) return static_cast<int>(i);
  ADD_FAILURE() << "no field " << name;
  return 0;
}

// A copy of the sample school database per test.
class EscuelaTest : public engine::testing::FolderQueryTest {
 protected:
  void SetUp() override {
    FolderQueryTest::SetUp();
    for (const auto& entry : fs::directory_iterator(fs::path(TESSALINE_SOURCE_DIR) / "examples" / "escuela")) {
      const std::string ext = entry.path().extension().string();
      if (ext == ".db" || ext == ".px" || ext == ".mb" || ext == ".dbf") fs::copy(entry.path(), folder_);
    }
  }

  paradox::testing::OracleDump dump(const std::string& table) {
    const fs::path blobs = folder_ / (fs::path(table).stem().string() + ".mb");
    return oracleDump(folder_ / table, fs::exists(blobs) ? blobs : fs::path());
  }
};

TEST_F(EscuelaTest, TheYearChangeScriptRunsThroughAndPxlibReadsTheResult) {
  const char* script[] = {
      "update estudiantes set igrado=igrado+1 where (situacionfinal=1 or situacionfinal=4 or situacionfinal is null) "
      "and  igrado!=-99",
      "update estudiantes set situacionfinal=null, observaciones=null, motivoentrbod=null, gradoantesbod=null, "
      "estapazsalvo=true",
      "delete from estudiantes where igrado>11",
      "delete from notas",
      "update config set anioactual=2019",
      "update orvmaterias set subido=false",
      "update orvprofesores set subido=false",
      "update estudiantes set subido=false",
      "update movmat set subido=false",
      "insert into grupos (igrado,igrupo) SELECT distinct  igrado,igrupo from estudiantes where cast(igrado as "
      "char(3))||igrupo not in (select cast(igrado as char(3))||igrupo from grupos)",
      "delete from conceval",
  };
  for (const char* statement : script) run(statement);

  const auto estudiantes = dump("estudiantes.db");
  ASSERT_FALSE(estudiantes.rows.empty());
  const int grado = fieldIndex(estudiantes, "igrado"), grupo = fieldIndex(estudiantes, "igrupo");
  const int situacion = fieldIndex(estudiantes, "situacionfinal"), subido = fieldIndex(estudiantes, "subido");
  std::set<std::pair<std::string, std::string>> studentGroups;
  for (const auto& row : estudiantes.rows) {
    EXPECT_LE(std::stoi(row[static_cast<size_t>(grado)]), 11);
    EXPECT_EQ(row[static_cast<size_t>(situacion)], "NULL");
    EXPECT_NE(row[static_cast<size_t>(subido)], "1");
    if (row[static_cast<size_t>(grupo)] != "NULL") studentGroups.insert({row[static_cast<size_t>(grado)], row[static_cast<size_t>(grupo)]});
  }
  EXPECT_TRUE(dump("notas.db").rows.empty());
  EXPECT_TRUE(dump("conceval.db").rows.empty());
  const auto config = dump("config.db");
  ASSERT_EQ(config.rows.size(), 1u);
  EXPECT_EQ(config.rows[0][static_cast<size_t>(fieldIndex(config, "anioactual"))], "2019");

  // Every group that has students now exists.
  const auto grupos = dump("grupos.db");
  std::set<std::pair<std::string, std::string>> groups;
  for (const auto& row : grupos.rows) {
    groups.insert({row[static_cast<size_t>(fieldIndex(grupos, "igrado"))], row[static_cast<size_t>(fieldIndex(grupos, "igrupo"))]});
  }
  for (const auto& g : studentGroups) EXPECT_TRUE(groups.count(g)) << g.first << g.second;
}

TEST_F(EscuelaTest, TheHintCopiesTheDbaseTableIntoTheParadoxOneAndBack) {
  run("insert into mvtpptal.db (imvtPptal, tipoMvtPptal, icuenta,tipocuenta,ingreso,egreso) select * from mvtpptal.dbf");
  EXPECT_EQ(query_.RowsAffected(), 25);
  const auto copied = dump("mvtpptal.db");
  ASSERT_EQ(copied.rows.size(), 25u);
  EXPECT_EQ(copied.rows[0][1], "IN");

  run("delete from mvtpptal.dbf");
  run("insert into mvtpptal.dbf select * from mvtpptal.db where ingreso > 0");
  const auto withIncome =
      std::count_if(copied.rows.begin(), copied.rows.end(), [](const auto& row) { return std::stod(row[4]) > 0; });
  EXPECT_EQ(query_.RowsAffected(), withIncome);
  run("select count(*) from mvtpptal.dbf", false);
  EXPECT_EQ(query_.Fields(0).AsString(), std::to_string(withIncome));
}

TEST_F(EscuelaTest, AValueThatDoesNotFitTheTargetChangesNothing) {
  const auto before = engine::testing::folderFiles(folder_);
  const struct {
    const char* statement;
    const char* field;
  } cases[] = {
      // Short field, and text longer than its Alpha field
      {"update estudiantes set igrado = igrado + 40000", "igrado"},
      {"update grupos set igrupo = igrupo || 'xyz'", "igrupo"},
      // dBASE N(10,0) into Paradox and back
      {"insert into mvtpptal.dbf (imvtpptal, tipomvtppt) values (12345678901, 'IN')", "IMVTPPTAL"},
  };
  for (const auto& c : cases) {
    const std::string error = errorOf(c.statement);
    EXPECT_NE(error.find(c.field), std::string::npos) << c.statement << " -> " << error;
  }
  EXPECT_EQ(engine::testing::folderFiles(folder_), before);
}

TEST_F(EscuelaTest, ADuplicateKeyIsAKeyViolationThatChangesNothing) {
  const auto before = engine::testing::folderFiles(folder_);
  const std::string error = errorOf("insert into config select * from config");
  EXPECT_NE(error.find("Key violation"), std::string::npos) << error;
  EXPECT_NE(error.find("config"), std::string::npos) << error;
  EXPECT_EQ(engine::testing::folderFiles(folder_), before);
}

TEST_F(EscuelaTest, AnEqualityOnTheKeyFindsTheRow) {
  run("select idestudiante, nombres from estudiantes where idestudiante = 1007", false);
  ASSERT_FALSE(query_.Eof());
  EXPECT_EQ(query_.FieldByName("idestudiante").AsString(), "1007");
  query_.Next();
  EXPECT_TRUE(query_.Eof());
}

// An UPDATE hands the table only the columns it sets: every other field,
// the memo file and, unless the key changes, the primary index keep their
// bytes, and pxlib reads the result.
TEST_F(EscuelaTest, AnUpdateLeavesTheFieldsItDoesNotSetAsTheyWere) {
  struct Case {
    const char* name;
    const char* statement;
    std::vector<std::string> setFields;
    bool keyChanges;
  };
  const Case cases[] = {
      {"a plain field of every row", "update estudiantes set igrupo = 'Z'", {"igrupo"}, false},
      {"the key set to itself", "update estudiantes set idestudiante = idestudiante, nombres = 'Otro' where igrado = 5",
       {"nombres"}, false},
      {"the key moved past the last row", "update estudiantes set idestudiante = idestudiante + 100000 where idestudiante = 1007",
       {"idestudiante"}, true},
  };
  const fs::path master = folder_ / "master";
  fs::create_directories(master);
  for (const char* family : {"estudiantes.db", "estudiantes.px", "estudiantes.mb"}) fs::copy(folder_ / family, master / family);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* family : {"estudiantes.db", "estudiantes.px", "estudiantes.mb"})
      fs::copy(master / family, folder_ / family, fs::copy_options::overwrite_existing);
    const auto before = dump("estudiantes.db");
    const std::string px = readFile(folder_ / "estudiantes.px"), mb = readFile(folder_ / "estudiantes.mb");
    run(c.statement);
    EXPECT_GT(query_.RowsAffected(), 0);
    const auto after = dump("estudiantes.db");
    EXPECT_EQ(readFile(folder_ / "estudiantes.mb"), mb);
    if (!c.keyChanges) {
      EXPECT_EQ(readFile(folder_ / "estudiantes.px"), px);
    }
    // The rows without the fields set are the same rows.
    auto without = [&](std::vector<std::vector<std::string>> rows) {
      for (auto& row : rows)
        for (const std::string& field : c.setFields) row[static_cast<size_t>(fieldIndex(before, field))].clear();
      std::sort(rows.begin(), rows.end());
      return rows;
    };
    EXPECT_EQ(without(after.rows), without(before.rows));
    // pxlib reads the keys in order.
    std::vector<long> keys;
    for (const auto& row : after.rows) keys.push_back(std::stol(row[0]));
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    if (c.keyChanges) {
      EXPECT_EQ(keys.back(), 101007);
    }
  }
}

TEST_F(EscuelaTest, AnUpdateOfOtherFieldsNeedsNoMemoFile) {
  fs::remove(folder_ / "estudiantes.mb");
  run("update estudiantes set subido = true, nombres = 'Otro' where igrado = 5");
  const std::int64_t changed = query_.RowsAffected();
  EXPECT_GT(changed, 0);
  run("select count(*) from estudiantes where nombres = 'Otro' and subido", false);
  EXPECT_EQ(query_.Fields(0).AsString(), std::to_string(changed));
  EXPECT_FALSE(fs::exists(folder_ / "estudiantes.mb"));
}

// Protected tables open with the session's passwords only.
class ProtectedTableTest : public engine::testing::FolderQueryTest {};

TEST_F(ProtectedTableTest, TheSessionPasswordOpensItAndNothingElseDoes) {
  fs::copy(sysutils::testing::testDataFile("paradox/encrypt/encrypted.db"), folder_);
  const auto before = engine::testing::folderFiles(folder_);
  const std::string error = errorOf("update encrypted set " + std::string("x = x"));
  EXPECT_NE(error.find("password"), std::string::npos) << error;
  // The folder's name holds the process id, which may hold "123" too.
  std::string withoutFolder = error;
  for (auto at = withoutFolder.find(folder_.string()); at != std::string::npos; at = withoutFolder.find(folder_.string()))
    withoutFolder.erase(at, folder_.string().size());
  EXPECT_EQ(withoutFolder.find("123"), std::string::npos) << error;
  EXPECT_EQ(engine::testing::folderFiles(folder_), before);

  Session.AddPassword("123");
  run("select count(*) from encrypted", false);
  EXPECT_NE(query_.Fields(0).AsString(), "0");
}

class NewParadoxTableTest : public engine::testing::FolderQueryTest {
 protected:
  void TearDown() override {
    Session.SetParadoxBlockSize(0);
    FolderQueryTest::TearDown();
  }
};

TEST_F(NewParadoxTableTest, CreateTableMakesTheBlocksTheSessionAsks) {
  Session.SetParadoxBlockSize(32768);
  run("create table grande.db (id integer, nombre char(30), primary key (id))");
  run("insert into grande.db values (1, 'uno')");
  EXPECT_EQ(readFile(folder_ / "grande.db").at(5), 32);  // header byte 0x05: the block size in KiB
  EXPECT_EQ(oracleDump(folder_ / "grande.db").rows.size(), 1u);
  Session.SetParadoxBlockSize(8192);
  const std::string error = errorOf("create table raro.db (id integer)");
  EXPECT_NE(error.find("ParadoxBlockSize"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(folder_ / "raro.db"));
}

TEST_F(NewParadoxTableTest, NewKeysRepeatedAmongThemselvesAreAKeyViolationThatChangesNothing) {
  run("create table t.db (id integer, n integer, primary key (id))");
  for (int i = 1; i <= 3; ++i) run("insert into t.db values (" + std::to_string(i) + ", 0)");
  const auto before = engine::testing::folderFiles(folder_);
  for (const char* statement : {"update t.db set id = 7", "insert into t.db select a.id + 10, a.n from t.db a, t.db b"}) {
    const std::string error = errorOf(statement);
    EXPECT_NE(error.find("Key violation"), std::string::npos) << statement << " -> " << error;
    EXPECT_EQ(engine::testing::folderFiles(folder_), before) << statement;
  }
}

}  // namespace
