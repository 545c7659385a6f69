// Every byte of every single-byte code page the table formats name, and every two-byte character of the double-byte ones, decodes to
// the character of the code page's published mapping (the Unicode
// Consortium's and the vendors' tables, which python3's codecs are built
// from and serve as the oracle), and encodes back.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "codepage/codepage.h"
#include "sysutils/testing/host_command.h"

namespace {

// Our name of each code page, and python3's.
const std::pair<const char*, const char*> kPages[] = {
    {"ibm-437", "cp437"},          {"ibm-737", "cp737"},
    {"ibm-850", "cp850"},          {"ibm-852", "cp852"},
    {"ibm-857", "cp857"},          {"ibm-860", "cp860"},
    {"ibm-861", "cp861"},          {"ibm-863", "cp863"},
    {"ibm-865", "cp865"},          {"ibm-866", "cp866"},
    {"windows-874", "cp874"},      {"windows-1250", "cp1250"},
    {"windows-1251", "cp1251"},    {"windows-1252", "cp1252"},
    {"windows-1253", "cp1253"},    {"windows-1254", "cp1254"},
    {"windows-1255", "cp1255"},    {"windows-1256", "cp1256"},
    {"windows-1257", "cp1257"},    {"macintosh", "mac_roman"},
    {"x-mac-cyrillic", "mac_cyrillic"}, {"x-mac-centraleurroman", "mac_latin2"},
    {"x-mac-greek", "mac_greek"},  {"hp-roman8", "hp_roman8"},
    {"cp437", "cp437"},            {"cp850", "cp850"},
    {"cp865", "cp865"},            {"cp866", "cp866"},
    {"cp1252", "cp1252"},
};

// Python's character of each byte 0x00-0xFF of `codec`, as UTF-8; empty
// where the published table leaves the byte undefined.
std::vector<std::string> published(const std::string& codec) {
  const std::string command =
      "PYTHONIOENCODING=utf-8 /usr/bin/python3 -c \"import sys\n"
      "for b in range(256):\n"
      "    try: print('%X' % ord(bytes([b]).decode('" + codec + "')))\n"
      "    except UnicodeDecodeError: print()\n\" 2>&1";
  std::string out;
  EXPECT_EQ(testing_support::runHostCommand(command, out), 0) << out;
  std::vector<std::string> chars;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::string utf8;
    if (!line.empty()) {
      const unsigned long c = std::stoul(line, nullptr, 16);
      if (c < 0x80) utf8 = std::string(1, static_cast<char>(c));
      else if (c < 0x800) utf8 = {static_cast<char>(0xC0 | c >> 6), static_cast<char>(0x80 | (c & 0x3F))};
      else utf8 = {static_cast<char>(0xE0 | c >> 12), static_cast<char>(0x80 | (c >> 6 & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    }
    chars.push_back(utf8);
  }
  return chars;
}

std::string hex(const std::string& s) {
  std::string out;
  char digits[4];
  for (unsigned char c : s) {
    std::snprintf(digits, sizeof digits, "%02X", c);
    out += digits;
  }
  return out;
}

// Python's character of each two-byte sequence (lead 0x81-0xFE, trail
// 0x40-0xFE but 0x7F) of `codec`, one line each; empty where undefined.
std::vector<std::string> publishedPairs(const std::string& codec) {
  const std::string command =
      "PYTHONIOENCODING=utf-8 /usr/bin/python3 -c \"\n"
      "for a in range(0x81, 0xFF):\n"
      "    for b in range(0x40, 0xFF):\n"
      "        if b == 0x7F: continue\n"
      "        try: c = bytes([a, b]).decode('" + codec + "')\n"
      "        except UnicodeDecodeError: c = ''\n"
      "        print(c if len(c) == 1 else '')\n\" 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[65536];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  EXPECT_EQ(pclose(pipe), 0) << out.substr(0, 500);
  std::vector<std::string> chars;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) chars.push_back(line);
  return chars;
}

// Python's cp950 gives ETen's kana and signs at C6A1-C8FE, where Windows
// (and ICU and glibc's iconv with it) has characters of private use.
bool etenExtension(const std::string& codec, int lead, int trail) {
  return codec == "cp950" && ((lead >= 0xC6 && lead <= 0xC8) && !(lead == 0xC6 && trail < 0xA1));
}

TEST(PublishedMapping, EveryCharacterOfTheDoubleBytePagesIsThePublishedOne) {
  const std::pair<const char*, const char*> pages[] = {
      {"windows-932", "cp932"}, {"windows-936", "gbk"}, {"windows-949", "cp949"}, {"windows-950", "cp950"}};
  for (const auto& [ours, python] : pages) {
    const std::vector<std::string> expected = publishedPairs(python);
    ASSERT_EQ(expected.size(), 126u * 190u) << python;
    const codepage::CodePage page(ours);
    int differences = 0;
    std::size_t at = 0;
    for (int lead = 0x81; lead < 0xFF; ++lead)
      for (int trail = 0x40; trail < 0xFF; ++trail) {
        if (trail == 0x7F) continue;
        const std::string& want = expected[at++];
        if (want.empty() || etenExtension(python, lead, trail)) continue;
        const std::string pair{static_cast<char>(lead), static_cast<char>(trail)};
        std::string back;
        // Characters with two codes (NEC's and IBM's rows of 932) encode as one of them.
        if (page.decode(pair) == want && page.encode(want, back) && page.decode(back) == want) continue;
        if (++differences <= 5)
          ADD_FAILURE() << ours << " bytes " << hex(pair) << " decode as " << hex(page.decode(pair)) << ", published "
                        << hex(want);
      }
    EXPECT_EQ(differences, 0) << ours;
  }
}

TEST(PublishedMapping, EveryByteOfEveryCodePageIsThePublishedCharacter) {
  for (const auto& [ours, python] : kPages) {
    const std::vector<std::string> expected = published(python);
    ASSERT_EQ(expected.size(), 256u) << python;
    const codepage::CodePage page(ours);
    for (int b = 0x00; b < 0x100; ++b) {
      const std::string& want = expected[static_cast<std::size_t>(b)];
      if (want.empty()) continue;  // undefined in the published table
      const std::string byte(1, static_cast<char>(b));
      EXPECT_EQ(page.decode(byte), want) << ours << " byte " << hex(byte) << ": published " << hex(want);
      std::string back;
      EXPECT_TRUE(page.encode(want, back) && back == byte) << ours << " byte " << hex(byte) << " encodes as " << hex(back);
    }
  }
}

}  // namespace
