#include "codepage/codepage.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "codepage/own_tables.h"

namespace codepage {

struct CodePage::Converter {
  UConverter* cnv = nullptr;
  const char16_t* own = nullptr;  // bytes 0x80-0xFF of a table of our own (own_tables.h)
  ~Converter() {
    if (cnv) ucnv_close(cnv);
  }
};

namespace {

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
}

CodePage::~CodePage() = default;
CodePage::CodePage(CodePage&&) noexcept = default;
CodePage& CodePage::operator=(CodePage&&) noexcept = default;

std::string CodePage::decode(std::string_view bytes) const {
  if (bytes.empty()) return {};
  if (converter_->own) return decodeOwn(converter_->own, bytes);
  // UTF-8 needs at most 3 bytes for each BMP character a single byte decodes to.
  std::string out(bytes.size() * 3 + 16, '\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = ucnv_toAlgorithmic(UCNV_UTF8, converter_->cnv, out.data(), static_cast<int32_t>(out.size()),
                                 bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<size_t>(n) + 1, '\0');
    status = U_ZERO_ERROR;
    n = ucnv_toAlgorithmic(UCNV_UTF8, converter_->cnv, out.data(), static_cast<int32_t>(out.size()),
                           bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  }
  if (U_FAILURE(status)) return std::string(bytes);
  out.resize(static_cast<size_t>(n));
  return out;
}

bool CodePage::encode(std::string_view utf8, std::string& out) const {
  out.clear();
  if (utf8.empty()) return true;
  if (converter_->own) return encodeOwn(converter_->own, utf8, out);
  std::string buffer(utf8.size() * 2 + 16, '\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = ucnv_fromAlgorithmic(converter_->cnv, UCNV_UTF8, buffer.data(), static_cast<int32_t>(buffer.size()),
                                   utf8.data(), static_cast<int32_t>(utf8.size()), &status);
  if (U_FAILURE(status)) return false;
  buffer.resize(static_cast<size_t>(n));
  out = std::move(buffer);
  return true;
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
