#include "formats/dbase/ntx_file.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>

#include "formats/dbase/index_header.h"
#include "formats/dbase/index_ownership.h"
#include "storage/ascii_case.h"
#include "storage/byte_coding.h"
#include "storage/errors.h"
#include "storage/journal.h"
#include "storage/value.h"

// Layout of an .ntx (read from Harbour's include/hbrddntx.h and
// src/rdd/dbfntx/dbfntx1.c, and checked on files Harbour's DBFNTX driver
// writes, which Perl's XBase::Index reads too). 1024-byte pages; page 0 is
// the header:
//   0  u16  signature: flags, 0x0006 set (or the old 0x0003): 0x0001 FOR
//           clause, 0x0008 partial, 0x0010 Clipper 5.3 locks, 0x0020
//           custom, 0x0040 changes only, 0x0080 template, 0x0100 keys of
//           one value sorted by record, 0x0200 page numbers in place of
//           byte offsets (large files), 0x0400 several keys a record,
//           0x8000 a compound file of tags (another header altogether)
//   2  u16  change counter, which programs sharing the file watch
//   4  u32  root page (a byte offset, or page number with 0x0200)
//   8  u32  first free page, 0 for none (each free page links the next)
//   12 u16  item size (key length + 8)
//   14 u16  key length
//   16 u16  key decimals (a number alone)
//   18 u16  most items a page holds
//   20 u16  half of that
//   22      key expression, NUL-terminated (256 bytes)
//   278     unique flag; 280 descending flag
//   282     FOR expression, NUL-terminated (256 bytes)
//   538     tag name (12 bytes); 550 custom flag
// All integers little-endian. A page: u16 item count at 0, then the u16
// offsets within the page of its items, one more than the most it holds;
// an item is u32 left child, u32 record number (from 1), the key. The item
// after the last holds only the rightmost child. Children are 0 in a leaf.
// A B-tree: every key is held once, interior items included, and an
// item's left subtree holds the keys before it.

namespace dbase {

using namespace storage::bytes;

namespace {

using storage::TableError;

constexpr std::size_t kPage = 1024;
constexpr std::uint16_t kForClause = 0x0001, kPartial = 0x0008, kCustom = 0x0020, kChangesOnly = 0x0040,
                        kTemplate = 0x0080, kLargeFile = 0x0200, kMultiKey = 0x0400, kCompound = 0x8000,
                        kKnownFlags = 0x87FF;

// Byte order over the shorter length; a bound that is a prefix of a key compares equal to it.
int compareBytes(const std::string& a, const std::string& b) {
  const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

std::string shown(const std::string& key) { return storage::printable(key); }

}  // namespace

// ---------------------------------------------------------------------------
// Reading

NtxFile::NtxFile(const storage::JournaledFile& file)
    : file_(file), fileName_(file.path().filename().string()), header_(kPage, 0) {
  if (file.read(0, header_.data(), kPage) != kPage) corrupt("it is shorter than its 1024-byte header");
  const std::uint8_t* h = header_.data();
  const std::uint16_t signature = le16(h);
  if (signature & kCompound) {
    unsupported_ = "it is a compound index of several tags, which this program does not write";
    return;
  }
  if ((signature & ~kKnownFlags) || ((signature & 0x0006) != 0x0006 && signature != 0x0003))
    corrupt("its signature " + std::to_string(signature) + " is not an .ntx one");
  largeFile_ = signature & kLargeFile;
  root_ = std::uint64_t{le32(h + 4)} << (largeFile_ ? 10 : 0);
  keyLength_ = le16(h + 14);
  keyDecimals_ = le16(h + 16);
  maxItems_ = le16(h + 18);
  expression_ = headerText(h + 22, 256);
  if ((signature & kForClause) && h[282] >= 0x20) forExpression_ = headerText(h + 282, 256);
  unique_ = h[278] != 0;
  descending_ = h[280] != 0;
  if (keyLength_ < 1 || keyLength_ > 256 || le16(h + 12) != keyLength_ + 8)
    corrupt("its key length " + std::to_string(keyLength_) + " does not fit its item size " + std::to_string(le16(h + 12)));
  if (maxItems_ < 1 || static_cast<std::size_t>(maxItems_ + 2) * 2 + static_cast<std::size_t>(maxItems_ + 1) * (keyLength_ + 8) > kPage)
    corrupt("its " + std::to_string(maxItems_) + " items a page do not fit a page");
  if (expression_.empty()) corrupt("it holds no key expression");
  if (!forExpression_.empty() || (signature & kPartial))
    unsupported_ = "it has a FOR clause (" + shown(forExpression_) + "), which this program does not evaluate";
  else if ((signature & (kCustom | kChangesOnly | kTemplate | kMultiKey)) || h[550])
    unsupported_ = "it is a custom index, whose keys its program adds itself";
}

void NtxFile::corrupt(const std::string& what) const {
  damagedIndex(file_.path(), what);
}

std::vector<std::uint8_t> NtxFile::page(std::uint64_t offset) const {
  if (offset < kPage || offset + kPage > file_.size()) corrupt("page at byte " + std::to_string(offset) + " is outside the file");
  std::vector<std::uint8_t> p(kPage);
  if (file_.read(offset, p.data(), kPage) != kPage) corrupt("page at byte " + std::to_string(offset) + " cannot be read");
  const int count = le16(p.data());
  if (count > maxItems_) corrupt("page at byte " + std::to_string(offset) + " counts " + std::to_string(count) + " items");
  for (int i = 0; i <= count; ++i) {
    const std::size_t at = le16(p.data() + 2 + 2 * i);
    const std::size_t size = i < count ? 8 + static_cast<std::size_t>(keyLength_) : 4;
    if (at < 2 + 2 * static_cast<std::size_t>(count + 1) || at + size > kPage)
      corrupt("an item of the page at byte " + std::to_string(offset) + " lies outside it");
  }
  return p;
}

template <class Visit>
bool NtxFile::inOrder(std::uint64_t offset, int depth, std::vector<std::uint64_t>& seen,
                      const std::optional<std::string>& lower, const Visit& visit) const {
  if (depth > kMaxTreeDepth) corrupt("its tree is deeper than any index");
  if (std::find(seen.begin(), seen.end(), offset) != seen.end())
    corrupt("page at byte " + std::to_string(offset) + " is reached twice");
  seen.push_back(offset);
  const std::vector<std::uint8_t> p = page(offset);
  const int count = le16(p.data());
  const auto child = [&](int i) { return std::uint64_t{le32(p.data() + le16(p.data() + 2 + 2 * i))} << (largeFile_ ? 10 : 0); };
  for (int i = 0; i < count; ++i) {
    const std::uint8_t* item = p.data() + le16(p.data() + 2 + 2 * i);
    NtxEntry e{std::string(reinterpret_cast<const char*>(item + 8), static_cast<std::size_t>(keyLength_)), le32(item + 4)};
    // Every key of the left subtree comes before this one: skipped whole when this one is before the bound.
    if (lower) {
      const int c = compareBytes(e.key, *lower);
      if (descending_ ? c > 0 : c < 0) continue;
    }
    if (child(i) && !inOrder(child(i), depth + 1, seen, lower, visit)) return false;
    if (!visit(std::move(e))) return false;
  }
  return !child(count) || inOrder(child(count), depth + 1, seen, lower, visit);
}

void NtxFile::visit(const std::function<bool(NtxEntry)>& visitor) const {
  std::vector<std::uint64_t> seen;
  inOrder(root_, 0, seen, std::nullopt, visitor);
}

std::vector<NtxEntry> NtxFile::walk() const {
  std::vector<NtxEntry> out;
  std::vector<std::uint64_t> seen;
  inOrder(root_, 0, seen, std::nullopt, [&](NtxEntry e) {
    out.push_back(std::move(e));
    return true;
  });
  return out;
}

std::vector<NtxEntry> NtxFile::range(const std::optional<std::string>& lower, const std::optional<std::string>& upper) const {
  std::vector<NtxEntry> out;
  std::vector<std::uint64_t> seen;
  inOrder(root_, 0, seen, lower, [&](NtxEntry e) {
    if (lower) {
      const int c = compareBytes(e.key, *lower);
      if (descending_ ? c > 0 : c < 0) return true;
    }
    if (upper) {
      const int c = compareBytes(e.key, *upper);
      if (descending_ ? c < 0 : c > 0) return false;
    }
    out.push_back(std::move(e));
    return true;
  });
  return out;
}

// ---------------------------------------------------------------------------
// Writing

std::vector<std::uint8_t> NtxFile::build(const NtxKeys& entries) const {
  std::vector<std::uint8_t> out(header_);
  const std::size_t itemSize = static_cast<std::size_t>(keyLength_) + 8;
  const auto maxItems = static_cast<std::size_t>(maxItems_);
  // The most entries a tree of each height (0: a leaf alone) holds; the
  // lowest tall enough is built, its entries spread evenly, so every leaf
  // is at the same depth and pages are filled alike.
  std::vector<std::size_t> capacity{maxItems};
  while (capacity.back() < entries.size()) capacity.push_back(maxItems + (maxItems + 1) * capacity.back());
  const auto pointer = [&](std::uint64_t offset) { return static_cast<std::uint32_t>(offset >> (largeFile_ ? 10 : 0)); };
  // Writes the subtree of entries [first, first + count) of the given
  // height; returns its page's offset.
  const auto subtree = [&](auto& self, std::size_t first, std::size_t count, std::size_t height) -> std::uint64_t {
    // Children first, so that the page is laid out after them (any order would do).
    std::vector<std::uint64_t> children;
    std::vector<std::size_t> items;  // the entries this page holds
    if (height == 0) {
      for (std::size_t i = 0; i < count; ++i) items.push_back(first + i);
    } else {
      const std::size_t below = capacity[height - 1];
      const std::size_t pages = std::max<std::size_t>(2, (count + 1 + below) / (below + 1));
      if (count + 1 < pages) throw std::logic_error("an .ntx subtree too small for its height");
      const std::size_t spread = count - (pages - 1), base = spread / pages, extra = spread % pages;
      std::size_t at = first;
      for (std::size_t c = 0; c < pages; ++c) {
        const std::size_t n = base + (c < extra ? 1 : 0);
        children.push_back(self(self, at, n, height - 1));
        at += n;
        if (c + 1 < pages) items.push_back(at++);
      }
    }
    const std::uint64_t offset = out.size();
    out.resize(out.size() + kPage, 0);
    std::uint8_t* p = out.data() + offset;
    const std::size_t itemsStart = (maxItems + 2) * 2;
    for (std::size_t u = 0; u <= maxItems; ++u) {
      const auto at = static_cast<std::uint16_t>(itemsStart + u * itemSize);
      p[2 + 2 * u] = static_cast<std::uint8_t>(at);
      p[3 + 2 * u] = static_cast<std::uint8_t>(at >> 8);
    }
    p[0] = static_cast<std::uint8_t>(items.size());
    p[1] = static_cast<std::uint8_t>(items.size() >> 8);
    for (std::size_t u = 0; u < items.size(); ++u) {
      std::uint8_t* item = p + itemsStart + u * itemSize;
      if (!children.empty()) putLe32(item, pointer(children[u]));
      putLe32(item + 4, entries.record(items[u]));
      std::memcpy(item + 8, entries.key(items[u]), static_cast<std::size_t>(keyLength_));
    }
    if (!children.empty()) putLe32(p + itemsStart + items.size() * itemSize, pointer(children.back()));
    return offset;
  };
  const std::uint64_t root = subtree(subtree, 0, entries.size(), capacity.size() - 1);
  putLe32(out.data() + 4, pointer(root));
  putLe32(out.data() + 8, 0);  // no free pages
  const auto counter = static_cast<std::uint16_t>(le16(out.data() + 2) + 1);  // changed: programs sharing it read it again
  out[2] = static_cast<std::uint8_t>(counter);
  out[3] = static_cast<std::uint8_t>(counter >> 8);
  return out;
}

// ---------------------------------------------------------------------------
// Keys

KeyExpression ntxKeyExpression(const NtxFile& ntx, const Header& header) {
  const auto refuse = [&](const std::string& why) -> KeyExpression {
    throw TableError(TableError::Kind::NotSupported, "index file " + ntx.fileName() + " (key " + shown(ntx.expression()) +
                                                         ") cannot be kept current: " + why);
  };
  if (!ntx.unsupported().empty()) return refuse(ntx.unsupported());
  std::string why;
  const std::optional<KeyExpression> key =
      KeyExpression::parse(withoutAliases(ntx.expression()), header, &why, KeyDialect::Clipper);
  if (!key) return refuse(why);
  if (key->keyLength() != ntx.keyLength())
    return refuse("its keys take " + std::to_string(ntx.keyLength()) + " bytes where the expression gives " +
                  std::to_string(key->keyLength()));
  return *key;
}

NtxKeys ntxEntriesOf(const NtxFile& ntx, const KeyExpression& key, std::uint64_t recordCount, std::size_t recordLength,
                     const RecordReader& read) {
  NtxKeys out;
  const std::size_t keyLength = out.keyLength_ = static_cast<std::size_t>(ntx.keyLength());
  out.keys_.resize(static_cast<std::size_t>(recordCount) * keyLength);
  forEveryRecord(recordCount, recordLength, read, ntx.fileName(), [&](std::uint64_t i, const std::uint8_t* record) {
    std::vector<std::uint8_t> k;
    try {
      k = key.key(record);
    } catch (const TableError& e) {
      throw TableError(e.kind(), "index file " + ntx.fileName() + " (key " + shown(ntx.expression()) +
                                     ") cannot be kept current: record " + std::to_string(i + 1) + ": " + e.what());
    }
    std::memcpy(out.keys_.data() + static_cast<std::size_t>(i) * keyLength, k.data(), keyLength);
  });
  out.order_.resize(static_cast<std::size_t>(recordCount));
  for (std::size_t i = 0; i < out.order_.size(); ++i) out.order_[i] = static_cast<std::uint32_t>(i);
  const auto keyAt = [&](std::uint32_t i) { return out.keys_.data() + std::size_t{i} * keyLength; };
  const bool descending = ntx.descending();
  std::sort(out.order_.begin(), out.order_.end(), [&](std::uint32_t a, std::uint32_t b) {
    const int c = std::memcmp(keyAt(a), keyAt(b), keyLength);
    if (c) return descending ? c > 0 : c < 0;
    return a < b;
  });
  if (ntx.unique())  // the first record of each key
    out.order_.erase(std::unique(out.order_.begin(), out.order_.end(),
                                 [&](std::uint32_t a, std::uint32_t b) { return std::memcmp(keyAt(a), keyAt(b), keyLength) == 0; }),
                     out.order_.end());
  return out;
}

std::string NtxFile::orderProblem() const {
  std::string previous, problem;
  bool first = true;
  std::vector<std::uint64_t> seen;
  inOrder(root_, 0, seen, std::nullopt, [&](NtxEntry e) {
    const int c = first ? 0 : compareBytes(previous, e.key);
    if (descending_ ? c < 0 : c > 0) {
      problem = "index file " + fileName_ + " (key " + shown(expression_) + ") files " + shown(previous) + " before " +
                shown(e.key) + ", not in byte order: it is damaged, or its program sorts by a collation of its own";
      return false;
    }
    previous = std::move(e.key);
    first = false;
    return true;
  });
  return problem;
}

std::string ntxCaseProblem(const NtxFile& ntx, const KeyExpression& key, const Header& header, std::uint64_t recordCount,
                           const RecordReader& read) {
  if (storage::asciiUpper(ntx.expression()).find("UPPER") == std::string::npos) return "";
  // Entries whose keys hold bytes beyond ASCII: up to a few hundred, which
  // are compared with the keys we make of their records.
  constexpr std::size_t kSample = 256;
  std::vector<NtxEntry> sample;
  ntx.visit([&](NtxEntry e) {
    if (std::any_of(e.key.begin(), e.key.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
      sample.push_back(std::move(e));
    return sample.size() < kSample;
  });
  std::vector<std::uint8_t> record(header.recordLength);
  for (const NtxEntry& e : sample) {
    if (e.record < 1 || e.record > recordCount || read(e.record - 1, 1, record.data()) != 1) continue;
    const std::vector<std::uint8_t> ours = key.key(record.data());
    // Theirs differs from ours only where the record holds a letter beyond
    // ASCII, which we leave as it is (Spanish code pages make ñ Ñ, ú U).
    bool otherCase = false, otherwiseEqual = ours.size() == e.key.size();
    for (std::size_t i = 0; otherwiseEqual && i < ours.size(); ++i) {
      if (ours[i] == static_cast<std::uint8_t>(e.key[i])) continue;
      if (ours[i] >= 0x80) otherCase = true;
      else otherwiseEqual = false;
    }
    if (otherCase && otherwiseEqual)
      return "index file " + ntx.fileName() + " (key " + shown(ntx.expression()) + ") files record " +
             std::to_string(e.record) + " under " + shown(e.key) +
             ": its program upper-cases letters beyond ASCII by a code page of its own, which this program does not know";
  }
  return "";
}

// ---------------------------------------------------------------------------
// Which table an .ntx belongs to

int ntxSampleMatches(const std::filesystem::path& path, const std::filesystem::path& table, const Header& header) {
  try {
    const storage::JournaledFile file(path, false), dbf(table, false);
    const NtxFile ntx(file);
    const KeyExpression key = ntxKeyExpression(ntx, header);
    // The first entries in key order: a few pages of the index, whatever its size.
    constexpr std::size_t kSample = 64;
    std::vector<NtxEntry> entries;
    ntx.visit([&](NtxEntry e) {
      entries.push_back(std::move(e));
      return entries.size() < kSample;
    });
    // All of them: no more than a sample's 64.
    return sampleMatches(entries, dbf, header, [&](const std::uint8_t* record, const std::string& entryKey) {
      const std::vector<std::uint8_t> k = key.key(record);
      return std::equal(k.begin(), k.end(), entryKey.begin(), entryKey.end());
    });
  } catch (const TableError&) {
    return 0;
  }
}

OwnedIndexFiles ntxFilesOf(const std::filesystem::path& table, const Header& header) {
  return indexFilesOf(table, header, ".NTX", false, &expressionOf<NtxFile>, &ntxSampleMatches);
}

// ---------------------------------------------------------------------------
// Checking

NtxCheck checkNtx(const std::filesystem::path& path, const std::filesystem::path& table) {
  NtxCheck result;
  const storage::JournaledFile dbf(table, false);
  const Header header = readHeader(dbf);
  const storage::JournaledFile file(path, false);
  std::vector<NtxEntry> found;
  std::optional<NtxFile> ntx;
  std::optional<KeyExpression> key;
  try {
    ntx.emplace(file);
    try {
      key = ntxKeyExpression(*ntx, header);
    } catch (const TableError& e) {
      if (e.kind() == TableError::Kind::NotSupported) return result;
      throw;
    }
    found = ntx->walk();
  } catch (const TableError& e) {
    result.verified = true;
    result.problems.push_back(e.what());
    return result;
  }
  const std::uint64_t recordCount = std::min<std::uint64_t>(header.storedRecordCount, header.recordsIn(dbf.size()));
  const RecordReader read = [&](std::uint64_t first, std::uint64_t count, std::uint8_t* out) {
    const std::size_t bytes = static_cast<std::size_t>(count) * header.recordLength;
    return dbf.read(header.headerLength + first * header.recordLength, out, bytes) / header.recordLength;
  };
  NtxKeys expected;
  try {
    expected = ntxEntriesOf(*ntx, *key, recordCount, header.recordLength, read);
  } catch (const TableError& e) {
    if (e.kind() == TableError::Kind::NotSupported) return result;
    throw;
  }
  // Keys upper-cased by a code page of its program's own: sound for it, but not ours to judge.
  if (!ntxCaseProblem(*ntx, *key, header, recordCount, read).empty()) return result;
  result.verified = true;
  const std::string where = "index file " + ntx->fileName() + " (key " + shown(ntx->expression()) + ")";
  const auto problem = [&](const std::string& what) {
    if (result.problems.size() < 5) result.problems.push_back(where + " " + what);
  };
  if (const std::string order = ntx->orderProblem(); !order.empty()) result.problems.push_back(order);
  if (found.size() != expected.size())
    problem("holds " + std::to_string(found.size()) + " entries where the table's " + std::to_string(recordCount) +
            " records give " + std::to_string(expected.size()));
  // Each entry against its record's key; equal keys may come in any order of records.
  std::vector<bool> present(static_cast<std::size_t>(recordCount) + 1, false);
  for (std::size_t i = 0; i < expected.size(); ++i) present[expected.record(i)] = true;
  std::vector<std::uint8_t> record(header.recordLength);
  for (const NtxEntry& e : found) {
    if (e.record < 1 || e.record > recordCount) {
      problem("files record " + std::to_string(e.record) + ", which the table does not hold");
      continue;
    }
    if (read(e.record - 1, 1, record.data()) != 1) continue;
    const std::vector<std::uint8_t> k = key->key(record.data());
    if (std::string(k.begin(), k.end()) != e.key)
      problem("files record " + std::to_string(e.record) + " under " + shown(e.key) + " where its key is " +
              shown(std::string(k.begin(), k.end())));
    if (!ntx->unique() && !present[e.record]) problem("files record " + std::to_string(e.record) + " twice");
    present[e.record] = false;
  }
  if (!ntx->unique()) {
    for (std::size_t r = 1; r < present.size(); ++r)
      if (present[r]) {
        problem("has no entry for record " + std::to_string(r));
        break;
      }
  } else if (found.size() == expected.size()) {
    // A unique index files one record of each key, any of them (each was checked above).
    for (std::size_t i = 0; i < found.size(); ++i)
      if (const NtxEntry e = expected.entry(i); found[i].key != e.key) {
        problem("has no entry for key " + shown(e.key));
        break;
      }
  }
  return result;
}

}  // namespace dbase
