#include "formats/dbase/compound_index.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cctype>
#include <cmath>
#include <cstring>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "codepage/codepage.h"
#include "formats/dbase/index_header.h"
#include "formats/dbase/cdx_layout.h"
#include "formats/dbase/database_container.h"
#include "formats/dbase/field_codec.h"
#include "storage/ascii_case.h"
#include "storage/byte_coding.h"
#include "storage/errors.h"
#include "storage/journal.h"
#include "storage/value.h"

// Layout of a compound index (FoxPro's published "Compound Index File
// Structure"; every position below confirmed on issue115.cdx, and the files
// we write read back by Perl's XBase::Index):
// 512-byte pages addressed by byte offset. The file starts with a 1024-byte
// header of the tag directory, itself an index whose keys are the tag names
// and whose record numbers are the offsets of the tags' 1024-byte headers.
// Header: root page (u32 LE) at 0, free list at 4, change counter at 8, key
// length (u16) at 12, options at 14 (0x01 unique, 0x02 NULL marker, 0x08 FOR
// clause, 0x20 compact, 0x40 compound), signature at 15; at 500 ignore case, 502
// descending, 504/506 FOR expression position/length, 508/510 key expression
// position/length in the pool at 512 (expressions end with NUL).
// Node: attributes (u16: 1 root, 2 leaf) at 0, key count at 2, left and
// right sibling (u32, -1 for none) at 4 and 8. Interior nodes hold key, record
// number and child offset (both u32 BE) from 12. Leaves hold free space (u16)
// at 12, record number mask (u32) at 14, duplicate and trailing count masks
// at 18 and 19, the bit counts of the three at 20-22 and the bytes of one
// entry at 23; entries (record number, then duplicate count, then trailing
// count, packed LE) follow from 24 and the keys' remaining bytes are stored
// from the end of the node backwards.

namespace dbase {

using namespace storage::bytes;

namespace {

using storage::TableError;

using cdx::kLeafSpace;
using cdx::kNone;
using cdx::kPage;
using cdx::kTagHeader;

[[noreturn]] void refuseTag(const std::string& file, const std::string& tag, const std::string& why) {
  throw TableError(TableError::Kind::NotSupported, "index " + file + ": tag " + tag + " " + why +
                                                       "; the table is not written, as the index would go stale");
}

[[noreturn]] void corrupt(const std::string& file, const std::string& what) { damagedIndex(file, what); }

[[noreturn]] void corrupt(const storage::JournaledFile& file, const std::string& what) { corrupt(file.path().string(), what); }

std::vector<std::uint8_t> readBytes(const storage::JournaledFile& file, std::uint64_t offset, std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  if (file.read(offset, bytes.data(), length) != length)
    corrupt(file, "bytes " + std::to_string(offset) + "-" + std::to_string(offset + length) + " are past its end");
  return bytes;
}

std::string trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.erase(0, 1);
  return s;
}

// The (key, record number) pairs of every leaf, left to right.
using Entries = std::vector<std::pair<std::string, std::uint32_t>>;

void readLeaves(const storage::JournaledFile& file, std::uint32_t root, int keyLength, Entries& out) {
  std::uint32_t page = root;
  // Down the leftmost children to the first leaf.
  for (int depth = 0;; ++depth) {
    if (depth > 32) corrupt(file, "its tree is deeper than any index");
    const auto node = readBytes(file, page, kPage);
    if (le16(node.data()) & 2) break;
    if (le16(node.data() + 2) == 0) corrupt(file, "an interior node holds no key");
    page = be32(node.data() + 12 + keyLength + 4);
  }
  for (std::size_t pages = 0; page != kNone; ++pages) {
    if (pages > file.size() / kPage) corrupt(file, "its leaves form a loop");
    const auto node = readBytes(file, page, kPage);
    const int count = le16(node.data() + 2);
    const std::uint32_t recordMask = le32(node.data() + 14);
    const int dupBits = node[21], recordBits = node[20], bytes = node[23];
    const std::uint32_t dupMask = node[18], trailMask = node[19];
    if (bytes < 1 || bytes > 8 || recordBits + dupBits >= 64 || 24 + count * bytes > static_cast<int>(kPage))
      corrupt(file, "a leaf is malformed");
    std::string previous;
    std::size_t end = kPage;
    for (int i = 0; i < count; ++i) {
      std::uint64_t packed = 0;
      for (int b = 0; b < bytes; ++b) packed |= static_cast<std::uint64_t>(node[24 + i * bytes + b]) << (8 * b);
      const auto record = static_cast<std::uint32_t>(packed & recordMask);
      const int dup = static_cast<int>((packed >> recordBits) & dupMask);
      const int trail = static_cast<int>((packed >> (recordBits + dupBits)) & trailMask);
      const int stored = keyLength - dup - trail;
      if (stored < 0 || dup > static_cast<int>(previous.size()) || end < 24 + static_cast<std::size_t>(count * bytes) + stored)
        corrupt(file, "a leaf key is malformed");
      end -= static_cast<std::size_t>(stored);
      std::string key = previous.substr(0, static_cast<std::size_t>(dup));
      key.append(reinterpret_cast<const char*>(node.data() + end), static_cast<std::size_t>(stored));
      key.append(static_cast<std::size_t>(trail), ' ');  // the caller knows which blank it was
      out.emplace_back(key, record);
      previous = key;
    }
    page = le32(node.data() + 8);
  }
}

int bitsFor(std::uint64_t v) { return v == 0 ? 1 : std::bit_width(v); }

// Sortable bytes of a double: big-endian, sign bit set for positives, all
// bits inverted for negatives (as dBASE 7 and FoxPro keys store them).
std::string doubleKey(double d) {
  const std::uint64_t bits = sortableBits(d == 0 ? 0.0 : d);
  std::string key(8, '\0');
  for (int i = 0; i < 8; ++i) key[static_cast<std::size_t>(i)] = static_cast<char>(bits >> (56 - 8 * i));
  return key;
}

// The keys of one index in one block of fixed-size entries, each the key
// followed by its record number big-endian (so that comparing whole entries
// orders by key, then record), and their order.
class SortedKeys {
 public:
  explicit SortedKeys(int keyLength) : keyLength_(keyLength), width_(static_cast<std::size_t>(keyLength) + 4) {}
  std::uint8_t* add(std::uint32_t record) {  // returns where the key goes
    bytes_.resize(bytes_.size() + width_);
    std::uint8_t* entry = bytes_.data() + bytes_.size() - width_;
    putBe32(entry + keyLength_, record);
    return entry;
  }
  void add(const std::string& key, std::uint32_t record) { std::memcpy(add(record), key.data(), width_ - 4); }
  // Machine collation: byte order, then record number. A unique index keeps
  // the first record of each key.
  void sort(bool unique) {
    order_.resize(bytes_.size() / width_);
    for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = static_cast<std::uint32_t>(i);
    std::sort(order_.begin(), order_.end(),
              [&](std::uint32_t a, std::uint32_t b) { return std::memcmp(entry(a), entry(b), width_) < 0; });
    if (unique)
      order_.erase(std::unique(order_.begin(), order_.end(),
                               [&](std::uint32_t a, std::uint32_t b) { return std::memcmp(entry(a), entry(b), width_ - 4) == 0; }),
                   order_.end());
  }
  std::size_t size() const { return order_.size(); }
  const std::uint8_t* key(std::size_t i) const { return entry(order_[i]); }
  std::uint32_t record(std::size_t i) const { return be32(key(i) + keyLength_); }

 private:
  const std::uint8_t* entry(std::uint32_t at) const { return bytes_.data() + at * width_; }
  int keyLength_;
  std::size_t width_;
  std::vector<std::uint8_t> bytes_;
  std::vector<std::uint32_t> order_;
};

// Writes the tree of one index (tag or directory) from sorted entries into
// `out`, appending pages; returns the root's offset.
std::uint32_t writeTree(const SortedKeys& entries, int keyLength, char blank, std::vector<std::uint8_t>& out) {
  std::uint32_t maxRecord = 1;
  for (std::size_t i = 0; i < entries.size(); ++i) maxRecord = std::max(maxRecord, entries.record(i));
  const int countBits = bitsFor(static_cast<std::uint64_t>(keyLength));
  const int bytes = (bitsFor(maxRecord) + 2 * countBits + 7) / 8;
  const int recordBits = 8 * bytes - 2 * countBits;
  const auto newPage = [&] {
    const auto at = static_cast<std::uint32_t>(out.size());
    out.resize(out.size() + kPage, 0);
    return at;
  };

  // Leaves: as many entries as fit, each key without the bytes it shares
  // with the one before it and without its trailing blanks.
  struct Node {
    std::uint32_t offset;
    std::string lastKey;
    std::uint32_t lastRecord;
  };
  std::vector<Node> level;
  std::size_t i = 0;
  do {
    const std::uint32_t at = newPage();
    std::uint8_t* node = out.data() + at;
    std::size_t used = 0, end = kPage;
    int count = 0;
    const std::uint8_t* previous = nullptr;
    int previousTrail = 0;
    while (i < entries.size()) {
      const std::uint8_t* key = entries.key(i);
      int trail = 0;
      while (trail < keyLength && key[keyLength - 1 - trail] == static_cast<std::uint8_t>(blank)) ++trail;
      // Shared bytes are counted within the bytes the previous key stores,
      // not its trailing blanks, as in .cdx files written by Visual FoxPro
      // (after 80 80 00 00 00, the key 80 80 00 00 02 shares 2 bytes).
      int dup = 0;
      if (previous)
        while (dup < keyLength - std::max(trail, previousTrail) && key[dup] == previous[dup]) ++dup;
      const int stored = keyLength - dup - trail;
      if (used + static_cast<std::size_t>(bytes + stored) > kLeafSpace) break;
      const std::uint64_t packed = entries.record(i) | (static_cast<std::uint64_t>(dup) << recordBits) |
                                   (static_cast<std::uint64_t>(trail) << (recordBits + countBits));
      for (int b = 0; b < bytes; ++b) node[24 + count * bytes + b] = static_cast<std::uint8_t>(packed >> (8 * b));
      end -= static_cast<std::size_t>(stored);
      std::memcpy(node + end, key + dup, static_cast<std::size_t>(stored));
      used += static_cast<std::size_t>(bytes + stored);
      previous = key;
      previousTrail = trail;
      ++count;
      ++i;
    }
    if (count == 0 && i < entries.size()) throw std::logic_error("a key longer than a page");
    node[0] = 2;
    node[2] = static_cast<std::uint8_t>(count);
    node[3] = static_cast<std::uint8_t>(count >> 8);
    node[12] = static_cast<std::uint8_t>(kLeafSpace - used);
    node[13] = static_cast<std::uint8_t>((kLeafSpace - used) >> 8);
    putLe32(node + 14, recordBits >= 32 ? 0xFFFFFFFFu : (1u << recordBits) - 1);
    node[18] = static_cast<std::uint8_t>((1u << countBits) - 1);
    node[19] = static_cast<std::uint8_t>((1u << countBits) - 1);
    node[20] = static_cast<std::uint8_t>(recordBits);
    node[21] = static_cast<std::uint8_t>(countBits);
    node[22] = static_cast<std::uint8_t>(countBits);
    node[23] = static_cast<std::uint8_t>(bytes);
    level.push_back({at, count ? std::string(reinterpret_cast<const char*>(previous), static_cast<std::size_t>(keyLength)) : std::string(),
                     count ? entries.record(i - 1) : 0});
  } while (i < entries.size());

  // Interior levels: each entry is the last key and record of a child.
  const std::size_t perNode = (kPage - 12) / static_cast<std::size_t>(keyLength + 8);
  while (true) {
    for (std::size_t n = 0; n < level.size(); ++n) {
      std::uint8_t* node = out.data() + level[n].offset;
      putLe32(node + 4, n == 0 ? kNone : level[n - 1].offset);
      putLe32(node + 8, n + 1 == level.size() ? kNone : level[n + 1].offset);
    }
    if (level.size() == 1) break;
    std::vector<Node> parents;
    for (std::size_t first = 0; first < level.size(); first += perNode) {
      const std::uint32_t at = newPage();
      std::uint8_t* node = out.data() + at;
      const std::size_t count = std::min(perNode, level.size() - first);
      node[2] = static_cast<std::uint8_t>(count);
      node[3] = static_cast<std::uint8_t>(count >> 8);
      for (std::size_t c = 0; c < count; ++c) {
        const Node& child = level[first + c];
        std::uint8_t* entry = node + 12 + c * static_cast<std::size_t>(keyLength + 8);
        std::memcpy(entry, child.lastKey.data(), static_cast<std::size_t>(keyLength));
        putBe32(entry + keyLength, child.lastRecord);
        putBe32(entry + keyLength + 4, child.offset);
      }
      parents.push_back({at, level[first + count - 1].lastKey, level[first + count - 1].lastRecord});
    }
    level = std::move(parents);
  }
  out[level[0].offset] |= 1;  // the root
  return level[0].offset;
}

// The value of a number field (N, F, I, +, B, Y) of a record; blank is 0,
// as FoxPro reads it. Harbour's integers have 1 to 8 bytes.
double numberOf(const Field& f, const std::uint8_t* record) {
  const std::uint8_t* p = record + f.offset;
  switch (f.type) {
    case 'I':
    case '+': {
      std::uint64_t bits = 0;
      for (int b = 0; b < f.length && b < 8; ++b) bits |= static_cast<std::uint64_t>(p[b]) << (8 * b);
      const int unused = 64 - 8 * std::min(f.length, 8);  // sign-extended from the field's size
      return static_cast<double>(static_cast<std::int64_t>(bits << unused) >> unused);
    }
    case 'B': return std::bit_cast<double>(le64(p));
    case 'Y': return static_cast<double>(static_cast<std::int64_t>(le64(p))) / 10000;  // currency: 4 implied decimals
    default: {
      std::string t = trim(std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(f.length)));
      double d = 0;
      std::from_chars(t.data() + (!t.empty() && t[0] == '+'), t.data() + t.size(), d);
      return d;
    }
  }
}

// The words of a FOR clause: names, numbers, quoted strings (kept with their
// quote), dotted words (.NOT. .T.), operators and parentheses.
std::vector<std::string> filterTokens(const std::string& text) {
  std::vector<std::string> tokens;
  for (std::size_t at = 0; at < text.size();) {
    const char c = text[at];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++at;
      continue;
    }
    std::size_t end = at + 1;
    if (c == '\'' || c == '"' || c == '[') {
      end = text.find(c == '[' ? ']' : c, at + 1);
      if (end == std::string::npos) return {};
      ++end;
    } else if (c == '.' && at + 1 < text.size() && std::isalpha(static_cast<unsigned char>(text[at + 1]))) {
      end = text.find('.', at + 1);
      if (end == std::string::npos) return {};
      ++end;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-') {
      // A dot belongs to the word only inside a number: 1.5, not 1.AND.
      const auto digitAt = [&](std::size_t i) { return i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); };
      while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_' ||
                                   (text[end] == '.' && digitAt(end + 1))))
        ++end;
    } else if ((c == '<' || c == '>' || c == '=' || c == '!') && end < text.size() &&
               (text[end] == '=' || (c == '<' && text[end] == '>'))) {
      ++end;
    }
    tokens.push_back(storage::asciiUpper(text.substr(at, end - at)));
    if (c == '\'' || c == '"' || c == '[') tokens.back() = text.substr(at, end - at);  // constants keep their case
    at = end;
  }
  return tokens;
}

}  // namespace

CompoundIndex::CompoundIndex(storage::JournaledFile& file, const Header& header, const codepage::CodePage& page)
    : CompoundIndex(file, header, page, false, false) {}

CompoundIndex::CompoundIndex(storage::JournaledFile& file, const Header& header, const codepage::CodePage& page,
                             ForReading)
    : CompoundIndex(file, header, page, true, false) {}

CompoundIndex::CompoundIndex(storage::JournaledFile& file, const Header& header, const codepage::CodePage& page,
                             SingleTag)
    : CompoundIndex(file, header, page, false, true) {}

CompoundIndex::CompoundIndex(storage::JournaledFile& file, const Header& header, const codepage::CodePage& page,
                             SingleTag, ForReading)
    : CompoundIndex(file, header, page, true, true) {}

CompoundIndex::CompoundIndex(storage::JournaledFile& file, const Header& header, const codepage::CodePage& page,
                             bool forReading, bool singleTag)
    : file_(&file), path_(file.path().string()), header_(header), page_(page), singleTag_(singleTag) {
  initUpper();
  if (singleTag) {
    // A compact .idx: option 0x20 without 0x40 (compound).
    std::vector<std::uint8_t> head = readBytes(file, 0, kTagHeader);
    if ((head[14] & 0x60) != 0x20)
      throw TableError(TableError::Kind::NotSupported, "index " + path_ + " is a non-compact .idx, which this program does not write");
    try {
      tags_.push_back(parseTag(storage::asciiUpper(file.path().stem().string()), std::move(head)));
    } catch (const TableError& e) {
      if (!forReading || e.kind() != TableError::Kind::NotSupported) throw;
    }
    return;
  }
  directoryHeader_ = readBytes(file, 0, kTagHeader);
  const int directoryKey = le16(directoryHeader_.data() + 12);
  if (!(directoryHeader_[14] & 0x40) || directoryKey < 1 || directoryKey > 240)
    corrupt(file, "it does not start with a compound index header");
  Entries directory;
  readLeaves(file, le32(directoryHeader_.data()), directoryKey, directory);
  for (const auto& [name, offset] : directory) try {
    tags_.push_back(parseTag(trim(std::string(name.c_str())), readBytes(file, offset, kTagHeader)));
  } catch (const TableError& e) {
    if (!forReading || e.kind() != TableError::Kind::NotSupported) throw;  // else the tag is left out
  }
}

std::vector<CompoundIndex::TagKeys> CompoundIndex::computed() const {
  std::vector<TagKeys> result;
  for (const Tag& tag : tags_) result.push_back({tag.name, !tag.filter.empty(), tag.characterKey ? ' ' : '\0', tag.nullMarker});
  return result;
}

std::optional<std::string> CompoundIndex::keyOf(std::size_t tag, const std::uint8_t* record) const {
  const Tag& t = tags_.at(tag);
  if (!t.filter.empty() && !holds(t.filter[0], record)) return std::nullopt;
  std::string out(static_cast<std::size_t>(t.keyLength), '\0');
  key(t, record, reinterpret_cast<std::uint8_t*>(out.data()));
  return out;
}

void CompoundIndex::initUpper() {
  // UPPER() of each byte of the table's code page: its character's simple
  // upper case, when the code page has it as one byte.
  for (int b = 0; b < 256; ++b) {
    upper_[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(b);
    const char byte = static_cast<char>(b);
    const std::string utf8 = page_.decode(std::string_view(&byte, 1));
    std::int32_t at = 0;
    UChar32 c;
    U8_NEXT(utf8.data(), at, static_cast<std::int32_t>(utf8.size()), c);
    if (c < 0 || at != static_cast<std::int32_t>(utf8.size())) continue;
    char buffer[4];
    std::int32_t length = 0;
    UBool error = false;
    U8_APPEND(buffer, length, 4, u_toupper(c), error);
    std::string back;
    if (!error && page_.encode(std::string_view(buffer, static_cast<std::size_t>(length)), back) && back.size() == 1)
      upper_[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(back[0]);
  }
}

CompoundIndex::CompoundIndex(const std::filesystem::path& path, const Header& header, const codepage::CodePage& page)
    : path_(path.string()), header_(header), page_(page), directoryHeader_(kTagHeader, 0) {
  initUpper();
  // The tag directory's header as FoxPro writes it (issue115.cdx): tag names
  // of 10 bytes, options 0xE0, an empty expression pool.
  directoryHeader_[12] = 10;
  directoryHeader_[14] = 0xE0;
  directoryHeader_[15] = 0x01;
  directoryHeader_[504] = 1;  // FOR clause at 1, 1 byte (its NUL)
  directoryHeader_[506] = 1;
  directoryHeader_[510] = 1;  // key expression at 0, 1 byte
}

std::vector<CompoundIndex::TagSummary> CompoundIndex::tags() const {
  std::vector<TagSummary> out;
  for (const Tag& t : tags_) {
    TagSummary summary{t.name, t.expression, t.filterText, {}};
    for (const KeyPart& p : t.parts) summary.fields.push_back(p.field);
    std::function<void(const Condition&)> collect = [&](const Condition& c) {
      if (c.field >= 0) summary.fields.push_back(c.field);
      for (const Condition& o : c.operands) collect(o);
    };
    for (const Condition& c : t.filter) collect(c);
    out.push_back(std::move(summary));
  }
  return out;
}

void CompoundIndex::addTag(const std::string& name, const std::string& expression, bool unique) {
  // A tag header as FoxPro writes one (issue115.cdx): compact and compound
  // (0x60, with 0x01 for unique), signature 1, the key expression at the
  // start of the pool and an empty FOR clause after it.
  std::vector<std::uint8_t> header(kTagHeader, 0);
  header[14] = static_cast<std::uint8_t>(0x60 | (unique ? 0x01 : 0x00));
  header[15] = 0x01;
  const auto length = static_cast<std::uint16_t>(expression.size() + 1);
  if (512u + length + 1 > kTagHeader) refuseTag(path_, name, "has a key expression too long for a tag header");
  std::copy(expression.begin(), expression.end(), header.begin() + 512);
  header[504] = static_cast<std::uint8_t>(length);
  header[505] = static_cast<std::uint8_t>(length >> 8);
  header[506] = 1;
  header[510] = static_cast<std::uint8_t>(length);
  header[511] = static_cast<std::uint8_t>(length >> 8);
  tags_.push_back(parseTag(name, std::move(header)));
}

bool CompoundIndex::dropTag(const std::string& name) {
  for (auto it = tags_.begin(); it != tags_.end(); ++it)
    if (storage::asciiUpper(it->name) == storage::asciiUpper(name)) {
      tags_.erase(it);
      return true;
    }
  return false;
}

CompoundIndex::Tag CompoundIndex::parseTag(std::string name, std::vector<std::uint8_t> header) const {
  Tag tag;
  tag.name = std::move(name);
  tag.header = std::move(header);
  const std::uint8_t* h = tag.header.data();
  tag.keyLength = le16(h + 12);
  tag.unique = h[14] & 0x01;
  tag.expression = trim(cdx::poolText(tag.header.data(), le16(h + 508), le16(h + 510)));
  tag.filterText = trim(cdx::poolText(tag.header.data(), le16(h + 504), le16(h + 506)));
  if ((h[14] & 0x08) && tag.filterText.empty()) corrupt(path_, "tag " + tag.name + " is marked as filtered but holds no FOR clause");
  if (!tag.filterText.empty()) tag.filter.push_back(parseFilter(tag));
  // A collation other than the machine's is named in the header's reserved area.
  for (std::size_t at = 16; at < 500; ++at) {
    if (!std::isalpha(h[at])) continue;
    std::size_t end = at;
    while (end < 500 && std::isalnum(h[end])) ++end;
    const std::string collation(reinterpret_cast<const char*>(h + at), end - at);
    if (collation.size() >= 3 && collation != "MACHINE")  // a name, not a stray byte
      refuseTag(path_, tag.name, "sorts by collation " + storage::printable(collation) + " (only MACHINE is written)");
    at = end;
  }
  if (le16(h + 500)) refuseTag(path_, tag.name, "ignores case, which this program does not write");
  // The entries of a descending tag run from the highest key down; rebuilt
  // in ascending order they would mislead every program that reads the tag.
  if (le16(h + 502)) refuseTag(path_, tag.name, "is descending, which this program does not write");
  const bool fresh = tag.keyLength == 0;  // a tag being added: its key length comes from its expression
  if (!fresh && (tag.keyLength < 1 || tag.keyLength > 240)) corrupt(path_, "tag " + tag.name + " has key length " + std::to_string(tag.keyLength));

  // The key expression: terms joined by +, each a field or one of the
  // functions above.
  const auto cannot = [&](const std::string& why) {
    refuseTag(path_, tag.name, "has the key expression " + storage::printable(tag.expression) + ", " + why);
  };
  std::vector<std::string> terms;
  int depth = 0;
  std::string current;
  for (char c : tag.expression) {
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == '+' && depth == 0) {
      terms.push_back(trim(current));
      current.clear();
    } else {
      current += c;
    }
  }
  terms.push_back(trim(current));
  std::vector<int> nullable;  // the fields of the key that may be NULL
  const auto fieldNamed = [&](const std::string& name) {
    std::string why;
    const int i = fieldIndex(name, why);
    if (i < 0) cannot(why.empty() ? "which this program cannot evaluate" : why);
    if (header_.fields[static_cast<std::size_t>(i)].nullBit >= 0 && std::find(nullable.begin(), nullable.end(), i) == nullable.end())
      nullable.push_back(i);
    return i;
  };
  int length = 0;
  for (const std::string& term : terms) {
    const std::string upper = storage::asciiUpper(term);
    const std::size_t open = upper.find('(');
    KeyPart part{KeyPart::Bytes, 0, 0, 0};
    if (open == std::string::npos) {
      part.field = fieldNamed(term);
      const Field& f = header_.fields[static_cast<std::size_t>(part.field)];
      switch (terms.size() == 1 ? f.type : 'C') {
        case 'C': part = {KeyPart::Bytes, part.field, f.length, 0}; break;
        case 'N':
        case 'F': part = {KeyPart::Number, part.field, 8, 0}; break;
        case 'D': part = {KeyPart::Date, part.field, 8, 0}; break;
        // Visual FoxPro keys its integers as such; Harbour's CDX keys them,
        // and its autoincrements, as numbers.
        case 'I':
          if (header_.dialect == Dialect::VisualFoxPro) part = {KeyPart::Integer, part.field, 4, 0};
          else part = {KeyPart::Number, part.field, 8, 0};
          break;
        case '+': part = {KeyPart::Number, part.field, 8, 0}; break;
        case 'L': part = {KeyPart::Logical, part.field, 1, 0}; break;
        default: cannot("which this program cannot evaluate");
      }
      if (f.type != 'C' && terms.size() > 1) cannot("which this program cannot evaluate");
    } else {
      if (upper.back() != ')') cannot("which this program cannot evaluate");
      const std::string function = trim(upper.substr(0, open));
      std::vector<std::string> args;
      std::string inner = term.substr(open + 1, term.size() - open - 2);
      for (std::size_t at = 0;;) {
        const std::size_t comma = inner.find(',', at);
        args.push_back(trim(inner.substr(at, comma == std::string::npos ? std::string::npos : comma - at)));
        if (comma == std::string::npos) break;
        at = comma + 1;
      }
      if (args[0].find('(') != std::string::npos) cannot("which this program cannot evaluate");
      part.field = fieldNamed(args[0]);
      const Field& f = header_.fields[static_cast<std::size_t>(part.field)];
      const auto number = [&](const std::string& text) {
        int v = -1;
        auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        if (r.ec != std::errc() || r.ptr != text.data() + text.size() || v < 0 || v > 240)
          cannot("which this program cannot evaluate");
        return v;
      };
      if (function == "UPPER" && args.size() == 1 && f.type == 'C') {
        part = {KeyPart::Upper, part.field, f.length, 0};
      } else if (function == "DTOS" && args.size() == 1 && f.type == 'D') {
        part = {KeyPart::Dtos, part.field, 8, 0};
      } else if (function == "STR" && args.size() <= 3 && (f.type == 'N' || f.type == 'F' || f.type == 'I')) {
        part = {KeyPart::Str, part.field, args.size() > 1 ? number(args[1]) : 10, args.size() > 2 ? number(args[2]) : 0};
      } else {
        cannot("which this program cannot evaluate");
      }
    }
    length += part.length;
    tag.parts.push_back(part);
  }
  tag.characterKey = tag.parts.size() > 1 || (tag.parts[0].kind != KeyPart::Number &&
                                               tag.parts[0].kind != KeyPart::Date && tag.parts[0].kind != KeyPart::Integer);
  // Observed in .cdx files written by Visual FoxPro: a tag whose key involves
  // a field that may be NULL has option 0x02 and keys one byte longer, 0x80
  // before the key of a value, all NULs for a NULL. The option, not the
  // field, says how the keys are laid out. How a key over two such fields
  // marks one NULL is not known.
  if (nullable.size() > 1) {
    std::string names;
    for (int f : nullable) names += (names.empty() ? "" : ", ") + header_.fields[static_cast<std::size_t>(f)].name;
    cannot("over several fields that may be NULL (" + names + "), whose keys this program does not write");
  }
  if (fresh && !nullable.empty()) tag.header[14] |= 0x02;
  tag.nullMarker = h[14] & 0x02;
  if (!nullable.empty() && !tag.nullMarker)
    cannot("on field " + header_.fields[static_cast<std::size_t>(nullable[0])].name +
           ", which may be NULL, without the option that marks NULL keys");
  if (tag.nullMarker) {
    tag.nullField = nullable.empty() ? -1 : nullable[0];
    ++length;
  }
  if (fresh) {
    if (length > 240) cannot("whose keys take " + std::to_string(length) + " bytes (FoxPro keys take at most 240)");
    tag.keyLength = length;
    tag.header[12] = static_cast<std::uint8_t>(length);
    tag.header[13] = static_cast<std::uint8_t>(length >> 8);
  }
  if (length != tag.keyLength)
    cannot("whose keys take " + std::to_string(length) + " bytes where the tag holds " + std::to_string(tag.keyLength));
  return tag;
}

void CompoundIndex::key(const Tag& tag, const std::uint8_t* record, std::uint8_t* out) const {
  if (tag.nullMarker) {
    const bool null = tag.nullField >= 0 && nullFlagSet(header_, header_.fields[static_cast<std::size_t>(tag.nullField)].nullBit, record);
    if (null) {
      std::memset(out, 0, static_cast<std::size_t>(tag.keyLength));  // NULs sort first, among them by record
      return;
    }
    *out++ = 0x80;
  }
  for (const KeyPart& part : tag.parts) {
    const Field& f = header_.fields[static_cast<std::size_t>(part.field)];
    const std::uint8_t* text = record + f.offset;
    const auto put = [&](const void* bytes, std::size_t length) {
      std::memcpy(out, bytes, length);
      out += length;
    };
    // A date's 8 digits, or nothing for a blank or damaged one.
    const auto dateDigits = [&](int& y, int& m, int& d) {
      const auto* c = reinterpret_cast<const char*>(text);
      return f.length == 8 && std::all_of(text, text + 8, [](std::uint8_t b) { return b >= '0' && b <= '9'; }) &&
             std::from_chars(c, c + 4, y).ec == std::errc() && std::from_chars(c + 4, c + 6, m).ec == std::errc() &&
             std::from_chars(c + 6, c + 8, d).ec == std::errc();
    };
    switch (part.kind) {
      case KeyPart::Bytes:
        put(text, static_cast<std::size_t>(f.length));
        break;
      case KeyPart::Upper:
        for (int i = 0; i < f.length; ++i) *out++ = upper_[text[i]];
        break;
      case KeyPart::Dtos: {
        int y, m, d;
        if (dateDigits(y, m, d))
          put(text, 8);
        else
          put("        ", 8);
        break;
      }
      case KeyPart::Str: {
        // Too wide for its length: asterisks, as FoxPro's STR() gives.
        const std::string s = formatNumber(storage::Value::real(numberOf(f, record)), part.length, part.decimals);
        const auto length = static_cast<std::size_t>(part.length);
        std::memset(out, s.empty() ? '*' : ' ', length);
        std::memcpy(out, s.data(), std::min(s.size(), length));
        out += part.length;
        break;
      }
      case KeyPart::Number:
        put(doubleKey(numberOf(f, record)).data(), 8);
        break;
      case KeyPart::Date: {
        // The Julian day number as a double; a blank date as 0.
        int y = 0, m = 0, d = 0;
        const double jdn = dateDigits(y, m, d) ? static_cast<double>(storage::daysFromCivil(y, m, d) + kJulianDayOf1970) : 0;
        put(doubleKey(jdn).data(), 8);
        break;
      }
      case KeyPart::Integer: {
        const std::uint32_t v = le32(text) ^ 0x80000000u;  // big-endian, sign flipped: sorts as bytes
        putBe32(out, v);
        out += 4;
        break;
      }
      case KeyPart::Logical:
        *out++ = (text[0] == 'T' || text[0] == 't' || text[0] == 'Y' || text[0] == 'y') ? 'T' : 'F';
        break;
    }
  }
}

// A table of a database container may name a field in its index
// expressions by the long name the container gives it (Northwind's
// orders.cdx keys SHIPPEDDAT on "shippeddate").
int CompoundIndex::fieldIndex(const std::string& name, std::string& why) const {
  const std::string wanted = storage::asciiUpper(trim(name));
  const auto among = [&](const auto& nameOf) {
    for (std::size_t i = 0; i < header_.fields.size(); ++i)
      if (storage::asciiUpper(nameOf(i)) == wanted) return static_cast<int>(i);
    return -1;
  };
  if (const int i = among([&](std::size_t f) { return header_.fields[f].name; }); i >= 0) return i;
  const auto wordCharacter = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  const bool identifier = !wanted.empty() && !std::isdigit(static_cast<unsigned char>(wanted[0])) &&
                          std::all_of(wanted.begin(), wanted.end(), wordCharacter);
  if (header_.backlink.empty() || !identifier) return -1;
  if (!longNames_ && containerError_.empty()) try {
      longNames_ = longFieldNames(path_, header_);
    } catch (const TableError& e) {
      containerError_ = e.what();
    }
  if (longNames_) return among([&](std::size_t f) { return (*longNames_)[f]; });
  why = "whose name " + storage::printable(trim(name)) +
        " is not a field of the table: it may be a long name from the database container, which could not be read (" +
        containerError_ + ")";
  return -1;
}

// FOR clauses (FoxPro keeps the text in the tag header's expression pool,
// at the position and length given at 504 and 506, and sets option 0x08).
// A character comparison is taken only against a constant as long as the
// field: a shorter one compares differently under SET EXACT ON and OFF.
CompoundIndex::Condition CompoundIndex::parseFilter(const Tag& tag) const {
  const std::vector<std::string> tokens = filterTokens(tag.filterText);
  std::size_t at = 0;
  const auto cannot = [&](const std::string& why) -> Condition {
    refuseTag(path_, tag.name, "has the FOR clause " + storage::printable(tag.filterText) + ", " + why);
  };
  std::string why;  // set when a name may be a long one that no container resolved
  const auto unknown = [&]() -> Condition { return cannot(why.empty() ? "which this program does not evaluate" : why); };
  const auto peek = [&]() -> std::string { return at < tokens.size() ? tokens[at] : std::string(); };
  const auto accept = [&](std::initializer_list<const char*> words) {
    for (const char* w : words)
      if (peek() == w) {
        ++at;
        return true;
      }
    return false;
  };
  const auto fieldNamed = [&](const std::string& name, bool called) {  // called: a function's name
    if (called) return -1;
    const int i = fieldIndex(name, why);
    if (i >= 0 && header_.fields[static_cast<std::size_t>(i)].nullBit >= 0)
      cannot("on field " + header_.fields[static_cast<std::size_t>(i)].name + ", which may be NULL");
    return i;
  };
  // A constant: a quoted string, a number, .T. or .F.; `kind` gets 'C', 'N' or 'L'.
  const auto constant = [&](const std::string& token, Condition& c, char& kind) {
    if (token.empty()) return false;
    if (token[0] == '\'' || token[0] == '"' || token[0] == '[') {
      kind = 'C';
      return page_.encode(token.substr(1, token.size() - 2), c.bytes);
    }
    if (token == ".T." || token == ".F.") {
      kind = 'L';
      c.number = token == ".T.";
      return true;
    }
    kind = 'N';
    auto r = std::from_chars(token.data(), token.data() + token.size(), c.number);
    return r.ec == std::errc() && r.ptr == token.data() + token.size();
  };
  std::function<Condition()> either;
  std::function<Condition()> single = [&]() -> Condition {
    if (accept({".NOT.", "NOT", "!"})) return {Condition::Not, Condition::Equal, -1, {}, 0, {single()}};
    if (accept({"("})) {
      Condition inner = either();
      if (!accept({")"})) return unknown();
      return inner;
    }
    if (accept({"DELETED"})) {
      if (!accept({"("}) || !accept({")"})) return unknown();
      return {Condition::Deleted};
    }
    // A field alone (logical), or a field compared with a constant on either side.
    Condition c{Condition::Compare};
    char kind = 0;
    bool fieldFirst = true;
    std::string left = peek();
    ++at;
    c.field = fieldNamed(left, peek() == "(");
    if (c.field < 0) {
      if (!constant(left, c, kind)) return unknown();
      fieldFirst = false;
    }
    static const std::pair<const char*, Condition::Operator> operators[] = {
        {"=", Condition::Equal},     {"==", Condition::Equal},       {"<>", Condition::NotEqual}, {"#", Condition::NotEqual},
        {"!=", Condition::NotEqual}, {"<", Condition::Less},         {"<=", Condition::LessEqual},
        {">", Condition::Greater},   {">=", Condition::GreaterEqual}};
    const auto op = std::find_if(std::begin(operators), std::end(operators), [&](const auto& o) { return peek() == o.first; });
    if (op == std::end(operators)) {
      if (!fieldFirst || header_.fields[static_cast<std::size_t>(c.field)].type != 'L') return unknown();
      return {Condition::IsTrue, Condition::Equal, c.field};
    }
    ++at;
    c.op = op->second;
    if (fieldFirst) {
      if (!constant(peek(), c, kind)) return unknown();
    } else {
      c.field = fieldNamed(peek(), at + 1 < tokens.size() && tokens[at + 1] == "(");
      if (c.field < 0) return unknown();
      // The constant was on the left: turn the comparison round.
      static const Condition::Operator flipped[] = {Condition::Equal, Condition::NotEqual, Condition::Greater,
                                                    Condition::GreaterEqual, Condition::Less, Condition::LessEqual};
      c.op = flipped[c.op];
    }
    ++at;
    const Field& f = header_.fields[static_cast<std::size_t>(c.field)];
    const bool number = f.type == 'N' || f.type == 'F' || f.type == 'I' || f.type == 'B' || f.type == 'Y';
    if (kind == 'C' && f.type == 'C') {
      if (c.bytes.size() != static_cast<std::size_t>(f.length))
        cannot("which compares " + f.name + " with a constant of another length (its result depends on SET EXACT)");
    } else if (!(kind == 'N' && number) && !(kind == 'L' && f.type == 'L' && c.op <= Condition::NotEqual)) {
      return unknown();
    }
    return c;
  };
  const auto chain = [&](Condition::Kind kind, std::initializer_list<const char*> words, const std::function<Condition()>& next) {
    Condition first = next();
    if (peek() != *words.begin() && peek() != *(words.begin() + 1)) return first;
    Condition joined{kind};
    joined.operands.push_back(std::move(first));
    while (accept(words)) joined.operands.push_back(next());
    return joined;
  };
  const std::function<Condition()> both = [&] { return chain(Condition::And, {".AND.", "AND"}, single); };
  either = [&] { return chain(Condition::Or, {".OR.", "OR"}, both); };
  if (tokens.empty()) unknown();
  Condition root = either();
  if (at != tokens.size()) unknown();
  return root;
}

bool CompoundIndex::holds(const Condition& c, const std::uint8_t* record) const {
  switch (c.kind) {
    case Condition::Deleted: return record[0] == '*';
    case Condition::Not: return !holds(c.operands[0], record);
    case Condition::And:
      return std::all_of(c.operands.begin(), c.operands.end(), [&](const Condition& o) { return holds(o, record); });
    case Condition::Or:
      return std::any_of(c.operands.begin(), c.operands.end(), [&](const Condition& o) { return holds(o, record); });
    case Condition::IsTrue:
    case Condition::Compare: break;
  }
  const Field& f = header_.fields[static_cast<std::size_t>(c.field)];
  int order = 0;  // of the field's value against the constant
  if (f.type == 'L') {
    const char v = static_cast<char>(record[f.offset]);
    const bool truth = v == 'T' || v == 't' || v == 'Y' || v == 'y';
    if (c.kind == Condition::IsTrue) return truth;
    order = truth == (c.number != 0) ? 0 : 1;
  } else if (f.type == 'C') {
    order = std::memcmp(record + f.offset, c.bytes.data(), c.bytes.size());  // machine collation: bytes
  } else {
    const double v = numberOf(f, record);
    order = v < c.number ? -1 : v > c.number ? 1 : 0;
  }
  switch (c.op) {
    case Condition::Equal: return order == 0;
    case Condition::NotEqual: return order != 0;
    case Condition::Less: return order < 0;
    case Condition::LessEqual: return order <= 0;
    case Condition::Greater: return order > 0;
    case Condition::GreaterEqual: return order >= 0;
  }
  return false;
}

void CompoundIndex::rebuild(std::uint64_t recordCount, const ReadRecords& read) {
  std::vector<std::uint8_t> out = build(recordCount, read);
  // The file cannot shrink inside a transaction: pages past the new tree are zeroed.
  if (out.size() < file_->size()) out.resize(static_cast<std::size_t>(file_->size()), 0);
  file_->write(0, out.data(), out.size());
}

std::vector<std::uint8_t> CompoundIndex::build(std::uint64_t recordCount, const ReadRecords& read) const {
  std::vector<SortedKeys> keys;
  for (const Tag& tag : tags_) keys.emplace_back(tag.keyLength);
  // The records in batches: one read each, no allocation per record.
  const std::size_t recordLength = header_.recordLength, batch = std::max<std::size_t>(1, (1u << 20) / recordLength);
  std::vector<std::uint8_t> records(batch * recordLength);
  for (std::uint64_t first = 0; first < recordCount; first += batch) {
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(batch, recordCount - first));
    read(first, count, records.data());
    for (std::size_t r = 0; r < count; ++r) {
      const std::uint8_t* record = records.data() + r * recordLength;
      for (std::size_t t = 0; t < tags_.size(); ++t)
        if (tags_[t].filter.empty() || holds(tags_[t].filter[0], record))
          key(tags_[t], record, keys[t].add(static_cast<std::uint32_t>(first + r + 1)));
    }
  }

  if (singleTag_) {  // the tag's header, then its tree
    const Tag& tag = tags_.at(0);
    keys[0].sort(tag.unique);
    std::vector<std::uint8_t> out(tag.header);
    const std::uint32_t root = writeTree(keys[0], tag.keyLength, tag.characterKey ? ' ' : '\0', out);
    putLe32(out.data(), root);
    if (le32(out.data() + 4) != kNone) putLe32(out.data() + 4, 0);  // no free pages
    putLe32(out.data() + 8, le32(out.data() + 8) + 1);               // changed
    return out;
  }
  std::vector<std::uint8_t> out(kTagHeader, 0);
  const int nameLength = le16(directoryHeader_.data() + 12);
  SortedKeys directory(nameLength);
  for (std::size_t t = 0; t < tags_.size(); ++t) {
    keys[t].sort(tags_[t].unique);
    const auto at = static_cast<std::uint32_t>(out.size());
    out.insert(out.end(), tags_[t].header.begin(), tags_[t].header.end());
    const std::uint32_t root = writeTree(keys[t], tags_[t].keyLength, tags_[t].characterKey ? ' ' : '\0', out);
    keys[t] = SortedKeys(0);  // its memory back before the next tag
    putLe32(out.data() + at, root);
    putLe32(out.data() + at + 4, 0);  // no free pages
    putLe32(out.data() + at + 8, le32(out.data() + at + 8) + 1);  // changed
    std::string name = tags_[t].name;
    name.resize(static_cast<std::size_t>(nameLength), ' ');
    directory.add(name, at);
  }
  directory.sort(false);
  std::copy(directoryHeader_.begin(), directoryHeader_.end(), out.begin());
  const std::uint32_t root = writeTree(directory, nameLength, ' ', out);
  putLe32(out.data(), root);
  putLe32(out.data() + 4, 0);
  putLe32(out.data() + 8, le32(out.data() + 8) + 1);
  return out;
}

}  // namespace dbase
