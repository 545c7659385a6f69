// The sort orders of Paradox text keys: checked against the order of the
// keys in tables Paradox wrote, and on the rules the language drivers are
// described by (case and accents after the letter, national letters).
#include "formats/paradox/sort_order.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "formats/paradox/binary_file.h"
#include "formats/paradox/data_blocks.h"
#include "formats/paradox/table_header.h"

namespace fs = std::filesystem;

namespace {

// Every keyed table and single-field secondary index (.Xnn) among the
// fixtures is a sample of its sort order: each key must sort after the one
// before it. Files whose order we have no table for keep byte order here,
// which Paradox's own "ascii" tables follow.
TEST(SortOrder, KeysOfEveryFixtureAreInTheirSortOrder) {
  std::set<std::string> checkedText;  // files with text keys in a driver's order
  for (const auto& e : fs::recursive_directory_iterator(fs::path(TESSALINE_FIXTURES) / "paradox")) {
    std::string ext = e.path().extension().string();
    for (char& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const bool secondary = ext.size() == 4 && ext[1] == 'X' && std::isdigit(static_cast<unsigned char>(ext[2]));
    if (ext != ".DB" && !secondary) continue;
    const paradox::BinaryFile file(e.path(), paradox::BinaryFile::Mode::Read);
    const paradox::TableHeader header = paradox::readTableHeader(file);
    if (header.encryptionKey || header.keyFields == 0 || (!secondary && header.fileType != paradox::kKeyedTable))
      continue;
    SCOPED_TRACE(e.path().string());
    const paradox::KeyOrder order(header);
    bool text = false;
    for (int i = 0; i < header.keyFields; ++i) text = text || header.fields[i].type == paradox::kAlpha;
    if (text && order.known() && !header.byteOrderSort())
      checkedText.insert(e.path().parent_path().filename().string() + "/" + e.path().filename().string());
    const paradox::BlockReader reader(file, header);
    paradox::ChainWalker walker(reader, header.firstBlock);
    paradox::Block block;
    std::vector<std::uint8_t> previous;
    const std::size_t keySize = static_cast<std::size_t>(header.keySize());
    while (walker.next(block)) {
      for (int i = 0; i < block.count; ++i) {
        const std::uint8_t* key = block.record(i, header.recordSize);
        if (!previous.empty()) {
          ASSERT_LT(order.compare(previous.data(), key, keySize), 0)
              << "block " << block.number << " record " << i << ": '"
              << std::string(reinterpret_cast<const char*>(key), keySize) << "'";
        }
        previous.assign(key, key + keySize);
      }
    }
  }
  // The samples of an international order: both ANSII850 tables keyed on text.
  EXPECT_TRUE(checkedText.count("db/HERCULES.DB"));
  EXPECT_TRUE(checkedText.count("db/SERVER.DB"));
  EXPECT_TRUE(checkedText.count("db/CUSTOMER.X06"));
}

paradox::TableHeader headerOf(const std::string& sortOrder, int codePage) {
  paradox::TableHeader h;
  h.version = 0x0C;
  h.sortOrderName = sortOrder;
  h.codePage = codePage;
  return h;
}

// Texts given as bytes of the driver's code page.
struct Case {
  const char* sortOrder;
  int codePage;
  std::string lower, higher;
};

TEST(SortOrder, DriversOrderLettersAsTheirLanguageDoes) {
  const Case cases[] = {
      // Case aside first, then small before capital.
      {"ANSII850", 1252, "a", "B"},
      {"ANSII850", 1252, "abc", "ABD"},
      {"ANSII850", 1252, "abc", "ABC"},
      {"ANSII850", 1252, "Abc", "ABC"},
      // Accents go with their letter, after it.
      {"ANSII850", 1252, "e", "\xE9"},
      {"ANSII850", 1252, "\xE9", "f"},
      {"ANSII850", 1252, "\xE9t\xE9", "etz"},
      // German letters as two: 'ä' as "ae", 'ß' as "ss", each after the pair.
      {"ANSII850", 1252, "ad", "\xE4"},
      {"ANSII850", 1252, "ae", "\xE4"},
      {"ANSII850", 1252, "\xE4", "af"},
      {"ANSII850", 1252, "sr", "\xDF"},
      {"ANSII850", 1252, "\xDF", "st"},
      // A prefix first, however the field is padded.
      {"ANSII850", 1252, "ab", "ab "},
      {"ANSII850", 1252, std::string("ab\0\0", 4), std::string("abc\0", 4)},
      {"ANSIINTL", 1252, "\xE9", "f"},
      {"ANSIINTL", 1252, "\xE4", "af"},
      {"ANSIINTL", 1252, "a", "B"},
      // The DOS international order over code page 437.
      {"intl", 437, "\x82", "f"},   // é
      {"intl", 437, "ad", "\x84"},  // ä
      {"intl", 437, "\x84", "af"},
      {"intl", 437, "a", "B"},
      // Spanish: "ch" after 'c', "ll" after 'l', 'ñ' after 'n'.
      {"ANSISPAN", 1252, "cz", "ch"},
      {"ANSISPAN", 1252, "ch", "d"},
      {"ANSISPAN", 1252, "lz", "ll"},
      {"ANSISPAN", 1252, "nz", "\xF1"},
      {"ANSISPAN", 1252, "\xF1", "o"},
      // Swedish and Finnish: å, ä, ö after z.
      {"ANSISWFN", 1252, "z", "\xE5"},
      {"ANSISWFN", 1252, "\xE5", "\xE4"},
      {"ANSISWFN", 1252, "\xE4", "\xF6"},
      {"swedfin", 437, "z", "\x86"},
      {"swedfin", 437, "\x86", "\x84"},
      {"swedfin", 437, "\x84", "\x94"},
      // Danish and Norwegian: æ, ø, å after z.
      {"ANSINOR4", 1252, "z", "\xE6"},
      {"ANSINOR4", 1252, "\xE6", "\xF8"},
      {"ANSINOR4", 1252, "\xF8", "\xE5"},
      {"nordan40", 865, "z", "\x91"},
      {"nordan40", 865, "\x91", "\x9B"},
      {"nordan40", 865, "\x9B", "\x86"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sortOrder) + ": '" + c.lower + "' < '" + c.higher + "'");
    const paradox::SortWeights* w = paradox::sortWeightsFor(headerOf(c.sortOrder, c.codePage));
    ASSERT_NE(w, nullptr);
    auto bytes = [](const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); };
    EXPECT_LT(paradox::compareText(*w, bytes(c.lower), c.lower.size(), bytes(c.higher), c.higher.size()), 0);
    EXPECT_GT(paradox::compareText(*w, bytes(c.higher), c.higher.size(), bytes(c.lower), c.lower.size()), 0);
    EXPECT_EQ(paradox::compareText(*w, bytes(c.lower), c.lower.size(), bytes(c.lower), c.lower.size()), 0);
  }
}

// An order is known by name and code page together; one we have no table
// for leaves text keys unplaceable, and says which order it is.
TEST(SortOrder, OnlyOrdersWithATableAreKnown) {
  EXPECT_EQ(paradox::sortWeightsFor(headerOf("intl", 850)), nullptr);
  EXPECT_EQ(paradox::sortWeightsFor(headerOf("intl850", 850)), nullptr);
  EXPECT_EQ(paradox::sortWeightsFor(headerOf("DBWINWE0", 1252)), nullptr);
  EXPECT_NE(paradox::sortWeightsFor(headerOf("intl", 437)), nullptr);

  paradox::TableHeader levelThree;
  levelThree.version = 3;
  levelThree.sortOrder = 0xB7;  // intl, the only name such headers have
  EXPECT_NE(paradox::sortWeightsFor(levelThree), nullptr);

  auto keyedOnText = [](paradox::TableHeader h) {
    h.keyFields = 2;
    h.fields = {{"Code", paradox::kAlpha, 4, 0, 0}, {"Id", paradox::kLong, 4, 0, 4}};
    return paradox::KeyOrder(h);
  };
  const paradox::KeyOrder unknown = keyedOnText(headerOf("intl850", 850));
  EXPECT_FALSE(unknown.known());
  EXPECT_EQ(unknown.sortOrderName(), "intl850");
  EXPECT_TRUE(keyedOnText(headerOf("ascii", 437)).known());
  levelThree.sortOrder = 0x82;  // nordan, an older table than we have
  EXPECT_EQ(keyedOnText(levelThree).sortOrderName(), "byte 0x82");

  // Fields after the text compare by their bytes once the text is equal.
  const paradox::KeyOrder order = keyedOnText(headerOf("ANSII850", 1252));
  const std::uint8_t a[] = {'a', 'b', 0, 0, 0x80, 0, 0, 2}, b[] = {'A', 'B', 0, 0, 0x80, 0, 0, 1},
                     c[] = {'a', 'b', 0, 0, 0x80, 0, 0, 1};
  EXPECT_LT(order.compare(a, b, 8), 0);
  EXPECT_GT(order.compare(a, c, 8), 0);
  EXPECT_EQ(order.compare(a, c, 4), 0);  // a prefix of whole fields
}

}  // namespace
