// UPDATE statements that leave every row of a Paradox table where it is are
// written through the journal as the scan reaches each row. Whatever way the
// scan reaches them (the whole chain, a key range, a secondary index), the
// table must end up as the statement says, or exactly as it was when the
// statement fails; the table is big enough for the journal to write pages
// out before the end.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "engine/query_test_support.h"
#include "formats/paradox/paradox_table.h"
#include "formats/paradox/table_check.h"
#include "formats/paradox/testing/px_oracle.h"
#include "storage/value.h"

namespace fs = std::filesystem;
using storage::ColumnKind;
using storage::Value;

namespace {

struct Row {
  std::string name;
  long n;
  long grp;
  bool operator==(const Row&) const = default;
};
using Rows = std::map<long, Row>;

// 60,000 rows of 52 bytes: some 3 MB of 2 KiB blocks.
constexpr int kRows = 60000;

class ParadoxUpdateScanTest : public engine::testing::FolderQueryTest {
 protected:
  void SetUp() override {
    FolderQueryTest::SetUp();
    const std::vector<storage::Column> columns{{.name = "Id", .kind = ColumnKind::Integer, .formatType = "I"},
                                               {.name = "Name", .kind = ColumnKind::Text, .size = 40},
                                               {.name = "N", .kind = ColumnKind::Integer, .formatType = "I"},
                                               {.name = "Grp", .kind = ColumnKind::Integer, .formatType = "I"}};
    paradox::createParadoxTable(folder_ / "big.db", columns, 1);
    auto table = paradox::openParadoxTable(folder_ / "big.db", {});
    table->begin();
    for (long id = 0; id < kRows; ++id) {
      // The last rows' names are long: a statement that lengthens every name
      // fails only near the end.
      Row row{"r" + std::to_string(id) + std::string(id >= kRows - 100 ? 30 : 0, '.'), id, id % 97};
      table->insert({Value::integer(id), Value::text(row.name), Value::integer(row.n), Value::integer(row.grp)});
      model_[id] = row;
    }
    table->commit();
    run("create index grp on big.db (grp)");
  }

  Rows read() {
    Rows rows;
    run("select id, name, n, grp from big.db", false);
    for (; !query_.Eof(); query_.Next())
      rows[std::stol(query_.Fields(0).AsString())] = {query_.Fields(1).AsString(), std::stol(query_.Fields(2).AsString()),
                                                     std::stol(query_.Fields(3).AsString())};
    return rows;
  }

  Rows model_;
};

TEST_F(ParadoxUpdateScanTest, EveryWayOfReachingTheRowsWritesWhatTheStatementSays) {
  const struct {
    const char* statement;
    std::function<bool(long id, const Row&)> matches;
    std::function<void(Row&)> change;
  } cases[] = {
      {"update big.db set n = n + 1", [](long, const Row&) { return true; }, [](Row& r) { ++r.n; }},
      {"update big.db set n = n * 2, name = name || 'x' where id >= 20000 and id < 41000",
       [](long id, const Row&) { return id >= 20000 && id < 41000; },
       [](Row& r) {
         r.n *= 2;
         r.name += "x";
       }},
      // Through the index on grp: rows in index order, several in each block.
      {"update big.db set n = -n where grp = 13", [](long, const Row& r) { return r.grp == 13; },
       [](Row& r) { r.n = -r.n; }},
      {"update big.db set name = 'same' where id < 3000 and n >= 0", [](long id, const Row& r) { return id < 3000 && r.n >= 0; },
       [](Row& r) { r.name = "same"; }},
      // Rows set to what they hold: nothing to write.
      {"update big.db set name = name", [](long, const Row&) { return true; }, [](Row&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    run(c.statement);
    long affected = 0;
    for (auto& [id, row] : model_)
      if (c.matches(id, row)) {
        c.change(row);
        ++affected;
      }
    EXPECT_EQ(query_.RowsAffected(), affected);
    EXPECT_TRUE(read() == model_);
    EXPECT_FALSE(fs::exists(folder_ / "big.db.tsj"));
    const paradox::ParadoxCheck check = paradox::checkParadoxFiles(folder_ / "big.db");
    EXPECT_TRUE(check.problems.empty()) << check.problems.front();
  }
  // pxlib, which shares nothing with us, reads the same rows.
  const auto dump = paradox::testing::oracleDump(folder_ / "big.db", {});
  ASSERT_EQ(dump.rows.size(), model_.size());
  for (const auto& row : dump.rows) {
    const Row& expected = model_.at(std::stol(row[0]));
    EXPECT_EQ(row[1], expected.name);
    EXPECT_EQ(std::stol(row[2]), expected.n);
  }
}

// The failure comes after pages went to the file: the journal puts them back,
// and the next statement reads the table as it was, not what the failed one
// had read ahead.
TEST_F(ParadoxUpdateScanTest, AStatementThatFailsLateLeavesTheTableAsItWas) {
  run("update big.db set n = n + 1");  // the table is loaded and read once already
  for (auto& [id, row] : model_) ++row.n;
  const auto before = engine::testing::folderFiles(folder_);
  const std::string error = errorOf("update big.db set name = name || '0123456789', n = 0");
  EXPECT_NE(error.find("Name"), std::string::npos) << error;
  EXPECT_EQ(engine::testing::folderFiles(folder_), before);
  EXPECT_TRUE(read() == model_);
  run("update big.db set n = n + 1 where id >= 59000");
  for (auto& [id, row] : model_)
    if (id >= 59000) ++row.n;
  EXPECT_TRUE(read() == model_);
}

}  // namespace
