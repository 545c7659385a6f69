// Rows added to and deleted from a keyed table one statement at a time go
// into the table's own blocks and index: checked against pxlib, our
// structural check, and the files' identity (a rewrite would replace them).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "formats/paradox/binary_file.h"
#include "formats/paradox/paradox_table.h"
#include "formats/paradox/table_check.h"
#include "formats/paradox/table_files.h"
#include "formats/paradox/table_header.h"
#include "formats/paradox/testing/px_oracle.h"
#include "storage/errors.h"

namespace fs = std::filesystem;
using storage::Value;

namespace {

// Long text keys make few records per data block (7) and few entries per
// index block (7), so a few hundred rows need three index levels.
class KeyedInPlace : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("paradox_in_place_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = dir_ / "wide.db";
    paradox::createParadoxTable(file_,
                                {{.name = "Code", .kind = storage::ColumnKind::Text, .size = 250},
                                 {.name = "N", .kind = storage::ColumnKind::Integer, .formatType = "I"}},
                                1, 7, 437);
    auto t = open();
    t->begin();
    for (int i = 100; i < 400; i += 2) add(*t, i);
    t->commit();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<storage::Table> open() { return paradox::openParadoxTable(file_, {}); }
  static std::string code(int n) {
    const std::string digits = std::to_string(n);
    return "k" + std::string(5 - digits.size(), '0') + digits;
  }
  void add(storage::Table& t, int n) {
    t.insert({Value::text(code(n)), Value::integer(n)});
    rows_.insert(n);
  }

  // Each change is a statement of its own: its own transaction and commit.
  void insertOne(int n) {
    auto t = open();
    t->begin();
    add(*t, n);
    t->commit();
  }
  void deleteOne(int n) {
    auto t = open();
    t->begin();
    int found = 0;
    auto cursor = t->scan({});
    while (cursor->next())
      if (cursor->value(1) == Value::integer(n)) {
        t->remove(cursor->rowId());
        ++found;
      }
    ASSERT_EQ(found, 1) << n;
    t->commit();
    rows_.erase(n);
  }

  static std::pair<ino_t, ino_t> inodes(const fs::path& file) {
    struct stat db {}, px {};
    ::stat(file.c_str(), &db);
    ::stat(paradox::findTableFiles(file).primaryIndex.c_str(), &px);
    return {db.st_ino, px.st_ino};
  }

  // pxlib and our reader see the expected rows in key order, the structure
  // checks out, and the files are the very ones the table started with.
  void expectTable(const std::string& when) {
    SCOPED_TRACE(when);
    std::vector<std::string> expected;
    std::vector<std::pair<std::string, int>> sorted;
    for (int n : rows_) sorted.emplace_back(code(n), n);
    std::sort(sorted.begin(), sorted.end());
    for (const auto& [c, n] : sorted) expected.push_back(c + "|" + std::to_string(n));

    std::vector<std::string> ours, theirs;
    auto t = open();
    auto cursor = t->scan({});
    while (cursor->next()) ours.push_back(cursor->value(0).asText() + "|" + std::to_string(cursor->value(1).asInteger()));
    EXPECT_EQ(ours, expected);
    for (const auto& row : paradox::testing::oracleDump(file_).rows) theirs.push_back(row.at(0) + "|" + row.at(1));
    EXPECT_EQ(theirs, expected);
    EXPECT_EQ(paradox::checkParadoxFiles(file_).problems, std::vector<std::string>{});
    EXPECT_EQ(inodes(file_), inodes_);
  }

  paradox::TableHeader header(const fs::path& file) {
    return paradox::readTableHeader(paradox::BinaryFile(file, paradox::BinaryFile::Mode::Read));
  }

  fs::path dir_, file_;
  std::set<int> rows_;
  std::pair<ino_t, ino_t> inodes_;
};

TEST_F(KeyedInPlace, InsertsSplitDataAndIndexBlocksAndDeletesFreeThem) {
  inodes_ = inodes(file_);
  const fs::path px = paradox::findTableFiles(file_).primaryIndex;
  const int levelsBefore = header(px).indexLevels;

  // Between every two rows, then before the first and after the last: every
  // block splits, the index blocks too, and the index grows a level.
  for (int n = 101; n < 400; n += 2) insertOne(n);
  expectTable("rows between all others");
  for (int n = 99; n >= 80; --n) insertOne(n);
  for (int n = 400; n < 420; ++n) insertOne(n);
  expectTable("rows at the start and at the end");
  EXPECT_GT(header(px).indexLevels, levelsBefore);

  // Runs of rows go: blocks empty, the first block among them.
  for (int n = 80; n < 130; ++n) deleteOne(n);
  expectTable("the first rows deleted");
  for (int n = 200; n < 300; ++n) deleteOne(n);
  expectTable("a run in the middle deleted");
  EXPECT_GT(header(file_).raw[paradox::hdr::kFirstFreeBlock] | header(file_).raw[paradox::hdr::kFirstFreeBlock + 1], 0);

  // Freed blocks are taken again, and a mix of both in one statement.
  for (int n = 200; n < 300; n += 3) insertOne(n);
  expectTable("rows back in the emptied run");
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    auto t = open();
    t->begin();
    std::vector<storage::RowId> gone;
    auto cursor = t->scan({});
    while (cursor->next())
      if (random() % 40 == 0) {
        gone.push_back(cursor->rowId());
        rows_.erase(static_cast<int>(cursor->value(1).asInteger()));
      }
    for (storage::RowId id : gone) t->remove(id);
    for (int i = 0; i < 3; ++i) {
      const int n = 1000 + static_cast<int>(random() % 9000);
      if (!rows_.count(n)) add(*t, n);
    }
    t->commit();
  }
  expectTable("random mixes");
}

TEST_F(KeyedInPlace, KeyChangesMoveRowsAndAFailedStatementChangesNoByte) {
  inodes_ = inodes(file_);
  {
    auto t = open();
    t->begin();
    auto cursor = t->scan({});
    while (cursor->next())
      if (cursor->value(1) == Value::integer(150)) t->update(cursor->rowId(), {Value::text(code(5000)), Value::integer(5000)});
    t->commit();
    rows_.erase(150);
    rows_.insert(5000);
  }
  expectTable("a row given a key past the last");

  auto snapshot = [&] {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::ifstream in(e.path(), std::ios::binary);
      files[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return files;
  };
  const auto before = snapshot();
  auto t = open();
  t->begin();
  t->insert({Value::text(code(151)), Value::integer(151)});
  t->insert({Value::text(code(153)), Value::integer(153)});
  EXPECT_THROW(t->insert({Value::text(code(152)), Value::integer(1)}), storage::TableError);
  t->rollback();
  EXPECT_EQ(snapshot(), before);
}

TEST_F(KeyedInPlace, AnIndexOutOfStepIsRebuilt) {
  // Another program left an index that does not lead to the blocks (that
  // of the table before its first rows went): the table is written anew.
  const fs::path px = paradox::findTableFiles(file_).primaryIndex;
  std::ifstream in(px, std::ios::binary);
  const std::string old((std::istreambuf_iterator<char>(in)), {});
  in.close();
  for (int n = 100; n < 140; n += 2) deleteOne(n);
  std::ofstream(px, std::ios::binary | std::ios::trunc) << old;
  insertOne(141);
  inodes_ = inodes(file_);
  expectTable("after the rebuild");
}

}  // namespace
