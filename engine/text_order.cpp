#include "engine/text_order.h"

#include <sqlite3.h>
#include <unicode/ucol.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "codepage/codepage.h"

namespace engine {

namespace {

constexpr std::string_view kBytesPrefix = "text_bytes_", kDictionaryPrefix = "text_";

int compareBytes(int n1, const void* p1, int n2, const void* p2) {
  const int common = std::memcmp(p1, p2, static_cast<size_t>(std::min(n1, n2)));
  return common != 0 ? common : n1 - n2;
}


// The next character of `s` from `at` as a code point, and its UTF-8 bytes;
// a stray byte counts as a character of its own.
std::string_view nextCharacter(std::string_view s, size_t& at, char32_t& codePoint) {
  const auto lead = static_cast<unsigned char>(s[at]);
  const size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  bool valid = n > 0 && at + n <= s.size();
  for (size_t i = 1; valid && i < n; ++i) valid = (static_cast<unsigned char>(s[at + i]) & 0xC0) == 0x80;
  if (!valid) {
    codePoint = 0x110000 + lead;  // after every character a code page holds
    return s.substr(at++, 1);
  }
  codePoint = n == 1 ? lead : lead & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) codePoint = (codePoint << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3F);
  const std::string_view character = s.substr(at, n);
  at += n;
  return character;
}

// Byte order of a code page: each character weighs its bytes in that code
// page (one byte, or a lead and a trail byte, which never starts another
// character); one the page cannot hold weighs more than any it can, in code
// point order.
class ByteOrder {
 public:
  explicit ByteOrder(const std::string& codePage) : page_(codePage) {}

  // Texts of the same weights compare by their bytes.
  int compare(std::string_view a, std::string_view b) {
    // Up to the first byte where they differ the two hold the same
    // characters; when both bytes there are ASCII (never part of a longer
    // character), or one text ends there, those bytes decide.
    const size_t common = std::min(a.size(), b.size());
    const size_t k = static_cast<size_t>(
        std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(common), b.begin()).first - a.begin());
    if (k == common) return (a.size() > common) - (b.size() > common);
    const auto ak = static_cast<unsigned char>(a[k]), bk = static_cast<unsigned char>(b[k]);
    if (ak < 0x80 && bk < 0x80) return ak < bk ? -1 : 1;
    const int order = compareWeights(a, b);
    return order != 0 ? order : compareBytes(static_cast<int>(a.size()), a.data(), static_cast<int>(b.size()), b.data());
  }

 private:
  int compareWeights(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
      char32_t ca = 0, cb = 0;
      const std::string_view sa = nextCharacter(a, i, ca), sb = nextCharacter(b, j, cb);
      const std::uint32_t wa = weight(sa, ca), wb = weight(sb, cb);
      if (wa != wb) return wa < wb ? -1 : 1;
    }
    return (i < a.size()) - (j < b.size());
  }

  std::uint32_t weight(std::string_view character, char32_t codePoint) {
    if (codePoint < 0x80) return codePoint << 8;
    auto [it, fresh] = weights_.try_emplace(codePoint, 0);
    if (fresh) {
      std::string bytes;
      if (codePoint < 0x110000 && page_.encode(character, bytes) && !bytes.empty() && bytes.size() <= 2) {
        it->second = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[0])) << 8;
        if (bytes.size() == 2) it->second |= static_cast<unsigned char>(bytes[1]);
      } else {
        it->second = 0x10000 + codePoint;
      }
    }
    return it->second;
  }

  codepage::CodePage page_;
  std::unordered_map<char32_t, std::uint32_t> weights_;
};

int compareInBytes(void* arg, int n1, const void* p1, int n2, const void* p2) {
  return static_cast<ByteOrder*>(arg)->compare({static_cast<const char*>(p1), static_cast<size_t>(n1)},
                                               {static_cast<const char*>(p2), static_cast<size_t>(n2)});
}

int compareInDictionary(void* arg, int n1, const void* p1, int n2, const void* p2) {
  UErrorCode status = U_ZERO_ERROR;
  const UCollationResult r = ucol_strcollUTF8(static_cast<UCollator*>(arg), static_cast<const char*>(p1), n1,
                                              static_cast<const char*>(p2), n2, &status);
  if (U_SUCCESS(status) && r != UCOL_EQUAL) return r == UCOL_LESS ? -1 : 1;
  return compareBytes(n1, p1, n2, p2);
}

int compareUtf8Bytes(void*, int n1, const void* p1, int n2, const void* p2) { return compareBytes(n1, p1, n2, p2); }

// Makes a collation named by textCollation() the first time SQLite needs it.
void makeCollation(void*, sqlite3* db, int, const char* collationName) {
  const std::string_view name(collationName);
  if (name.starts_with(kBytesPrefix)) {
    try {
      auto order = std::make_unique<ByteOrder>(std::string(name.substr(kBytesPrefix.size())));
      if (sqlite3_create_collation_v2(db, collationName, SQLITE_UTF8, order.get(), compareInBytes,
                                      [](void* p) { delete static_cast<ByteOrder*>(p); }) == SQLITE_OK) {
        order.release();
      }
      return;
    } catch (const std::exception&) {
      // A code page ICU does not know: the table itself cannot open either.
    }
    sqlite3_create_collation_v2(db, collationName, SQLITE_UTF8, nullptr, compareUtf8Bytes, nullptr);
  } else if (name.starts_with(kDictionaryPrefix)) {
    std::string language(name.substr(kDictionaryPrefix.size()));
    if (language == "root") language.clear();
    UErrorCode status = U_ZERO_ERROR;
    UCollator* collator = ucol_open(language.c_str(), &status);
    if (U_FAILURE(status)) {
      sqlite3_create_collation_v2(db, collationName, SQLITE_UTF8, nullptr, compareUtf8Bytes, nullptr);
      return;
    }
    if (sqlite3_create_collation_v2(db, collationName, SQLITE_UTF8, collator, compareInDictionary,
                                    [](void* p) { ucol_close(static_cast<UCollator*>(p)); }) != SQLITE_OK) {
      ucol_close(collator);
    }
  }
}

bool isUtf8(const std::string& codePage) {
  std::string n;
  for (char c : codePage)
    if (std::isalnum(static_cast<unsigned char>(c))) n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return n == "utf8";
}

}  // namespace

std::string textCollation(const storage::TextOrder& order) {
  if (!order.language.empty()) return std::string(kDictionaryPrefix) + order.language;
  if (order.codePage.empty() || isUtf8(order.codePage)) return "BINARY";
  return std::string(kBytesPrefix) + order.codePage;
}

int registerTextOrders(sqlite3* db) { return sqlite3_collation_needed(db, nullptr, makeCollation); }

}  // namespace engine
