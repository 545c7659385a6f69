// Reading compound indexes (.cdx): the file FoxPro wrote, lookups of key
// ranges, damaged files, and the check of every tag against the records.
#include <gtest/gtest.h>

#include <random>

#include "formats/dbase/cdx_reader.h"
#include "formats/dbase/cdx_test_support.h"
#include "storage/byte_coding.h"
#include "storage/journal.h"

namespace dbase::testing {

using namespace storage::bytes;
namespace {

using storage::TableError;

// indexedTable() with 3009 records, so that both tags have interior pages.
fs::path bigIndexedTable(const fs::path& folder) {
  const fs::path file = indexedTable(folder);
  auto table = openDbaseTable(file, {});
  table->begin();
  std::vector<Value> inserted(table->columns().size());
  for (int i = 0; i < 3000; ++i) {
    inserted[0] = Value::text(std::to_string(i % 97));
    inserted[1] = Value::text("nombre " + std::to_string(i * 7919 % 3001));
    table->insert(inserted);
  }
  table->commit();
  return file;
}

TEST(Cdx, TheIndexFoxProWroteReadsTagByTag) {
  const storage::JournaledFile file(fixture("foxpro/issue115.cdx"), false);
  const CdxReader reader(file);
  ASSERT_EQ(reader.tags().size(), 2u);
  const CdxTag* cod = reader.tag("cod");
  const CdxTag* denumire = reader.tag("DENUMIRE");
  ASSERT_TRUE(cod && denumire);
  EXPECT_EQ(cod->expression, "cod");
  EXPECT_EQ(cod->forExpression, ".NOT.DELETED()");
  EXPECT_EQ(cod->keyLength, 4);
  EXPECT_EQ(denumire->expression, "denumire");
  EXPECT_EQ(denumire->forExpression, "");
  EXPECT_EQ(denumire->keyLength, 36);
  // FoxPro left it holding the first record only: entries of 1 and 2 bytes,
  // the name's 29 trailing blanks counted, not stored.
  EXPECT_EQ(reader.walk(*cod, ' '), (std::vector<CdxEntry>{{"0001", 1}}));
  EXPECT_EQ(reader.walk(*denumire, ' '), (std::vector<CdxEntry>{{"AGENTUL" + std::string(29, ' '), 1}}));
}

TEST(Cdx, ARangeHoldsTheEntriesBetweenItsBounds) {
  ScratchFolder folder;
  bigIndexedTable(folder.path());
  const storage::JournaledFile file(folder / "issue115.cdx", false);
  const CdxReader reader(file);
  const CdxTag& cod = *reader.tag("COD");
  const std::vector<CdxEntry> all = reader.walk(cod, ' ');
  ASSERT_EQ(all.size(), 3009u);
  using Bound = std::optional<std::string>;
  const struct {
    Bound lower, upper;
  } cases[] = {{"0001", "0001"}, {"42  ", "42  "}, {"5   ", "6   "}, {std::nullopt, "1   "}, {"95  ", std::nullopt},
               {"zzzz", std::nullopt}, {std::nullopt, "    "}, {"43  ", "42  "}, {"9   ", "9   "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lower.value_or("-") + ".." + c.upper.value_or("-"));
    std::vector<CdxEntry> expected;
    for (const CdxEntry& e : all)
      if ((!c.lower || e.key >= *c.lower) && (!c.upper || e.key <= *c.upper)) expected.push_back(e);
    EXPECT_EQ(reader.range(cod, ' ', c.lower, c.upper), expected);
  }
}

// Each damage gives an error naming the file and the tag, never a crash or
// a loop without end.
TEST(Cdx, DamagedTreesAreReportedNamingTheFileAndTag) {
  ScratchFolder folder;
  bigIndexedTable(folder.path());
  const fs::path cdx = folder / "issue115.cdx";
  const std::string good = contents(cdx);
  std::uint32_t header = 0, root = 0, firstLeaf = 0, secondLeaf = 0;
  {
    const storage::JournaledFile file(cdx, false);
    const CdxReader reader(file);
    header = reader.tag("COD")->header;
    root = reader.tag("COD")->root;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(good.data());
  ASSERT_EQ(le16(bytes + root) & 2, 0) << "the root should be an interior page";
  // Interior entries: key (4 bytes), record and child (big-endian).
  firstLeaf = be32(bytes + root + 12 + 4 + 4);
  secondLeaf = be32(bytes + root + 12 + 12 + 4 + 4);
  const auto le = [](std::uint32_t v) {
    std::string s(4, '\0');
    putLe32(reinterpret_cast<std::uint8_t*>(s.data()), v);
    return s;
  };
  const auto bigEndian = [](std::uint32_t v) {
    std::string s(4, '\0');
    putBe32(reinterpret_cast<std::uint8_t*>(s.data()), v);
    return s;
  };
  const struct {
    const char* what;
    std::size_t at;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"root past the end", header, le(0x7FFFFE00), "is not a page of the file"},
      {"root not on a page", header, le(root + 3), "is not a page of the file"},
      {"a child that is the root", root + 12 + 4 + 4, bigEndian(root), "met twice"},
      {"a leaf that is its own right sibling", firstLeaf + 8, le(firstLeaf), "sibling links"},
      {"leaves out of order", root + 12 + 4 + 4, bigEndian(secondLeaf), "sibling links"},
      {"a leaf counting more entries than fit", firstLeaf + 2, "\xFF\x7F", "in the leaf at"},
      {"a leaf with wrong free space", firstLeaf + 12, "\xFF\x01", "free space"},
      {"entries wider than 8 bytes", firstLeaf + 23, "\x09", "in the leaf at"},
      {"an interior page with no key", root + 2, std::string(2, '\0'), "counts 0 keys"},
      {"an interior key that is not its child's last", root + 12, "zzzz", "not the last key below it"},
      {"a second root", firstLeaf, "\x03", "marked as a root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string damaged = good;
    damaged.replace(c.at, c.bytes.size(), c.bytes);
    std::ofstream(cdx, std::ios::binary | std::ios::trunc) << damaged;
    const storage::JournaledFile file(cdx, false);
    const CdxReader reader(file);
    try {
      reader.walk(*reader.tag("COD"), ' ');
      ADD_FAILURE() << "no error";
    } catch (const TableError& e) {
      EXPECT_EQ(e.kind(), TableError::Kind::Corruption);
      const std::string message = e.what();
      EXPECT_NE(message.find("issue115.cdx"), std::string::npos) << message;
      EXPECT_NE(message.find("tag COD"), std::string::npos) << message;
      EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
  }
}

// Bytes changed at random in the pages: every read either works or throws
// TableError, and the check reports rather than throws.
TEST(Cdx, RandomDamageNeverCrashesOrHangs) {
  ScratchFolder folder;
  const fs::path table = bigIndexedTable(folder.path());
  const fs::path cdx = folder / "issue115.cdx";
  const std::string good = contents(cdx);
  std::mt19937 random(115);
  for (int trial = 0; trial < 300; ++trial) {
    std::string damaged = good;
    for (int n = 0; n < 1 + trial % 8; ++n)
      damaged[random() % damaged.size()] = static_cast<char>(random() % 4 == 0 ? 0xFF : random());
    std::ofstream(cdx, std::ios::binary | std::ios::trunc) << damaged;
    try {
      const storage::JournaledFile file(cdx, false);
      const CdxReader reader(file);
      for (const CdxTag& tag : reader.tags()) {
        try {
          reader.walk(tag, ' ');
        } catch (const TableError&) {
        }
        reader.range(tag, ' ', std::string(static_cast<std::size_t>(tag.keyLength), '3'), std::nullopt);
      }
    } catch (const TableError& e) {
      EXPECT_EQ(e.kind(), TableError::Kind::Corruption) << e.what();
    }
    EXPECT_NO_THROW(checkCompoundIndex(table, kDefaultCodePage));
  }
}

TEST(Cdx, CheckComparesEveryTagWithTheRecords) {
  ScratchFolder folder;
  const fs::path file = bigIndexedTable(folder.path());
  const fs::path cdx = folder / "issue115.cdx";
  CompoundIndexCheck check = checkCompoundIndex(file, kDefaultCodePage);
  EXPECT_EQ(check.problems, std::vector<std::string>{});
  EXPECT_EQ(check.notVerified, std::vector<std::string>{});
  EXPECT_EQ(check.checkedFile, "issue115.cdx");

  // Record 2's code changed behind the index's back; a record appended.
  const std::string dbf = contents(file);
  const std::size_t headerLength = le16(reinterpret_cast<const std::uint8_t*>(dbf.data()) + 8);
  const std::size_t recordLength = le16(reinterpret_cast<const std::uint8_t*>(dbf.data()) + 10);
  overwrite(file, headerLength + recordLength + 1, "0077");
  check = checkCompoundIndex(file, kDefaultCodePage);
  EXPECT_EQ(check.problems, std::vector<std::string>{"issue115.cdx tag COD: record 2 is filed under another key than its own"});
  std::string appended = dbf;
  appended.insert(headerLength + 3009 * recordLength, dbf.substr(headerLength, recordLength));
  putLe32(reinterpret_cast<std::uint8_t*>(appended.data()) + 4, 3010);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << appended;
  check = checkCompoundIndex(file, kDefaultCodePage);
  EXPECT_EQ(check.problems, (std::vector<std::string>{"issue115.cdx tag COD: record 3010 has no entry",
                                                      "issue115.cdx tag DENUMIRE: record 3010 has no entry"}));

  // A tag whose key we do not compute is named, not blamed.
  std::uint32_t denumire = 0;
  {
    const storage::JournaledFile index(cdx, false);
    denumire = CdxReader(index).tag("DENUMIRE")->header;
  }
  overwrite(cdx, denumire + 504, std::string("\x12\x00\x01\x00\x00\x00\x12\x00", 8));
  overwrite(cdx, denumire + 512, std::string("LEFT(denumire,36)\0\0", 19));
  check = checkCompoundIndex(file, kDefaultCodePage);
  EXPECT_EQ(check.notVerified, std::vector<std::string>{"issue115.cdx:DENUMIRE"});
  EXPECT_EQ(check.problems, std::vector<std::string>{"issue115.cdx tag COD: record 3010 has no entry"});

  // The header claims a structural index that is gone.
  fs::remove(cdx);
  EXPECT_EQ(checkCompoundIndex(file, kDefaultCodePage).problems,
            std::vector<std::string>{"its header claims a structural index issue115.cdx that is not there"});
}

// Indexes Visual FoxPro wrote, keyed on integer fields: the keys we compute
// are theirs, and equal keys come in record order.
TEST(Cdx, IndexesVisualFoxProWroteMatchTheirRecords) {
  ScratchFolder folder;
  const fs::path calls = copyFixture("foxprodb/calls.dbf", folder.path());
  const fs::path contacts = copyFixture("foxprodb/contacts.dbf", folder.path());
  CompoundIndexCheck check = checkCompoundIndex(calls, kDefaultCodePage);
  EXPECT_EQ(check.checkedFile, "calls.CDX");
  EXPECT_EQ(check.problems, std::vector<std::string>{});
  EXPECT_EQ(check.notVerified, std::vector<std::string>{});
  // TYPE_ID is keyed on the long name the database container gives a field,
  // and no container was copied.
  check = checkCompoundIndex(contacts, kDefaultCodePage);
  EXPECT_EQ(check.problems, std::vector<std::string>{});
  EXPECT_EQ(check.notVerified, std::vector<std::string>{"contacts.CDX:TYPE_ID"});

  const storage::JournaledFile file(folder / "calls.CDX", false);
  const CdxReader reader(file);
  std::vector<std::uint32_t> records;
  for (const CdxEntry& e : reader.walk(*reader.tag("CONTACT_ID"), '\0')) records.push_back(e.record);
  EXPECT_EQ(records, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
  EXPECT_EQ(reader.range(*reader.tag("CONTACT_ID"), '\0', std::string("\x80\0\0\x03", 4), std::nullopt).size(), 5u);
}

// The file as FoxPro left it keys only record 1 of 9.
TEST(Cdx, CheckFindsTheRecordsAStaleIndexLacks) {
  ScratchFolder folder;
  const fs::path file = copyFixture("foxpro/issue115.dbf", folder.path());
  const CompoundIndexCheck check = checkCompoundIndex(file, kDefaultCodePage);
  std::string all;
  for (const std::string& p : check.problems) all += p + "\n";
  EXPECT_NE(all.find("tag DENUMIRE: record 2 has no entry"), std::string::npos) << all;
  EXPECT_NE(all.find("tag COD: record 2 has no entry"), std::string::npos) << all;
  EXPECT_EQ(all.find("record 1 "), std::string::npos) << all;
}

}  // namespace
}  // namespace dbase::testing
