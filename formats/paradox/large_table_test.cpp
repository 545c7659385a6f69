// A keyed table of more than 32,767 data blocks: past that number a block
// number no longer fits a signed Short, and the primary index must still
// lead to the right block.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "formats/paradox/binary_file.h"
#include "formats/paradox/field_codec.h"
#include "formats/paradox/paradox_table.h"
#include "formats/paradox/primary_index.h"
#include "formats/paradox/table_check.h"
#include "formats/paradox/table_files.h"
#include "formats/paradox/table_header.h"
#include "formats/paradox/testing/px_oracle.h"
#include "storage/errors.h"

namespace fs = std::filesystem;
using storage::Column;
using storage::ColumnKind;
using storage::Value;

namespace {

// One record per 2 KiB block: a 4-byte key and four 255-byte texts.
constexpr int kRows = 33000;

class LargeParadoxTable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("paradox_large_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = dir_ / "big.db";
    std::vector<Column> columns{{.name = "Id", .kind = ColumnKind::Integer, .formatType = "I"}};
    for (const char* name : {"A", "B", "C", "D"}) columns.push_back({.name = name, .kind = ColumnKind::Text, .size = 255});
    paradox::createParadoxTable(file_, columns, 1);
    auto table = open();
    table->begin();
    // Even keys only, so that rows can go between any two of them.
    for (int i = 0; i < kRows; ++i)
      table->insert({Value::integer(2 * i), Value::text("r" + std::to_string(i)), Value::null(), Value::null(),
                     Value::null()});
    table->commit();
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static std::unique_ptr<storage::Table> open() { return paradox::openParadoxTable(file_, {}); }

  static std::vector<std::uint8_t> key(int id) {
    std::vector<std::uint8_t> bytes(4);
    paradox::encodeSignedInt(id, bytes.data(), 4);
    return bytes;
  }

  // The ids of the rows with keys in [from, to], read through a key range.
  static std::vector<std::int64_t> idsBetween(storage::Table& table, int from, int to) {
    storage::KeyRange range;
    range.lower = storage::KeyBound{Value::integer(from), true};
    range.upper = storage::KeyBound{Value::integer(to), true};
    std::vector<std::int64_t> ids;
    auto cursor = table.scan(range);
    while (cursor->next())
      if (const Value v = cursor->value(0); v.asInteger() >= from && v.asInteger() <= to) ids.push_back(v.asInteger());
    return ids;
  }

  static inline fs::path dir_, file_;
};

TEST_F(LargeParadoxTable, PrimaryIndexLeadsToBlocksPastTheSignedRange) {
  paradox::BinaryFile data(file_, paradox::BinaryFile::Mode::Read);
  const paradox::TableHeader header = paradox::readTableHeader(data);
  ASSERT_EQ(header.usedBlocks, kRows);  // read unsigned from the header
  ASSERT_EQ(header.lastBlock, kRows);

  const auto index = paradox::PrimaryIndex::open(paradox::findTableFiles(file_).primaryIndex, header);
  ASSERT_TRUE(index);
  // Row i sits alone in block i + 1; key 2i + 1 lies just after it.
  for (int row : {0, 32766, 32767, 32768, 32999}) EXPECT_EQ(index->startBlock(key(2 * row + 1)), row + 1) << row;

  EXPECT_TRUE(paradox::checkParadoxFiles(file_).problems.empty());
}

TEST_F(LargeParadoxTable, KeyedWritesNearTheEndAndPxlibReadsThem) {
  auto table = open();
  EXPECT_EQ(idsBetween(*table, 2 * 32990, 2 * 32992), (std::vector<std::int64_t>{2 * 32990, 2 * 32991, 2 * 32992}));

  table->begin();
  EXPECT_THROW(table->insert({Value::integer(2 * 32995), Value::null(), Value::null(), Value::null(), Value::null()}),
               storage::TableError);
  table->insert({Value::integer(2 * 32995 + 1), Value::text("between"), Value::null(), Value::null(), Value::null()});
  table->insert({Value::integer(2 * kRows), Value::text("last"), Value::null(), Value::null(), Value::null()});
  table->commit();

  table = open();
  EXPECT_EQ(idsBetween(*table, 2 * 32995, 2 * 32996), (std::vector<std::int64_t>{2 * 32995, 2 * 32995 + 1, 2 * 32996}));
  EXPECT_TRUE(paradox::checkParadoxFiles(file_).problems.empty());

  const auto dump = paradox::testing::oracleDump(file_);
  ASSERT_EQ(dump.rows.size(), static_cast<std::size_t>(kRows + 2));
  EXPECT_EQ(dump.rows[32996], (std::vector<std::string>{std::to_string(2 * 32995 + 1), "between", "NULL", "NULL", "NULL"}));
  EXPECT_EQ(dump.rows.back(), (std::vector<std::string>{std::to_string(2 * kRows), "last", "NULL", "NULL", "NULL"}));
}

}  // namespace
