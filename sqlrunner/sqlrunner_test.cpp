#include "sqlrunner/sqlrunner.h"

#include <gtest/gtest.h>

#include <fstream>

#include "engine/connection.h"
#include "engine/memory_table_test_support.h"
#include "engine/query.h"

namespace {

TEST(IsExecutedStatement, FindsAKeywordWithItsSpaceAnywhereInAnyCase) {
  const struct {
    const char* statement;
    bool executed;
  } cases[] = {
      {"insert into t values (1)", true},
      {"Delete from t", true},
      {"uPdAtE t set a=1", true},
      {"create table x (a char(1))", true},
      {"alter table x add b char(1)", true},
      {"drop table x", true},
      {"insert into mvtpptal.db (a) select * from mvtpptal.dbf", true},
      {"select * from t where nombre = 'DELETE me'", true},  // the keyword test does not know quotes
      {"select lastupdate from t", true},                    // a column ending in update, then a space
      {"select a from t order by lastupdate", false},        // at the very end: no space

      {"delete\tfrom t", false},  // a tab is not the keyword's space
      {"select * from t where a = 'x' order by drop", false},
      {"select * from t", false},
      {"   ", false},
      {"inserción from t", false},  // only a to z are upper-cased
  };
  for (const auto& c : cases) EXPECT_EQ(IsExecutedStatement(QString::fromUtf8(c.statement)), c.executed) << c.statement;
}

TEST(IsExecutedStatement, ClassifiesStatementsLongerThanTheClassicBufferOnTheirWholeText) {
  const QString padding(3000, QLatin1Char(' '));
  EXPECT_TRUE(IsExecutedStatement(QStringLiteral("select 1") + padding + QStringLiteral("delete ")));
  EXPECT_FALSE(IsExecutedStatement(QStringLiteral("select 1") + padding));
}

TEST(EjecutarSQL, ExecutesOrOpensAgainstThePathItIsGiven) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::temp_directory_path() / ("tessaline-runner-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  std::ofstream(folder / "t.db").put('x');
  engine::testing::MemoryTableData data;
  data.columns = {storage::Column{.name = "a", .kind = storage::ColumnKind::Integer}};
  data.rows = {std::vector<storage::Value>{storage::Value::integer(1)}};
  engine::setTableOpener([&](const fs::path& file, const storage::OpenOptions&) {
    return std::make_unique<engine::testing::MemoryTable>(file, data);
  });

  TQuery query;
  const QString path = QString::fromStdString(folder.string());
  EjecutarSQL(path, query, QStringLiteral("insert into t (a) values (2)"));
  EXPECT_FALSE(query.Active());
  EXPECT_EQ(query.RowsAffected(), 1);
  EXPECT_EQ(query.DatabaseName(), folder.string());

  EjecutarSQL(path, query, QStringLiteral("select a from t order by a"));
  ASSERT_TRUE(query.Active());
  EXPECT_EQ(query.Fields(0).AsString(), "1");
  EXPECT_EQ(query.SQL.Text(), "select a from t order by a\r\n");

  // A SELECT with a keyword inside runs through ExecSQL and lists nothing.
  EjecutarSQL(path, query, QStringLiteral("select a from t where 'update ' <> ''"));
  EXPECT_FALSE(query.Active());
  EXPECT_EQ(query.FieldCount(), 0);

  EXPECT_THROW(EjecutarSQL(path, query, QStringLiteral("selct a from t")), EDBEngineError);
  engine::setTableOpener(nullptr);
  fs::remove_all(folder);
}

}  // namespace
