#include "formats/dbase/mdx_file.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>

#include "formats/dbase/index_header.h"
#include "storage/ascii_case.h"
#include "storage/byte_coding.h"
#include "storage/errors.h"
#include "storage/folder_listing.h"
#include "storage/journal.h"
#include "storage/os_file.h"
#include "storage/value.h"

namespace dbase {

using namespace storage::bytes;

namespace {

using storage::TableError;

constexpr std::size_t kPage = 512;
constexpr std::uint32_t kBlockPages = 2;  // dBASE's default B-tree block: 1024 bytes
constexpr std::size_t kHeaderBytes = 544;
constexpr std::size_t kTagEntryBytes = 32;
constexpr std::size_t kLevel7TagEntryBytes = 43;
constexpr std::size_t kTagSlots = 48;  // only 47 usable: 544 + 47 * 32 = 2048
constexpr std::uint32_t kFirstTagPage = 4;
// Blank dates: dBASE's own key is undocumented; a value after every real date
// keeps them together at the end (the key xbase64 writes).
constexpr double kBlankDateKey = 21474835648.0;

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

std::string cString(const std::uint8_t* p, std::size_t max) {
  std::size_t n = 0;
  while (n < max && p[n]) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

double fieldNumber(const Field& f, const std::uint8_t* record) {
  std::string text = trim(std::string(reinterpret_cast<const char*>(record + f.offset), static_cast<std::size_t>(f.length)));
  if (text.empty() || text.find_first_not_of('*') == std::string::npos) return 0;  // blank counts as 0 in dBASE
  return std::strtod(text.c_str(), nullptr);
}

// Julian day number of a YYYYMMDD field, or the blank key.
double dateKeyValue(const Field& f, const std::uint8_t* record) {
  const char* p = reinterpret_cast<const char*>(record + f.offset);
  int y = 0, m = 0, d = 0;
  for (int i = 0; i < 8; ++i)
    if (!std::isdigit(static_cast<unsigned char>(p[i]))) return kBlankDateKey;
  y = std::atoi(std::string(p, 4).c_str());
  m = std::atoi(std::string(p + 4, 2).c_str());
  d = std::atoi(std::string(p + 6, 2).c_str());
  if (y == 0 && m == 0 && d == 0) return kBlankDateKey;
  const int a = (14 - m) / 12, yy = y + 4800 - a, mm = m + 12 * a - 3;
  return d + (153 * mm + 2) / 5 + 365 * yy + yy / 4 - yy / 100 + yy / 400 - 32045;
}

// `value` rounded to `decimals` places, halves away from zero, as Clipper's
// STR() rounds (2.5 is 3, where printf gives 2). The nudge covers values
// such as 2.675, which a double holds as 2.67499999...: a field's text
// has far fewer significant digits than a double.
double roundHalfAway(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(value * scale * (1 + 1e-13)) / scale;
}

// Tokens of a key expression: names, numbers and ( ) , +
std::vector<std::string> tokens(const std::string& text, bool& ok) {
  std::vector<std::string> out;
  ok = true;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (std::isspace(c)) {
      ++i;
    } else if (std::isalnum(c) || c == '_') {
      std::size_t j = i;
      while (j < text.size() && (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '_')) ++j;
      out.push_back(text.substr(i, j - i));
      i = j;
    } else if (c == '(' || c == ')' || c == ',' || c == '+') {
      out.emplace_back(1, static_cast<char>(c));
      ++i;
    } else {
      ok = false;
      return out;
    }
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Key expressions

std::optional<KeyExpression> KeyExpression::parse(const std::string& text, const Header& header, std::string* why,
                                                  KeyDialect dialect) {
  const bool clipper = dialect == KeyDialect::Clipper;
  auto fail = [&](const std::string& reason) -> std::optional<KeyExpression> {
    if (why) *why = reason;
    return std::nullopt;
  };
  bool ok = true;
  const std::vector<std::string> t = tokens(text, ok);
  if (!ok || t.empty()) return fail("it is not a field, UPPER(), DTOS(), STR() or a concatenation of those");
  auto findField = [&](const std::string& name) -> const Field* {
    for (const Field& f : header.fields)
      if (storage::asciiUpper(f.name) == storage::asciiUpper(name)) return &f;
    return nullptr;
  };
  KeyExpression e;
  e.dialect_ = dialect;
  std::size_t i = 0;
  auto number = [&](int& out) {
    if (i >= t.size() || !std::isdigit(static_cast<unsigned char>(t[i][0]))) return false;
    out = std::atoi(t[i++].c_str());
    return true;
  };
  while (true) {
    if (i >= t.size() || !(std::isalpha(static_cast<unsigned char>(t[i][0])) || t[i][0] == '_'))
      return fail("it is not a field, UPPER(), DTOS(), STR() or a concatenation of those");
    // DESCEND(text) of Clipper: the text with each byte b made 256 - b, so
    // that it sorts backwards (Harbour's src/rtl/descend.c).
    bool descend = false;
    if (clipper && storage::asciiUpper(t[i]) == "DESCEND" && i + 2 < t.size() && t[i + 1] == "(") {
      descend = true;
      i += 2;
    }
    const std::string name = storage::asciiUpper(t[i++]);
    Part part{Part::Field, nullptr, 0, 0};
    if (i < t.size() && t[i] == "(") {
      ++i;
      if (name == "UPPER") part.kind = Part::Upper;
      else if (name == "DTOS") part.kind = Part::Dtos;
      else if (name == "STR") part.kind = Part::Str;
      else if (clipper && (name == "SUBSTR" || name == "LEFT")) part.kind = Part::Substr;
      else return fail("function " + name + "() is not one we evaluate");
      if (i >= t.size() || !(part.field = findField(t[i]))) return fail("it names no field of the table inside " + name + "()");
      ++i;
      part.length = 10;  // STR()'s default width and decimals (dBASE)
      // Clipper's STR() of a field without a width takes the field's width and decimals.
      if (clipper && part.kind == Part::Str) {
        part.length = part.field->length;
        part.decimals = part.field->decimals;
      }
      if (part.kind == Part::Str && i < t.size() && t[i] == ",") {
        ++i;
        part.decimals = 0;
        if (!number(part.length) || part.length < 1 || part.length > 100) return fail("STR() has an odd width");
        if (i < t.size() && t[i] == ",") {
          ++i;
          if (!number(part.decimals) || part.decimals >= part.length) return fail("STR() has odd decimals");
        }
      }
      if (part.kind == Part::Substr) {
        // SUBSTR(c, start[, length]), LEFT(c, length): bytes inside the field.
        int start = 1, length = 0;
        const bool left = name == "LEFT";
        if (i >= t.size() || t[i] != "," || (++i, !number(left ? length : start)))
          return fail(name + "() without its numbers");
        if (!left && i < t.size() && t[i] == ",") {
          ++i;
          if (!number(length)) return fail(name + "() without its numbers");
        } else if (!left) {
          length = part.field->length - start + 1;
        }
        if (part.field->type != 'C' || start < 1 || length < 1 || start - 1 + length > part.field->length)
          return fail(name + "() of field " + part.field->name + " that does not lie inside it");
        part.decimals = start - 1;
        part.length = length;
      }
      if (i >= t.size() || t[i] != ")") return fail("it is not a field, UPPER(), DTOS(), STR() or a concatenation of those");
      ++i;
      const char type = part.field->type;
      if ((part.kind == Part::Upper && type != 'C') || (part.kind == Part::Dtos && type != 'D') ||
          (part.kind == Part::Str && type != 'N' && type != 'F'))
        return fail(name + "() of field " + part.field->name + " of type " + std::string(1, type));
      if (part.kind == Part::Upper) part.length = part.field->length;
      if (part.kind == Part::Dtos) part.length = 8;
    } else {
      if (!(part.field = findField(name))) return fail(name + " is not a field of the table");
      const char type = part.field->type;
      if (type != 'C' && type != 'N' && type != 'F' && type != 'D' && !(clipper && type == 'L'))
        return fail("field " + part.field->name + " of type " + std::string(1, type) + " is not a key we build");
      part.length = part.field->length;
    }
    if (descend) {
      if (i >= t.size() || t[i] != ")") return fail("it is not a field, UPPER(), DTOS(), STR() or a concatenation of those");
      ++i;
      if (part.kind == Part::Field && part.field->type != 'C')
        return fail("DESCEND() of field " + part.field->name + " of type " + std::string(1, part.field->type) +
                    ", whose keys are numbers");
      part.descend = true;
    }
    e.parts_.push_back(part);
    if (i == t.size()) break;
    if (t[i] != "+") return fail("it is not a field, UPPER(), DTOS(), STR() or a concatenation of those");
    ++i;
  }
  const Part& first = e.parts_.front();
  const char firstType = first.field->type;
  if (clipper && e.parts_.size() == 1 && first.kind == Part::Field && firstType != 'C') {
    e.type_ = firstType == 'F' ? 'N' : firstType;
    e.length_ = firstType == 'D' ? 8 : firstType == 'L' ? 1 : first.field->length;
    return e;
  }
  if (e.parts_.size() == 1 && first.kind == Part::Field && firstType != 'C') {
    e.type_ = firstType == 'D' ? 'D' : 'N';
    e.length_ = firstType == 'D' ? 8 : 12;  // docs/formats/dbase.md §6.2: N 12 bytes, D 8
    return e;
  }
  for (const Part& p : e.parts_) {
    if (p.kind == Part::Field && p.field->type != 'C')
      return fail("it adds field " + p.field->name + " of type " + std::string(1, p.field->type) + " to text");
    e.length_ += p.length;
  }
  return e;
}

std::vector<std::uint8_t> KeyExpression::key(const std::uint8_t* record) const {
  const bool clipper = dialect_ == KeyDialect::Clipper;
  if (clipper && type_ == 'N') {
    const Field& f = *parts_[0].field;
    const std::string text = clipperNumberKey(fieldNumber(f, record), f.length, f.decimals);
    return std::vector<std::uint8_t>(text.begin(), text.end());
  }
  if (clipper && type_ == 'L') {
    const std::uint8_t v = record[parts_[0].field->offset];
    return {static_cast<std::uint8_t>(v == 'T' || v == 't' || v == 'Y' || v == 'y' ? 'T' : 'F')};
  }
  if (type_ == 'N') return numericKey(fieldNumber(*parts_[0].field, record));
  if (type_ == 'D' && !clipper) {
    const double v = dateKeyValue(*parts_[0].field, record);
    std::vector<std::uint8_t> out(8);
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    for (int b = 0; b < 8; ++b) out[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(bits >> (8 * b));
    return out;
  }
  std::vector<std::uint8_t> out;
  for (const Part& p : parts_) {
    const std::uint8_t* bytes = record + p.field->offset;
    const std::size_t start = out.size();
    switch (p.kind) {
      case Part::Field:
      case Part::Dtos:  // D fields hold YYYYMMDD already, blanks as spaces
        // Clipper reads a date that is not one (blank, damaged) as the empty
        // date, whose DTOS() is eight blanks.
        if (clipper && p.field->type == 'D' && dateKeyValue(*p.field, record) == kBlankDateKey) {
          out.insert(out.end(), 8, ' ');
          break;
        }
        out.insert(out.end(), bytes, bytes + p.length);
        break;
      case Part::Substr:
        out.insert(out.end(), bytes + p.decimals, bytes + p.decimals + p.length);
        break;
      case Part::Upper:
        for (int k = 0; k < p.length; ++k) {
          // Which bytes above 127 are small letters depends on the code page
          // and dBASE's language driver: refused rather than guessed. Clipper's
          // English nation module and Harbour's default code page (EN,
          // src/rtl/cdpapi.c) upper-case ASCII letters alone.
          if (bytes[k] >= 0x80 && !clipper)
            throw TableError(TableError::Kind::NotSupported,
                             "UPPER() of " + p.field->name + " holds a letter beyond ASCII");
          out.push_back(bytes[k] >= 0x80 ? bytes[k] : static_cast<std::uint8_t>(std::toupper(bytes[k])));
        }
        break;
      case Part::Str: {
        char text[128];
        const double value = fieldNumber(*p.field, record);
        std::snprintf(text, sizeof text, "%*.*f", p.length, p.decimals, clipper ? roundHalfAway(value, p.decimals) : value);
        std::string s = text;
        if (static_cast<int>(s.size()) > p.length) s.assign(static_cast<std::size_t>(p.length), '*');  // dBASE's overflow
        out.insert(out.end(), s.begin(), s.end());
        break;
      }
    }
    if (p.descend)
      for (std::size_t k = start; k < out.size(); ++k) out[k] = static_cast<std::uint8_t>(256 - out[k]);
  }
  return out;
}

std::string clipperNumberKey(double value, int length, int decimals) {
  char text[128];
  std::snprintf(text, sizeof text, "%*.*f", length, decimals, roundHalfAway(value, decimals));
  std::string s = text;
  if (static_cast<int>(s.size()) > length) return std::string(static_cast<std::size_t>(length), '*');  // STR()'s overflow
  for (char& c : s) {
    if (c != ' ') break;
    c = '0';
  }
  if (const auto minus = s.find('-'); minus != std::string::npos) {
    s[minus] = '0';
    for (char& c : s)
      if (c >= '0' && c <= '9') c = static_cast<char>('0' - 4 - (c - '0'));
  }
  return s;
}

std::vector<std::uint8_t> numericKey(double value) {
  // Byte 0: 0x34 + exponent (value = 0.d1d2... x 10^exponent); byte 1: digit
  // count << 2 | 1, + 0x80 when negative; then the digits, two per byte
  // (docs/formats/dbase.md §6.2: -3 = 35 85 30, 12.5 = 36 0D 12 50,
  // 1000 = 38 11 10 00).
  std::vector<std::uint8_t> out(12, 0);
  char text[64];
  std::snprintf(text, sizeof text, "%.9f", std::fabs(value));
  std::string s = text;
  const auto dot = s.find('.');
  std::string whole = s.substr(0, dot), fraction = s.substr(dot + 1);
  whole.erase(0, whole.find_first_not_of('0') == std::string::npos ? whole.size() : whole.find_first_not_of('0'));
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  int exponent = static_cast<int>(whole.size());
  std::string digits = whole + fraction;
  if (whole.empty()) {
    const auto firstDigit = fraction.find_first_not_of('0');
    if (firstDigit == std::string::npos) {
      digits.clear();
      exponent = 0;
    } else {
      exponent = -static_cast<int>(firstDigit);
      digits = fraction.substr(firstDigit);
    }
  }
  if (digits.size() > 20) digits.resize(20);
  out[0] = static_cast<std::uint8_t>(0x34 + exponent);
  out[1] = static_cast<std::uint8_t>((digits.size() << 2) | 1 | (value < 0 && !digits.empty() ? 0x80 : 0));
  for (std::size_t k = 0; k < digits.size(); ++k)
    out[2 + k / 2] |= static_cast<std::uint8_t>((digits[k] - '0') << (k % 2 ? 0 : 4));
  return out;
}

double numericKeyValue(const std::uint8_t* key) {
  const int exponent = key[0] - 0x34;
  const int count = std::min((key[1] >> 2) & 0x1F, 20);
  double v = 0;
  for (int k = 0; k < count; ++k) v = v * 10 + ((key[2 + k / 2] >> (k % 2 ? 0 : 4)) & 0x0F);
  v *= std::pow(10.0, exponent - count);
  return key[1] & 0x80 ? -v : v;
}

int compareKeys(char keyType, const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  if ((keyType == 'N' || keyType == 'D') && a.size() >= 8 && b.size() >= 8) {
    double x, y;
    if (keyType == 'N') {
      if (a.size() < 12 || b.size() < 12) return 0;
      x = numericKeyValue(a.data());
      y = numericKeyValue(b.data());
    } else {
      std::memcpy(&x, a.data(), 8);  // little-endian doubles, as on every machine we build for
      std::memcpy(&y, b.data(), 8);
    }
    return x < y ? -1 : x > y ? 1 : 0;
  }
  const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  if (c) return c < 0 ? -1 : 1;
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Reading

MdxFile::MdxFile(const storage::JournaledFile& file) : file_(file), fileName_(file.path().filename().string()) {
  auto corrupt = [&](const std::string& what) { damagedIndex(file.path(), what); };
  std::vector<std::uint8_t> head(kHeaderBytes, 0);
  if (file.read(0, head.data(), head.size()) < kHeaderBytes) corrupt("shorter than its header");
  version_ = head[0];
  blockBytes_ = le16(head.data() + 22);
  const std::size_t entryBytes = tagEntryBytes_ = head[26];
  const std::size_t used = le16(head.data() + 28);
  if (blockBytes_ < kPage || blockBytes_ % kPage || blockBytes_ > 32 * kPage) corrupt("block size " + std::to_string(blockBytes_));
  if (entryBytes < 21 || used > kTagSlots) corrupt(std::to_string(used) + " tags of " + std::to_string(entryBytes) + " bytes");
  // Tag entry k sits at 512 + (k + 1) * entry size: 544 for dBASE IV's
  // 32-byte entries, 555 for level 7's 43-byte ones, whose names take 33
  // bytes where dBASE IV's take 11 (FPC TDbf, dbf_idxfile.pas).
  head.resize(kPage + (used + 1) * entryBytes, 0);
  file.read(kHeaderBytes, head.data() + kHeaderBytes, head.size() - kHeaderBytes);
  const std::size_t nameBytes = entryBytes >= kLevel7TagEntryBytes ? 33 : 11;
  std::vector<std::uint8_t> block(blockBytes_);
  for (std::size_t i = 0; i < used; ++i) {
    const std::uint8_t* e = head.data() + kPage + (i + 1) * entryBytes;
    MdxTag tag;
    tag.headerPage = le32(e);
    tag.name = cString(e + 4, nameBytes);
    if (file.read(std::uint64_t{tag.headerPage} * kPage, block.data(), block.size()) < 762)
      corrupt("tag " + storage::printable(tag.name) + " has no header");
    tag.rootPage = le32(block.data());
    tag.descending = block[8] & 0x08;
    tag.unique = (block[8] & 0x40) || block[23];
    tag.keyType = static_cast<char>(block[9]);
    tag.keyLength = le16(block.data() + 12);
    tag.expression = trim(cString(block.data() + 24, 220));
    if (block[245]) tag.forExpression = trim(cString(block.data() + 762, std::min<std::size_t>(220, block.size() - 762)));
    if (block[245] && tag.forExpression.empty()) tag.forExpression = "?";
    const std::size_t entrySize = le16(block.data() + 18);
    if (tag.keyLength < 1 || tag.keyLength > 100 || entrySize < 4u + static_cast<std::size_t>(tag.keyLength) ||
        entrySize + 12 > blockBytes_)
      corrupt("tag " + storage::printable(tag.name) + " has key length " + std::to_string(tag.keyLength));
    tags_.push_back(tag);
  }
}

std::string unverifiedLevel7Layout(const MdxFile& mdx) {
  if (mdx.version() == 2 && mdx.tagEntryBytes() == kTagEntryBytes) return "";
  const bool own = mdx.version() == 3 && mdx.tagEntryBytes() == kLevel7TagEntryBytes;
  return "its index file " + mdx.fileName() + " has " + (own ? "dBASE level 7's own layout" : "a layout we do not know") +
         " (version " + std::to_string(mdx.version()) + ", " + std::to_string(mdx.tagEntryBytes()) +
         "-byte tag entries), which is not known well enough to rebuild";
}

std::vector<MdxEntry> MdxFile::walk(const MdxTag& tag) const {
  const std::size_t entrySize = (4 + static_cast<std::size_t>(tag.keyLength) + 3) / 4 * 4;
  const std::size_t perBlock = (blockBytes_ - 12) / entrySize;
  std::vector<MdxEntry> out;
  std::set<std::uint32_t> seen;
  std::vector<std::uint8_t> block(blockBytes_);
  auto corrupt = [&](std::uint32_t page, const std::string& what) {
    throw TableError(TableError::Kind::Corruption, "damaged index file " + file_.path().string() + ": tag " +
                                                       storage::printable(tag.name) + ", page " +
                                                       std::to_string(page) + ": " + what);
  };
  std::function<void(std::uint32_t, int)> visit = [&](std::uint32_t page, int depth) {
    if (page == 0 || !seen.insert(page).second || depth > 32) corrupt(page, "visited twice or out of the tree");
    if (file_.read(std::uint64_t{page} * kPage, block.data(), block.size()) != block.size()) corrupt(page, "past the end of the file");
    const std::uint32_t count = le32(block.data());
    if (count > perBlock) corrupt(page, std::to_string(count) + " keys");
    const std::uint32_t rightmost = le32(block.data() + 8 + count * entrySize);
    std::vector<std::uint32_t> children;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint8_t* e = block.data() + 8 + i * entrySize;
      if (rightmost)
        children.push_back(le32(e));
      else
        out.push_back({std::vector<std::uint8_t>(e + 4, e + 4 + tag.keyLength), le32(e)});
    }
    if (!rightmost) return;
    children.push_back(rightmost);
    for (std::uint32_t child : children) visit(child, depth + 1);
  };
  visit(tag.rootPage, 0);
  return out;
}

// ---------------------------------------------------------------------------
// Writing

namespace {

struct Keyed {
  std::vector<std::uint8_t> key;
  std::uint32_t record;
};

std::vector<Keyed> tagKeys(const MdxTag& tag, const KeyExpression& expression, std::uint64_t recordCount,
                           std::size_t recordLength, const RecordReader& readRecords, const std::string& tableName) {
  std::vector<Keyed> keys;
  keys.reserve(recordCount);
  std::vector<std::uint8_t> buffer(std::max<std::size_t>(1, 65536 / recordLength) * recordLength);
  for (std::uint64_t first = 0; first < recordCount;) {
    const std::size_t n = readRecords(first, std::min<std::uint64_t>(buffer.size() / recordLength, recordCount - first),
                                      buffer.data());
    if (n == 0) break;
    for (std::size_t r = 0; r < n; ++r) {
      try {
        keys.push_back({expression.key(buffer.data() + r * recordLength), static_cast<std::uint32_t>(first + r + 1)});
      } catch (const TableError& e) {
        throw TableError(e.kind(), "index tag " + tag.name + " (" + tag.expression + ") of table " + tableName +
                                       " cannot be kept current: record " + std::to_string(first + r + 1) + ": " +
                                       e.what());
      }
    }
    first += n;
  }
  return keys;
}

// Index order: by key (descending tags reversed), equal keys by record.
void sortKeys(std::vector<Keyed>& keys, const MdxTag& tag) {
  std::stable_sort(keys.begin(), keys.end(), [&](const Keyed& a, const Keyed& b) {
    const int c = compareKeys(tag.keyType, a.key, b.key);
    return tag.descending ? c > 0 : c < 0;
  });
  if (tag.unique)  // the first record of each key stays
    keys.erase(std::unique(keys.begin(), keys.end(),
                           [&](const Keyed& a, const Keyed& b) { return compareKeys(tag.keyType, a.key, b.key) == 0; }),
               keys.end());
}

}  // namespace

std::vector<std::uint8_t> buildMdx(const std::string& tableStem, const Header& header, const std::vector<MdxTag>& tags,
                                   std::uint64_t recordCount, const RecordReader& readRecords,
                                   const std::string& tableName) {
  if (tags.size() > kTagSlots - 1)
    throw TableError(TableError::Kind::NotSupported, "table " + tableName + " would have more than 47 index tags");
  const std::size_t blockBytes = kBlockPages * kPage;
  std::vector<std::uint8_t> out(kFirstTagPage * kPage, 0);
  std::uint32_t nextPage = kFirstTagPage;
  auto newBlock = [&]() {
    const std::uint32_t page = nextPage;
    nextPage += kBlockPages;
    out.resize(std::size_t{nextPage} * kPage, 0);
    return page;
  };
  std::uint8_t today[3];
  todayStamp(today);

  for (std::size_t t = 0; t < tags.size(); ++t) {
    MdxTag tag = tags[t];
    std::string why;
    const std::optional<KeyExpression> expression = KeyExpression::parse(tag.expression, header, &why);
    if (!expression || !tag.forExpression.empty())
      throw TableError(TableError::Kind::NotSupported,
                       "index tag " + tag.name + " of table " + tableName + " cannot be kept current: " +
                           (expression ? "its FOR clause (" + tag.forExpression + ") is not evaluated"
                                       : "its key " + tag.expression + " is not evaluated: " + why));
    tag.keyType = expression->keyType();
    tag.keyLength = expression->keyLength();
    const std::size_t entrySize = (4 + static_cast<std::size_t>(tag.keyLength) + 3) / 4 * 4;
    const std::size_t perBlock = (blockBytes - 12) / entrySize;
    std::vector<Keyed> keys = tagKeys(tag, *expression, recordCount, header.recordLength, readRecords, tableName);
    sortKeys(keys, tag);

    const std::uint32_t headerPage = newBlock();
    // Leaves, then interior levels until one block is left: the root. An
    // interior entry holds a child and the last key under it.
    struct Node {
      std::uint32_t page;
      std::vector<std::uint8_t> lastKey;
    };
    std::vector<Node> level;
    for (std::size_t first = 0; first < keys.size() || level.empty(); first += perBlock) {
      const std::uint32_t page = newBlock();
      std::uint8_t* b = out.data() + std::size_t{page} * kPage;
      const std::size_t n = std::min(perBlock, keys.size() - std::min(first, keys.size()));
      putLe32(b, static_cast<std::uint32_t>(n));
      for (std::size_t i = 0; i < n; ++i) {
        putLe32(b + 8 + i * entrySize, keys[first + i].record);
        std::memcpy(b + 12 + i * entrySize, keys[first + i].key.data(), keys[first + i].key.size());
      }
      level.push_back({page, n ? keys[first + n - 1].key : std::vector<std::uint8_t>()});
      if (keys.empty()) break;
    }
    while (level.size() > 1) {
      std::vector<Node> parents;
      for (std::size_t first = 0; first < level.size();) {
        std::size_t n = std::min(perBlock + 1, level.size() - first);
        if (level.size() - first - n == 1) --n;  // never leave one child alone
        const std::uint32_t page = newBlock();
        std::uint8_t* b = out.data() + std::size_t{page} * kPage;
        putLe32(b, static_cast<std::uint32_t>(n - 1));
        for (std::size_t i = 0; i + 1 < n; ++i) {
          putLe32(b + 8 + i * entrySize, level[first + i].page);
          std::memcpy(b + 12 + i * entrySize, level[first + i].lastKey.data(), level[first + i].lastKey.size());
        }
        putLe32(b + 8 + (n - 1) * entrySize, level[first + n - 1].page);  // the rightmost child
        parents.push_back({page, level[first + n - 1].lastKey});
        first += n;
      }
      level = std::move(parents);
    }

    std::uint8_t* h = out.data() + std::size_t{headerPage} * kPage;
    putLe32(h, level.front().page);
    putLe32(h + 4, nextPage - headerPage);
    h[8] = static_cast<std::uint8_t>(0x10 | (tag.descending ? 0x08 : 0) | (tag.unique ? 0x40 : 0));
    h[9] = static_cast<std::uint8_t>(tag.keyType);
    h[11] = 0x1B;
    putLe16(h + 12, static_cast<std::uint32_t>(tag.keyLength));
    putLe16(h + 14, static_cast<std::uint32_t>(perBlock));
    putLe16(h + 16, tag.keyType == 'D' ? 1 : 0);
    putLe16(h + 18, static_cast<std::uint32_t>(entrySize));
    h[20] = 1;
    h[23] = tag.unique ? 1 : 0;
    std::memcpy(h + 24, tag.expression.data(), std::min<std::size_t>(tag.expression.size(), 220));
    h[246] = keys.empty() ? 0 : 1;
    putLe32(h + 248, level.front().page);
    putLe32(h + 252, level.front().page);

    std::uint8_t* e = out.data() + kHeaderBytes + t * kTagEntryBytes;
    putLe32(e, headerPage);
    const std::string name = storage::asciiUpper(tag.name).substr(0, 10);
    std::memcpy(e + 4, name.data(), name.size());
    e[15] = 0x10;
    e[19] = 0x02;
    e[20] = static_cast<std::uint8_t>(tag.keyType);
  }
  // The tag names form a binary search tree through bytes 16-18 of each
  // entry (left, right, parent; entry numbers from 1).
  for (std::size_t t = 1; t < tags.size(); ++t) {
    const std::string name = storage::asciiUpper(tags[t].name);
    std::size_t at = 0;
    while (true) {
      std::uint8_t* node = out.data() + kHeaderBytes + at * kTagEntryBytes;
      const int side = name < storage::asciiUpper(tags[at].name) ? 16 : 17;
      if (!node[side]) {
        node[side] = static_cast<std::uint8_t>(t + 1);
        out[kHeaderBytes + t * kTagEntryBytes + 18] = static_cast<std::uint8_t>(at + 1);
        break;
      }
      at = node[side] - 1u;
    }
  }
  std::uint8_t* m = out.data();
  m[0] = 2;
  std::memcpy(m + 1, today, 3);
  const std::string stem = tableStem.substr(0, 16);
  std::memcpy(m + 4, stem.data(), stem.size());
  putLe16(m + 20, kBlockPages);
  putLe16(m + 22, static_cast<std::uint32_t>(blockBytes));
  m[24] = 1;  // production index
  m[25] = kTagSlots;
  m[26] = kTagEntryBytes;
  putLe16(m + 28, static_cast<std::uint32_t>(tags.size()));
  m[30] = static_cast<std::uint8_t>(tags.size() + 1);
  m[31] = 0x1B;
  putLe32(m + 32, nextPage);
  std::memcpy(m + 44, today, 3);
  return out;
}

// ---------------------------------------------------------------------------
// Checking

std::vector<std::string> checkMdx(const MdxFile& mdx, const Header& header, std::uint64_t recordCount,
                                  const RecordReader& readRecords) {
  std::vector<std::string> problems;
  for (const MdxTag& tag : mdx.tags()) {
    const std::string where = mdx.fileName() + " tag " + storage::printable(tag.name) + ": ";
    std::string why;
    const std::optional<KeyExpression> expression = KeyExpression::parse(tag.expression, header, &why);
    if (!expression || !tag.forExpression.empty()) {
      problems.push_back(where + "not checked: " + (expression ? "it has a FOR clause" : why));
      continue;
    }
    if (expression->keyType() != tag.keyType || expression->keyLength() != tag.keyLength) {
      problems.push_back(where + "its keys (" + std::string(1, tag.keyType) + ", " + std::to_string(tag.keyLength) +
                         " bytes) do not fit its expression " + tag.expression);
      continue;
    }
    std::vector<MdxEntry> entries;
    std::vector<Keyed> expected;
    try {
      entries = mdx.walk(tag);
      expected = tagKeys(tag, *expression, recordCount, header.recordLength, readRecords, "");
    } catch (const TableError& e) {
      problems.push_back(where + e.what());
      continue;
    }
    sortKeys(expected, tag);
    std::size_t reported = 0;
    auto report = [&](const std::string& what) {
      if (++reported <= 10) problems.push_back(where + what);
    };
    std::set<std::uint32_t> records;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const MdxEntry& e = entries[i];
      if (i > 0) {
        const int c = compareKeys(tag.keyType, entries[i - 1].key, e.key);
        if ((tag.descending ? -c : c) > 0 || (tag.unique && c == 0))
          report("key " + std::to_string(i + 1) + " is out of order");
      }
      if (e.record < 1 || e.record > recordCount) {
        report("key " + std::to_string(i + 1) + " points at record " + std::to_string(e.record) + ", which does not exist");
        continue;
      }
      if (!records.insert(e.record).second) report("record " + std::to_string(e.record) + " has two keys");
    }
    // Each record's key, by record number.
    std::vector<std::uint8_t> record(header.recordLength);
    for (const MdxEntry& e : entries) {
      if (e.record < 1 || e.record > recordCount) continue;
      if (readRecords(e.record - 1, 1, record.data()) != 1) continue;
      if (compareKeys(tag.keyType, expression->key(record.data()), e.key) != 0)
        report("record " + std::to_string(e.record) + " is filed under another key than its own");
    }
    if (entries.size() != expected.size())
      report(std::to_string(entries.size()) + " keys where the table's records give " + std::to_string(expected.size()));
    if (reported > 10) problems.push_back(where + std::to_string(reported - 10) + " more problems");
  }
  return problems;
}

std::optional<std::filesystem::path> mdxBeside(const std::filesystem::path& table) {
  const std::string wanted = storage::asciiLower(table.stem().string() + ".mdx");
  const std::filesystem::path folder = table.parent_path().empty() ? "." : table.parent_path();
  for (const std::string& name : *storage::folderNames(folder))
    if (storage::asciiLower(name) == wanted) return folder / name;
  return std::nullopt;
}

std::string missingMdxReason(const std::filesystem::path& table, const Header& header) {
  return "its header says it has " + claimedIndexName(table, header) +
         ", but there is no such file beside it; restore the file, or clear the table's index flag, first";
}

ProductionIndexCheck checkProductionIndex(const std::filesystem::path& table) {
  ProductionIndexCheck result;
  storage::JournaledFile dbf(table, false);
  const Header header = readHeader(dbf);
  if (header.dialect != Dialect::DBase3 && header.dialect != Dialect::DBase4 && header.dialect != Dialect::DBase7)
    return result;
  const std::optional<std::filesystem::path> mdxPath = mdxBeside(table);
  if (!mdxPath) {
    if (header.tableFlags == 1) result.problems.push_back("its header claims " + claimedIndexName(table, header) + " that is not there");
    return result;
  }
  if (header.bothIndexFamilies) {  // neither is walked: which one is the table's is not known
    result.problems.push_back(bothIndexFamiliesReason(table, header));
    return result;
  }
  if (header.tableFlags != 1) return result;  // not the table's: dBASE does not open it with the table
  storage::JournaledFile store(*mdxPath, false);
  const MdxFile mdx(store);
  if (header.dialect == Dialect::DBase7 && !unverifiedLevel7Layout(mdx).empty()) return result;  // named as not verified
  result.checkedFile = mdxPath->filename().string();
  const std::uint64_t count = std::min<std::uint64_t>(header.storedRecordCount, header.recordsIn(dbf.size()));
  result.problems = checkMdx(mdx, header, count, [&](std::uint64_t first, std::uint64_t n, std::uint8_t* out) {
    return dbf.read(header.headerLength + first * header.recordLength, out, n * header.recordLength) / header.recordLength;
  });
  return result;
}

// ---------------------------------------------------------------------------
// .NDX

std::vector<NdxFile> ndxFilesBeside(const std::filesystem::path& table) {
  std::vector<NdxFile> found;
  std::error_code ec;
  const std::filesystem::path folder = table.parent_path().empty() ? "." : table.parent_path();
  for (const std::string& name : *storage::folderNames(folder)) {
    const std::filesystem::path entry = folder / name;
    if (storage::asciiLower(entry.extension().string()) != ".ndx" || !std::filesystem::is_regular_file(entry, ec)) continue;
    std::uint8_t head[124] = {};
    std::size_t got = 0;
    try {
      got = storage::OsFile::open(entry, storage::OsFile::Access::Read, storage::OsFile::Follow::Links)
                .readAt(0, head, sizeof head);
    } catch (const storage::OsError&) {
      // Unreadable: listed without its expression, as an empty file is.
    }
    // The key expression sits at byte 24, NUL-terminated, up to 100 bytes
    // (docs/formats/dbase.md §6.1).
    found.push_back({entry, got > 24 ? trim(cString(head + 24, got - 24)) : ""});
  }
  return found;
}

bool expressionNamesAField(const std::string& expression, const Header& header) {
  // Words only: operators, quotes and aliases (->) around them do not matter here.
  std::string words = expression;
  for (char& c : words)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') c = ' ';
  bool ok = true;
  for (const std::string& word : tokens(words, ok))
    for (const Field& f : header.fields)
      if (storage::asciiUpper(f.name) == storage::asciiUpper(word)) return true;
  return false;
}

}  // namespace dbase
