#include "codepage/codepage.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "codepage/own_tables.h"

namespace codepage {

// The table's converter is opened once. A single-byte code page decodes
// through a table of the UTF-8 form of every byte, built from that converter
// so that it gives exactly what ICU gives; others go through UTF-16 with the
// same converter. Both avoid ICU's algorithmic conversions, which set up a
// UTF-8 converter on every call.
struct CodePage::Converter {
  UConverter* cnv = nullptr;
  const char16_t* own = nullptr;  // bytes 0x80-0xFF of a table of our own (own_tables.h)
  bool singleByte = false;
  bool asciiSame = false;  // bytes 0-127 are ASCII both ways
  std::array<std::array<char, 4>, 256> utf8{};  // per byte: length, then up to 3 bytes
  // Bytes whose published character ICU's table does not give (below).
  std::vector<std::pair<UChar32, char>> corrected;
  ~Converter() {
    if (cnv) ucnv_close(cnv);
  }

  void buildByteTable() {
    singleByte = ucnv_getMaxCharSize(cnv) == 1;
    if (!singleByte) return;
    asciiSame = true;
    for (int b = 0; b < 256; ++b) {
      const char byte = static_cast<char>(b);
      UChar unit[4];
      UErrorCode status = U_ZERO_ERROR;
      const int32_t units = ucnv_toUChars(cnv, unit, 4, &byte, 1, &status);
      char out[8];
      int32_t length = 0;
      if (U_SUCCESS(status)) u_strToUTF8(out, sizeof out, &length, unit, units, &status);
      if (U_FAILURE(status) || length < 1 || length > 3) {
        singleByte = false;  // not what a single-byte page does: leave it to ICU
        return;
      }
      utf8[b][0] = static_cast<char>(length);
      for (int i = 0; i < length; ++i) utf8[b][1 + i] = out[i];
      if (b < 0x80 && (length != 1 || out[0] != byte)) asciiSame = false;
    }
    keepAsciiControls();
  }

  // ICU's tables of IBM's DOS pages rotate three control codes (0x1A, 0x1C
  // and 0x7F, IBM's convention for PC graphics); the pages' published
  // tables, and the other readers, keep all of ASCII as it is.
  void keepAsciiControls() {
    static constexpr unsigned char kRotated[] = {0x1A, 0x1C, 0x7F};
    if (!singleByte || asciiSame) return;
    for (int b = 0; b < 0x80; ++b) {
      const bool rotated = std::find(std::begin(kRotated), std::end(kRotated), b) != std::end(kRotated);
      if (!rotated && (utf8[b][0] != 1 || utf8[b][1] != static_cast<char>(b))) return;  // not ASCII below 0x80
    }
    for (const unsigned char b : kRotated) {
      utf8[b] = {1, static_cast<char>(b)};
      corrected.emplace_back(b, static_cast<char>(b));
    }
    asciiSame = true;
  }
};

namespace {

// Where ICU's tables differ from the code pages' published mappings (the
// vendors' tables at unicode.org, which glibc's iconv, pxlib and python3's
// codecs follow), by ICU's canonical converter name. ICU gives Greek mu
// for the micro sign of the DOS pages, no character for 852's not sign, and
// an older chart's characters for HP Roman-8.
struct Correction {
  const char* converter;
  unsigned char byte;
  UChar32 published;
};
constexpr Correction kCorrections[] = {
    {"ibm-437_P100-1995", 0xE6, 0x00B5}, {"ibm-860_P100-1995", 0xE6, 0x00B5}, {"ibm-861_P100-1995", 0xE6, 0x00B5},
    {"ibm-863_P100-1995", 0xE6, 0x00B5}, {"ibm-865_P100-1995", 0xE6, 0x00B5}, {"ibm-852_P100-1995", 0xAA, 0x00AC},
    {"ibm-1051_P100-1995", 0xA0, 0x00A0}, {"ibm-1051_P100-1995", 0xA9, 0x02CB}, {"ibm-1051_P100-1995", 0xAF, 0x20A4},
    {"ibm-1051_P100-1995", 0xB0, 0x00AF}, {"ibm-1051_P100-1995", 0xB3, 0x00B0}, {"ibm-1051_P100-1995", 0xF3, 0x00B5},
    {"ibm-1051_P100-1995", 0xF6, 0x2014},
};

void appendUtf8(std::string& out, UChar32 c) {
  char bytes[U8_MAX_LENGTH];
  int32_t n = 0;
  U8_APPEND_UNSAFE(bytes, n, c);
  out.append(bytes, static_cast<size_t>(n));
}

std::string decodeOwn(const char16_t* upper, std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) appendUtf8(out, b < 0x80 ? b : upper[b - 0x80]);
  return out;
}

bool encodeOwn(const char16_t* upper, std::string_view utf8, std::string& out) {
  out.clear();
  const int32_t length = static_cast<int32_t>(utf8.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(utf8.data(), i, length, c);
    if (c < 0) return false;
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    if (c > 0xFFFF) return false;
    const char16_t* at = std::find(upper, upper + 128, static_cast<char16_t>(c));
    if (at == upper + 128) return false;
    out += static_cast<char>(0x80 + (at - upper));
  }
  return true;
}

}  // namespace

CodePage::CodePage(const std::string& name) : name_(name), converter_(std::make_unique<Converter>()) {
  converter_->own = ownUpperHalf(name);
  if (converter_->own) return;
  UErrorCode status = U_ZERO_ERROR;
  converter_->cnv = ucnv_open(name.c_str(), &status);
  if (U_FAILURE(status) || !converter_->cnv) throw std::invalid_argument("unknown code page " + name);
  // Unmappable characters must stop the conversion instead of becoming '?'.
  status = U_ZERO_ERROR;
  ucnv_setFromUCallBack(converter_->cnv, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  // Tables are opened for every statement: the byte table of a converter
  // (256 calls into ICU, then the published corrections) is made once per
  // process.
  static std::mutex mutex;
  static std::map<std::string, Converter> built;  // only their byte tables are used
  status = U_ZERO_ERROR;
  const char* icuName = ucnv_getName(converter_->cnv, &status);
  const std::string canonical = U_SUCCESS(status) && icuName ? icuName : name;
  const std::lock_guard lock(mutex);
  auto it = built.find(canonical);
  if (it == built.end()) {
    converter_->buildByteTable();
    for (const Correction& c : kCorrections) {
      if (!converter_->singleByte || canonical != c.converter) continue;
      std::array<char, 4>& entry = converter_->utf8[c.byte];
      int32_t length = 0;
      U8_APPEND_UNSAFE(entry.data() + 1, length, c.published);
      entry[0] = static_cast<char>(length);
      converter_->corrected.emplace_back(c.published, static_cast<char>(c.byte));
    }
    it = built.try_emplace(canonical).first;
    it->second.singleByte = converter_->singleByte;
    it->second.asciiSame = converter_->asciiSame;
    it->second.utf8 = converter_->utf8;
    it->second.corrected = converter_->corrected;
    return;
  }
  converter_->singleByte = it->second.singleByte;
  converter_->asciiSame = it->second.asciiSame;
  converter_->utf8 = it->second.utf8;
  converter_->corrected = it->second.corrected;
}

CodePage::~CodePage() = default;
CodePage::CodePage(CodePage&&) noexcept = default;
CodePage& CodePage::operator=(CodePage&&) noexcept = default;

namespace {

bool allAscii(std::string_view s) {
  for (const char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

std::string CodePage::decode(std::string_view bytes) const {
  if (bytes.empty()) return {};
  if (converter_->own) return decodeOwn(converter_->own, bytes);
  const Converter& c = *converter_;
  if (c.asciiSame && allAscii(bytes)) return std::string(bytes);
  if (c.singleByte) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char byte : bytes) {
      const auto& u = c.utf8[static_cast<unsigned char>(byte)];
      out.append(u.data() + 1, static_cast<std::size_t>(u[0]));
    }
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  std::vector<UChar> units(bytes.size() + 1);
  int32_t n = ucnv_toUChars(c.cnv, units.data(), static_cast<int32_t>(units.size()), bytes.data(),
                            static_cast<int32_t>(bytes.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    units.resize(static_cast<std::size_t>(n) + 1);
    status = U_ZERO_ERROR;
    n = ucnv_toUChars(c.cnv, units.data(), static_cast<int32_t>(units.size()), bytes.data(),
                      static_cast<int32_t>(bytes.size()), &status);
  }
  if (U_FAILURE(status)) return std::string(bytes);
  std::string out(static_cast<std::size_t>(n) * 3, '\0');
  int32_t length = 0;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &length, units.data(), n, &status);
  if (U_FAILURE(status)) return std::string(bytes);
  out.resize(static_cast<std::size_t>(length));
  return out;
}

bool CodePage::encode(std::string_view utf8, std::string& out) const {
  out.clear();
  if (utf8.empty()) return true;
  if (converter_->own) return encodeOwn(converter_->own, utf8, out);
  const Converter& c = *converter_;
  if (c.asciiSame && allAscii(utf8)) {
    out.assign(utf8);
    return true;
  }
  if (!c.corrected.empty()) return encodeCorrected(utf8, out);
  return encodeWithIcu(utf8, out);
}

// The published characters ICU does not map take their bytes here; the
// text between them goes through ICU.
bool CodePage::encodeCorrected(std::string_view utf8, std::string& out) const {
  const Converter& c = *converter_;
  const int32_t length = static_cast<int32_t>(utf8.size());
  int32_t start = 0;
  std::string piece;
  for (int32_t i = 0; i < length;) {
    const int32_t at = i;
    UChar32 ch;
    U8_NEXT(utf8.data(), i, length, ch);
    const auto found = std::find_if(c.corrected.begin(), c.corrected.end(), [&](const auto& k) { return k.first == ch; });
    if (found == c.corrected.end()) continue;
    if (!encodeWithIcu(utf8.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)), piece))
      return false;
    out += piece;
    out += found->second;
    start = i;
  }
  if (!encodeWithIcu(utf8.substr(static_cast<std::size_t>(start)), piece)) return false;
  out += piece;
  return true;
}

bool CodePage::encodeWithIcu(std::string_view utf8, std::string& out) const {
  out.clear();
  if (utf8.empty()) return true;
  const Converter& c = *converter_;
  UErrorCode status = U_ZERO_ERROR;
  std::vector<UChar> units(utf8.size() + 1);
  int32_t n = 0;
  // Invalid UTF-8 fails here rather than being substituted.
  u_strFromUTF8(units.data(), static_cast<int32_t>(units.size()), &n, utf8.data(), static_cast<int32_t>(utf8.size()),
                &status);
  if (U_FAILURE(status)) return false;
  std::string buffer(static_cast<std::size_t>(UCNV_GET_MAX_BYTES_FOR_STRING(n, ucnv_getMaxCharSize(c.cnv))), '\0');
  const int32_t length = ucnv_fromUChars(c.cnv, buffer.data(), static_cast<int32_t>(buffer.size()), units.data(), n, &status);
  if (U_FAILURE(status)) return false;
  buffer.resize(static_cast<std::size_t>(length));
  out = std::move(buffer);
  return true;
}

std::string windowsVariantOf(int number) {
  switch (number) {
    case 874: case 932: case 936: case 949: case 950:
      return "windows-" + std::to_string(number);
    default:
      return {};
  }
}

std::string firstUnencodable(const CodePage& page, std::string_view utf8) {
  int32_t i = 0;
  const int32_t length = static_cast<int32_t>(utf8.size());
  std::string ignored;
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(utf8.data(), i, length, c);
    std::string_view one = utf8.substr(static_cast<size_t>(start), static_cast<size_t>(i - start));
    if (c < 0 || !page.encode(one, ignored)) return std::string(one);
  }
  return {};
}

}  // namespace codepage
