// Equality joins on columns that are no key: the inner table is looked up
// in a hash of the join column. Every statement must give what the nested
// loop gives (the same statement with the join column hidden from the
// planner by a unary +).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sqlite3.h>

#include "engine/connection.h"
#include "engine/query_test_support.h"
#include "engine/row_progress.h"
#include "formats/dbase/dbase_table.h"

namespace {

using storage::Column;
using storage::ColumnKind;
using storage::Value;

class HashJoinTest : public engine::testing::FolderQueryTest {
 protected:
  void SetUp() override {
    FolderQueryTest::SetUp();
    // alumnos: 300 rows; grp repeats, some are null; name repeats.
    for (const char* name : {"alumnos.dbf", "alumnos2.dbf"}) {
      const auto file = folder_ / name;
      dbase::createDbaseTable(file,
                              {Column{.name = "ID", .kind = ColumnKind::Integer, .size = 6},
                               Column{.name = "GRP", .kind = ColumnKind::Integer, .size = 4},
                               Column{.name = "NAME", .kind = ColumnKind::Text, .size = 10},
                               Column{.name = "VAL", .kind = ColumnKind::Number, .size = 8, .decimals = 2}},
                              "windows-1252");
      auto table = dbase::openDbaseTable(file, {});
      table->begin();
      for (int i = 0; i < 300; ++i)
        table->insert({Value::integer(i), i % 31 == 0 ? Value::null() : Value::integer(i % 17),
                       Value::text("n" + std::to_string(i % 23)), Value::real(i / 4.0)});
      table->commit();
    }
    // grupos: 40 rows; CODE holds the group as text, some written "05" or " 7".
    const auto file = folder_ / "grupos.dbf";
    dbase::createDbaseTable(file,
                            {Column{.name = "GRP", .kind = ColumnKind::Number, .size = 6, .decimals = 1},
                             Column{.name = "CODE", .kind = ColumnKind::Text, .size = 4},
                             Column{.name = "NAME", .kind = ColumnKind::Text, .size = 10},
                             Column{.name = "LABEL", .kind = ColumnKind::Text, .size = 12}},
                            "windows-1252");
    auto table = dbase::openDbaseTable(file, {});
    table->begin();
    for (int i = 0; i < 40; ++i) {
      const int g = i % 20;
      const std::string code = i % 5 == 0 ? "0" + std::to_string(g) : i % 7 == 0 ? "x" : std::to_string(g);
      table->insert({i == 39 ? Value::null() : Value::real(g + (i == 38 ? 0.5 : 0.0)), Value::text(code),
                     Value::text("n" + std::to_string(i % 29)), Value::text("g" + std::to_string(i % 6))});
    }
    table->commit();
  }

  // SQLite's plan for `sql`, with {alumnos} and {grupos} for the tables.
  std::string plan(const std::string& sql) { return planOf(sql, {{"alumnos", "alumnos"}, {"grupos", "grupos"}}); }
};

TEST_F(HashJoinTest, JoinsGiveWhatTheNestedLoopGives) {
  struct Case {
    std::string hashed, nested;
  };
  const std::vector<Case> cases = {
      // integer = real, with nulls on both sides and an 18.5 that matches nothing
      {"select a.id, g.label from alumnos a join grupos g on a.grp = g.grp order by 1, 2",
       "select a.id, g.label from alumnos a join grupos g on (a.grp = g.grp) = 1 order by 1, 2"},
      // text = text, GROUP BY over the join
      {"select g.label, count(*), sum(a.val) from alumnos a, grupos g where a.name = g.name group by g.label order by 1",
       "select g.label, count(*), sum(a.val) from alumnos a, grupos g where (a.name = g.name) = 1 group by g.label order by 1"},
      // integer = text: "05" reads as 5, "x" as no number
      {"select a.id, g.code from alumnos a join grupos g on a.grp = g.code order by 1, 2",
       "select a.id, g.code from alumnos a join grupos g on (a.grp = g.code) = 1 order by 1, 2"},
      {"select a.id, g.label from alumnos a left join grupos g on g.grp = a.grp order by 1, 2",
       "select a.id, g.label from alumnos a left join grupos g on (g.grp = a.grp) = 1 order by 1, 2"},
      // correlated subquery
      {"select a.id, (select max(g.label) from grupos g where g.name = a.name) from alumnos a order by 1",
       "select a.id, (select max(g.label) from grupos g where (g.name = a.name) = 1) from alumnos a order by 1"},
      // self join
      {"select a.id, count(b.id) from alumnos a join alumnos b on a.name = b.name group by a.id order by 1",
       "select a.id, count(b.id) from alumnos a join alumnos b on (a.name = b.name) = 1 group by a.id order by 1"},
  };
  for (const Case& c : cases) {
    const auto expected = rows(c.nested);
    EXPECT_FALSE(expected.empty()) << c.nested;
    EXPECT_EQ(rows(c.hashed), expected) << c.hashed;
  }
}

TEST_F(HashJoinTest, ThePlannerLooksTheInnerTableUp) {
  // One side is a lookup (idxNum 0x1000 and up), not a scan per outer row.
  const std::string join = plan("select count(*) from {alumnos} a join {grupos} g on a.name = g.name");
  EXPECT_NE(join.find("VIRTUAL TABLE INDEX 0:"), std::string::npos) << join;
  EXPECT_NE(join.find("VIRTUAL TABLE INDEX 1"), std::string::npos) << join;
  // A value known before the scan is no join: the scan stays.
  const std::string constant = plan("select * from {alumnos} where name = 'n1'");
  EXPECT_NE(constant.find("VIRTUAL TABLE INDEX 0:"), std::string::npos) << constant;
}

// SQLite opens a cursor of its own for each outer row of a correlated
// subquery: the hash outlives them, so the inner table is not read again
// per outer row (300 x 40 rows in a nested loop).
TEST_F(HashJoinTest, ACorrelatedSubqueryReadsItsTableOnce) {
  for (const char* sql : {"select a.id, (select max(g.label) from grupos g where g.name = a.name) from alumnos a",
                          "update alumnos set val = (select max(g.grp) from grupos g where g.name = alumnos.name)"}) {
    const std::int64_t before = engine::rowsVisited();
    run(sql);
    EXPECT_LT(engine::rowsVisited() - before, 1500) << sql;
  }
}

TEST_F(HashJoinTest, WritesThatReadTheirOwnTableSeeTheirChanges) {
  // The same deletes and updates on two copies, one through the hash.
  run("delete from alumnos where exists (select 1 from alumnos o where o.name = alumnos.name and o.id > alumnos.id + 250)");
  run("delete from alumnos2 where exists (select 1 from alumnos2 o where (o.name = alumnos2.name) = 1 and o.id > alumnos2.id + 250)");
  run("update alumnos set val = (select sum(g.grp) from grupos g where g.grp = alumnos.grp) where id < 100");
  run("update alumnos2 set val = (select sum(g.grp) from grupos g where (g.grp = alumnos2.grp) = 1) where id < 100");
  const auto expected = rows("select * from alumnos2 order by id");
  EXPECT_LT(expected.size(), 300u);
  EXPECT_EQ(rows("select * from alumnos order by id"), expected);
}

}  // namespace
