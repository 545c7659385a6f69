// The converter kept by a CodePage gives what ICU gives when asked afresh,
// for every byte of the single-byte pages and for a double-byte one.
#include "codepage/codepage.h"

#include <gtest/gtest.h>
#include <unicode/ucnv.h>

#include <string>

namespace {

// What ICU makes of `bytes` with a converter opened for this call alone.
std::string icuDecode(const std::string& page, const std::string& bytes) {
  std::string out(bytes.size() * 4 + 16, '\0');
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = ucnv_convert("utf-8", page.c_str(), out.data(), static_cast<int32_t>(out.size()), bytes.data(),
                                 static_cast<int32_t>(bytes.size()), &status);
  EXPECT_TRUE(U_SUCCESS(status)) << page;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The bytes where ICU differs from the published mappings (three control
// codes and a few upper bytes of some pages) are published_mapping_test.cpp's.
TEST(CodePageConversion, EveryByteOfSingleBytePagesDecodesAsIcuDoes) {
  std::string all;
  for (int b = 1; b < 0x80; ++b)
    if (b != 0x1A && b != 0x1C && b != 0x7F) all += static_cast<char>(b);
  all += "\x80\xA4\xC3\xFE";  // and upper bytes no page above corrects
  for (const char* name : {"cp437", "cp850", "windows-1252", "cp866", "hp-roman8", "ibm-852"}) {
    const codepage::CodePage page(name);
    EXPECT_EQ(page.decode(all), icuDecode(name, all)) << name;
    EXPECT_EQ(page.decode("plain ascii"), "plain ascii") << name;
  }
}

TEST(CodePageConversion, RoundTripsAndRefusals) {
  struct Case {
    const char* page;
    std::string utf8;
    bool encodable;
  };
  const Case cases[] = {
      {"windows-1252", "Año €", true},
      {"windows-1252", "plain", true},
      {"windows-1252", "Ŧ", false},         // not in the page
      {"windows-1252", "\xC3(", false},     // not UTF-8
      {"cp866", "Привет", true},
      {"cp866", "é", false},
      {"windows-936", "中文 text", true},   // double-byte
      {"windows-936", "Ŧ", false},
  };
  for (const Case& c : cases) {
    const codepage::CodePage page(c.page);
    std::string bytes;
    ASSERT_EQ(page.encode(c.utf8, bytes), c.encodable) << c.page << " " << c.utf8;
    if (!c.encodable) continue;
    EXPECT_EQ(page.decode(bytes), c.utf8) << c.page;
    EXPECT_EQ(page.decode(bytes), icuDecode(c.page, bytes)) << c.page;
  }
  EXPECT_EQ(codepage::firstUnencodable(codepage::CodePage("windows-1252"), "año Ŧx"), "Ŧ");
}

}  // namespace
