// The check of .NDX indexes keyed on one field, over indexes laid out as
// docs/formats/dbase.md §6.1 describes and read back by Perl's XBase::Index.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "formats/dbase/dbase_test_support.h"
#include "formats/dbase/ndx_check.h"
#include "storage/byte_coding.h"

namespace dbase::testing {

using namespace storage::bytes;
namespace {

using Entry = std::pair<std::string, std::uint32_t>;  // key bytes, record

// An .NDX of `entries` (in key order): full leaves from block 1, then one
// root whose keys are the last key of each leaf but the last.
void writeNdx(const fs::path& path, const std::string& expression, int keyLength, bool numeric,
              const std::vector<Entry>& entries) {
  const std::size_t entrySize = (8 + static_cast<std::size_t>(keyLength) + 3) / 4 * 4, perBlock = 508 / entrySize;
  const std::size_t leaves = std::max<std::size_t>(1, (entries.size() + perBlock - 1) / perBlock);
  std::string out(512 * (leaves + 2), '\0');
  auto* b = reinterpret_cast<std::uint8_t*>(out.data());
  const auto entryAt = [&](std::size_t block, std::size_t i) { return b + 512 * block + 4 + i * entrySize; };
  putLe32(b, static_cast<std::uint32_t>(leaves + 1));
  putLe32(b + 4, static_cast<std::uint32_t>(leaves + 2));
  b[12] = static_cast<std::uint8_t>(keyLength);
  b[14] = static_cast<std::uint8_t>(perBlock);
  b[16] = numeric;
  b[18] = static_cast<std::uint8_t>(entrySize);
  std::memcpy(b + 24, expression.data(), expression.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::uint8_t* e = entryAt(1 + i / perBlock, i % perBlock);
    putLe32(e + 4, entries[i].second);
    std::memcpy(e + 8, entries[i].first.data(), static_cast<std::size_t>(keyLength));
    putLe32(b + 512 * (1 + i / perBlock), static_cast<std::uint32_t>(i % perBlock + 1));
  }
  const std::size_t root = leaves + 1;
  putLe32(b + 512 * root, static_cast<std::uint32_t>(leaves - 1));
  for (std::size_t leaf = 0; leaf < leaves; ++leaf) {
    std::uint8_t* e = entryAt(root, leaf);
    putLe32(e, static_cast<std::uint32_t>(leaf + 1));
    if (leaf + 1 == leaves) break;
    const Entry& last = entries[(leaf + 1) * perBlock - 1];
    putLe32(e + 4, last.second);
    std::memcpy(e + 8, last.first.data(), static_cast<std::size_t>(keyLength));
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << out;
}

std::string numberKey(double v) {
  std::string key(8, '\0');
  putLe64(reinterpret_cast<std::uint8_t*>(key.data()), std::bit_cast<std::uint64_t>(v));
  return key;
}

class NdxCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table_ = folder_ / "gente.dbf";
    createDbaseTable(table_,
                     {{.name = "NOMBRE", .kind = storage::ColumnKind::Text, .size = 10},
                      {.name = "NOTA", .kind = storage::ColumnKind::Number, .size = 6, .decimals = 2},
                      {.name = "FNAC", .kind = storage::ColumnKind::Date}},
                     "ibm-437");
    auto table = openDbaseTable(table_, {});
    table->begin();
    for (int i = 0; i < 200; ++i) {
      const std::string name = "n" + std::to_string(i * 37 % 101);
      names_.emplace_back(name + std::string(10 - name.size(), ' '), i + 1);
      notas_.emplace_back(numberKey((i % 40) / 4.0 - 3), i + 1);
      table->insert({Value::text(name), Value::real((i % 40) / 4.0 - 3), Value::text("2024-03-07")});
    }
    table->remove(9);  // dBASE keeps the keys of deleted records
    table->commit();
    std::sort(names_.begin(), names_.end());
    std::stable_sort(notas_.begin(), notas_.end(), [](const Entry& a, const Entry& b) {
      return std::bit_cast<double>(le64(reinterpret_cast<const std::uint8_t*>(a.first.data()))) <
             std::bit_cast<double>(le64(reinterpret_cast<const std::uint8_t*>(b.first.data())));
    });
  }

  NdxCheck check() { return checkNdx(folder_ / "GENTE.NDX", table_); }

  ScratchFolder folder_;
  fs::path table_;
  std::vector<Entry> names_, notas_;
};

TEST_F(NdxCheckTest, AnIndexOnOneFieldIsVerifiedAgainstTheRecords) {
  writeNdx(folder_ / "GENTE.NDX", "NOMBRE", 10, false, names_);
  // Perl reads the same keys in the same order.
  const std::string perl = run("perl -MXBase::Index -e '$i = XBase::Index->new($ARGV[0]) or die XBase::Index->errstr;"
                               "$i->prepare_select; while (my @k = $i->fetch) { print \"$k[0]|$k[1]\\n\" }' '" +
                               hostPath(folder_ / "GENTE.NDX") + "'");
  std::string expected;
  for (const auto& [key, record] : names_) expected += key + "|" + std::to_string(record) + "\n";
  EXPECT_EQ(perl, expected);
  NdxCheck result = check();
  EXPECT_TRUE(result.verified);
  EXPECT_EQ(result.problems, std::vector<std::string>{});

  writeNdx(folder_ / "GENTE.NDX", "nota", 8, true, notas_);
  result = check();
  EXPECT_TRUE(result.verified);
  EXPECT_EQ(result.problems, std::vector<std::string>{});
  const std::string numbers = run("perl -MXBase::Index -e '$i = XBase::Index->new($ARGV[0]) or die XBase::Index->errstr;"
                                  "$i->prepare_select; my @k = $i->fetch; print \"$k[0]|$k[1]\"' '" +
                                  hostPath(folder_ / "GENTE.NDX") + "'");
  EXPECT_EQ(numbers, "-3|1");
}

TEST_F(NdxCheckTest, WhatDoesNotMatchIsNamed) {
  // Record 5's name changed behind the index's back.
  const std::string dbf = contents(table_);
  const std::size_t headerLength = le16(reinterpret_cast<const std::uint8_t*>(dbf.data()) + 8);
  const std::size_t recordLength = le16(reinterpret_cast<const std::uint8_t*>(dbf.data()) + 10);
  writeNdx(folder_ / "GENTE.NDX", "NOMBRE", 10, false, names_);
  overwrite(table_, headerLength + 4 * recordLength + 1, "zz");
  EXPECT_EQ(check().problems, std::vector<std::string>{"GENTE.NDX: record 5 is filed under another key than its own"});
  std::ofstream(table_, std::ios::binary | std::ios::trunc) << dbf;

  std::vector<Entry> missing = names_, unordered = names_;
  std::erase_if(missing, [](const Entry& e) { return e.second == 7; });
  writeNdx(folder_ / "GENTE.NDX", "NOMBRE", 10, false, missing);
  EXPECT_EQ(check().problems, std::vector<std::string>{"GENTE.NDX: record 7 has no entry"});
  std::swap(unordered[3], unordered[150]);
  writeNdx(folder_ / "GENTE.NDX", "NOMBRE", 10, false, unordered);
  EXPECT_EQ(check().problems.front(), "GENTE.NDX: key 5 is out of order");

  // Damaged trees: the root past the end, a child that is the root.
  writeNdx(folder_ / "GENTE.NDX", "NOMBRE", 10, false, names_);
  const std::string good = contents(folder_ / "GENTE.NDX");
  overwrite(folder_ / "GENTE.NDX", 0, "\x40\x00\x00\x00");
  EXPECT_EQ(check().problems, std::vector<std::string>{"damaged index file GENTE.NDX: block 64 is not a block of the file"});
  const std::uint32_t root = le32(reinterpret_cast<const std::uint8_t*>(good.data()));
  std::ofstream(folder_ / "GENTE.NDX", std::ios::binary | std::ios::trunc) << good;
  overwrite(folder_ / "GENTE.NDX", 512 * root + 4 + 20, std::string(1, static_cast<char>(root)));
  EXPECT_EQ(check().problems,
            std::vector<std::string>{"damaged index file GENTE.NDX: block " + std::to_string(root) + " is met twice (a loop)"});
  overwrite(folder_ / "GENTE.NDX", 512 * root, "\xFF\xFF\x00\x00");
  EXPECT_EQ(check().problems,
            std::vector<std::string>{"damaged index file GENTE.NDX: block " + std::to_string(root) + " counts 65535 keys"});
}

TEST_F(NdxCheckTest, OtherKeysAreNotVerified) {
  for (const char* expression : {"NOMBRE+FNAC", "OTRO", "LEFT(NOMBRE,3)"}) {
    SCOPED_TRACE(expression);
    writeNdx(folder_ / "GENTE.NDX", expression, 10, false, names_);
    EXPECT_FALSE(check().verified);
    EXPECT_EQ(check().problems, std::vector<std::string>{});
  }
  // A blank date, whose key dBASE does not document.
  fs::remove(folder_ / "GENTE.NDX");
  auto table = openDbaseTable(table_, {});
  table->begin();
  table->insert({Value::text("sin fecha"), Value::real(1), Value::null()});
  table->commit();
  writeNdx(folder_ / "GENTE.NDX", "FNAC", 8, true, {});
  EXPECT_FALSE(check().verified);
}

// .NDX files of the table, of its name and of others, kept by our writes:
// XBase::Index reads every record under its new key, in order.
TEST_F(NdxCheckTest, WritesKeepTheTablesNdxFilesCurrent) {
  std::vector<Entry> upper = names_;
  for (auto& [key, record] : upper)
    for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  writeNdx(folder_ / "GENTE.NDX", "NOMBRE", 10, false, names_);
  writeNdx(folder_ / "notas.ndx", "nota", 8, true, notas_);
  writeNdx(folder_ / "mayus.ndx", "UPPER(NOMBRE)", 10, false, upper);
  {
    auto table = openDbaseTable(table_, {});
    table->begin();
    table->update(3, {Value::text("aaa"), Value::real(-9.5), Value::text("2024-03-07")});
    EXPECT_EQ(table->insert({Value::text("zzz"), Value::real(99), Value::text("2024-03-08")}), 201);
    table->remove(4);
    table->commit();
  }
  for (const char* index : {"GENTE.NDX", "notas.ndx", "mayus.ndx"}) {
    SCOPED_TRACE(index);
    const NdxCheck result = checkNdx(folder_ / index, table_);
    EXPECT_TRUE(result.verified);
    EXPECT_EQ(result.problems, std::vector<std::string>{});
  }
  const auto perl = [&](const char* index) {
    return run("perl -MXBase::Index -e '$i = XBase::Index->new($ARGV[0]) or die XBase::Index->errstr;"
               "$i->prepare_select; while (my @k = $i->fetch) { print \"$k[0]|$k[1]\\n\" }' '" +
               (folder_ / index).string() + "'");
  };
  const std::string names = perl("GENTE.NDX"), numbers = perl("notas.ndx"), capitals = perl("mayus.ndx");
  EXPECT_EQ(names.substr(0, names.find('\n')), "aaa       |3");
  EXPECT_EQ(std::count(names.begin(), names.end(), '\n'), 201);
  EXPECT_EQ(numbers.substr(0, numbers.find('\n')), "-9.5|3");
  EXPECT_EQ(numbers.substr(numbers.rfind('\n', numbers.size() - 2) + 1), "99|201\n");
  EXPECT_NE(capitals.find("ZZZ       |201\n"), std::string::npos);
  EXPECT_EQ(capitals.substr(0, capitals.find('\n')), "AAA       |3");
}

// Lookups read through an .NDX keyed on one field, text or number, once it
// matches the records.
TEST_F(NdxCheckTest, LookupsReadThroughAnNdxThatMatches) {
  writeNdx(folder_ / "GENTE.NDX", "NOMBRE", 10, false, names_);
  writeNdx(folder_ / "notas.ndx", "nota", 8, true, notas_);
  auto table = openDbaseTable(table_, {});
  const auto indexes = table->secondaryIndexes();
  ASSERT_EQ(indexes.size(), 2u);
  const auto rowsOf = [&](const storage::SecondaryIndexInfo& index, const storage::KeyRange& range) {
    std::vector<std::string> found;
    for (auto cursor = table->scanIndex(index, range); cursor->next();)
      found.push_back(cursor->value(index.columns[0]).describe() + "@" + std::to_string(cursor->rowId()));
    return found;
  };
  const auto byName = std::find_if(indexes.begin(), indexes.end(), [](const auto& i) { return i.name == "GENTE.NDX"; });
  const auto byNota = std::find_if(indexes.begin(), indexes.end(), [](const auto& i) { return i.name == "notas.ndx"; });
  ASSERT_NE(byName, indexes.end());
  ASSERT_NE(byNota, indexes.end());
  storage::KeyRange name;
  name.equal = {Value::text("n5")};
  EXPECT_EQ(rowsOf(*byName, name).size(), 2u);  // records 5 and 106 hold n5 (i * 37 % 101 == 5)
  storage::KeyRange nota;
  nota.lower = storage::KeyBound{Value::real(-1), true};
  nota.upper = storage::KeyBound{Value::real(-0.5), true};
  const std::vector<std::string> notas = rowsOf(*byNota, nota);
  EXPECT_EQ(notas.size(), 14u);  // -1, -0.75, -0.5: 5 records each, but record 9 (-1) is deleted
  EXPECT_TRUE(std::is_sorted(notas.begin(), notas.end(), [](const std::string& a, const std::string& b) {
    return std::stod(a) < std::stod(b);
  }));
}

// An .NDX that cannot be kept stops the write before any byte changes.
TEST_F(NdxCheckTest, AnNdxThatCannotBeKeptStopsTheWrite) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"LEFT(NOMBRE,3)", {"otro.ndx", "LEFT(NOMBRE,3)", "not written"}},
      {"FNAC", {"otro.ndx", "FNAC", "text where the expression gives a number or date"}},
  };
  for (const auto& [expression, message] : cases) {
    SCOPED_TRACE(expression);
    writeNdx(folder_ / "otro.ndx", expression, 10, false, names_);
    const std::string before = contents(table_);
    auto table = openDbaseTable(table_, {});
    expectTableError([&] { table->begin(); }, storage::TableError::Kind::NotSupported, message);
    EXPECT_EQ(contents(table_), before);
  }
  // A blank date, whose key dBASE does not document: the statement fails and changes nothing.
  writeNdx(folder_ / "otro.ndx", "FNAC", 8, true, {});
  const std::string before = contents(table_);
  auto table = openDbaseTable(table_, {});
  table->begin();
  table->insert({Value::text("sin fecha"), Value::real(1), Value::null()});
  expectTableError([&] { table->commit(); }, storage::TableError::Kind::NotSupported, {"otro.ndx", "FNAC", "blank"});
  EXPECT_EQ(contents(table_), before);
}

}  // namespace
}  // namespace dbase::testing
