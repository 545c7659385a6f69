#include "formats/dbase/idx_file.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>

#include "codepage/codepage.h"
#include "formats/dbase/index_header.h"
#include "formats/dbase/dbase_table.h"
#include "formats/dbase/cdx_layout.h"
#include "formats/dbase/cdx_reader.h"
#include "storage/ascii_case.h"
#include "storage/byte_coding.h"
#include "storage/errors.h"
#include "storage/value.h"
#include "storage/journal.h"

// Header of an .idx (FoxPro's published "Index File Structure", the same
// positions that Perl's XBase::Index reads): 512 bytes; root node (u32 LE,
// a byte offset) at 0, free list at 4, end of file at 8, key length (u16)
// at 12 (1-240), options at 14 (0x01 unique, 0x08 FOR clause, 0x20
// compact), signature at 15, the key expression (220 bytes, NUL-ended) at
// 16 and the FOR expression (220 bytes) at 236. A compact .idx has the
// 1024-byte header of a compound index's tag instead (compound_index.cpp):
// its expressions are in the pool from 512, the key's at the position and
// length given at 508 and 510, the FOR clause's at 504 and 506.
//
// A node of a non-compact .idx (the same notes; what XBase::Index reads
// and writes): 512 bytes; attributes (u16: 0x01 root, 0x02 leaf) at 0, key
// count (u16) at 2, left and right sibling (u32 LE byte offsets, -1 for
// none) at 4 and 8, then entries of the key and a u32 big-endian: the
// record number in a leaf, the child's byte offset in an interior node,
// whose key is the last one below that child. As many entries as fit in
// 500 bytes. Keys are those of a compound index's tag: text as is, numbers
// and dates as sortable doubles.

namespace dbase {

using namespace storage::bytes;

namespace {

}  // namespace

std::vector<std::string> idxExpressions(const std::filesystem::path& path) {
  const storage::JournaledFile file(path, false);
  std::uint8_t h[cdx::kTagHeader] = {};
  const auto corrupt = [&](const std::string& what) { damagedIndex(path, what); };
  if (file.read(0, h, 512) != 512) corrupt("it is shorter than its 512-byte header");
  const int keyLength = le16(h + 12);
  if (keyLength < 1 || keyLength > 240) corrupt("its key length " + std::to_string(keyLength) + " is not an index's");
  const bool compact = h[14] & 0x20;
  if (compact && file.read(0, h, sizeof h) != sizeof h) corrupt("it is shorter than its 1024-byte header");
  std::vector<std::string> out{compact ? cdx::poolText(h, le16(h + 508), le16(h + 510)) : headerText(h + 16, 220)};
  if (out[0].empty()) corrupt("it holds no key expression");
  return out;
}

bool idxIsCompact(const std::filesystem::path& path) {
  const storage::JournaledFile file(path, false);
  std::uint8_t options = 0;
  if (file.read(14, &options, 1) != 1)
    throw storage::TableError(storage::TableError::Kind::Corruption,
                              "damaged index file " + path.string() + ": it is shorter than its 512-byte header");
  return options & 0x20;
}

std::vector<std::string> cdxExpressions(const std::filesystem::path& path) {
  const storage::JournaledFile file(path, false);
  std::vector<std::string> out;
  const CdxReader reader(file);
  for (const CdxTag& tag : reader.tags()) out.push_back(tag.expression);
  return out;
}

namespace {

constexpr std::size_t kNode = 512;
constexpr std::uint32_t kNoNode = 0xFFFFFFFFu;

}  // namespace

NonCompactIdx::NonCompactIdx(storage::JournaledFile& file, const Header& header, const codepage::CodePage& page)
    : file_(file), header_(kNode, 0), recordBytes_(header.recordLength) {
  const std::vector<std::string> expressions = idxExpressions(file.path());
  expression_ = expressions[0];
  file.read(0, header_.data(), kNode);
  keyLength_ = le16(header_.data() + 12);
  unique_ = header_[14] & 0x01;
  const auto refuse = [&](const std::string& why) {
    throw storage::TableError(storage::TableError::Kind::NotSupported,
                              "index file " + file.path().filename().string() + " (key " + storage::printable(expression_) +
                                  ") cannot be kept current: " + why);
  };
  if (const std::string filter = headerText(header_.data() + 236, 220); !filter.empty() || (header_[14] & 0x08))
    refuse("it has a FOR clause (" + storage::printable(filter) + "), which this program does not evaluate for a non-compact .idx");
  keys_ = std::make_unique<CompoundIndex>(file.path(), header, page);
  keys_->addTag(storage::asciiUpper(file.path().stem().string()), expression_, unique_);
  const std::vector<CompoundIndex::TagKeys> computed = keys_->computed();
  std::vector<std::uint8_t> blank(header.recordLength, ' ');
  const std::optional<std::string> sample = keys_->keyOf(0, blank.data());
  if (computed.size() != 1 || computed[0].nullMarker || !sample || static_cast<int>(sample->size()) != keyLength_)
    refuse("its keys take " + std::to_string(keyLength_) + " bytes where the expression gives " +
           std::to_string(sample ? sample->size() : 0));
}

std::string NonCompactIdx::keyOf(const std::uint8_t* record) const { return *keys_->keyOf(0, record); }

std::vector<CdxEntry> NonCompactIdx::walk() const {
  std::vector<CdxEntry> entries;
  std::set<std::uint32_t> seen;
  const auto keyLength = static_cast<std::size_t>(keyLength_);
  const std::size_t perNode = (kNode - 12) / (keyLength + 4);
  std::function<void(std::uint32_t, int)> visit = [&](std::uint32_t offset, int depth) {
    const auto bad = [&](const std::string& what) {
      throw storage::TableError(storage::TableError::Kind::Corruption, "damaged index file " + file_.path().filename().string() +
                                                                           ": node " + std::to_string(offset) + " " + what);
    };
    if (offset < kNode || offset % kNode != 0 || std::uint64_t{offset} + kNode > file_.size()) bad("is not a node of the file");
    std::uint8_t node[kNode];
    readTreeNode(file_, offset, node, kNode, depth, offset, seen, bad);
    const std::size_t count = le16(node + 2);
    if (count > perNode) bad("counts " + std::to_string(count) + " keys");
    const bool leaf = node[0] & 0x02;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* e = node + 12 + i * (keyLength + 4);
      if (leaf) entries.push_back({std::string(reinterpret_cast<const char*>(e), keyLength), be32(e + keyLength)});
      else visit(be32(e + keyLength), depth + 1);
    }
  };
  visit(le32(header_.data()), 0);
  return entries;
}

void NonCompactIdx::rebuild(std::uint64_t recordCount, const CompoundIndex::ReadRecords& read) {
  const auto keyLength = static_cast<std::size_t>(keyLength_);
  const std::size_t entrySize = keyLength + 4, perNode = (kNode - 12) / entrySize;
  // Every record's key, then its number big-endian: one comparison of bytes orders both.
  std::vector<std::uint8_t> keys(static_cast<std::size_t>(recordCount) * entrySize);
  const std::size_t batch = std::max<std::size_t>(1, (1u << 20) / std::max<std::size_t>(1, recordBytes_));
  std::vector<std::uint8_t> records;
  for (std::uint64_t first = 0; first < recordCount; first += batch) {
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(batch, recordCount - first));
    records.resize(count * recordBytes_);
    read(first, count, records.data());
    for (std::size_t r = 0; r < count; ++r) {
      const std::string k = keyOf(records.data() + r * recordBytes_);
      std::uint8_t* at = keys.data() + static_cast<std::size_t>(first + r) * entrySize;
      std::memcpy(at, k.data(), keyLength);
      putBe32(at + keyLength, static_cast<std::uint32_t>(first + r + 1));
    }
  }
  std::vector<std::uint32_t> order(static_cast<std::size_t>(recordCount));
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  const auto entry = [&](std::uint32_t i) { return keys.data() + std::size_t{i} * entrySize; };
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return std::memcmp(entry(a), entry(b), entrySize) < 0; });
  if (unique_)  // the first record of each key
    order.erase(std::unique(order.begin(), order.end(),
                            [&](std::uint32_t a, std::uint32_t b) { return std::memcmp(entry(a), entry(b), keyLength) == 0; }),
                order.end());

  std::vector<std::uint8_t> out(header_);
  // One level of nodes from `items` (each a key and the u32 the entry points at), spread evenly over as
  // few nodes as hold them; returns each node's last key and offset.
  struct Item {
    const std::uint8_t* key;
    std::uint32_t pointer;
  };
  const auto writeLevel = [&](const std::vector<Item>& items, bool leaf) {
    std::vector<Item> parents;
    const std::size_t nodes = std::max<std::size_t>(1, (items.size() + perNode - 1) / perNode);
    const auto firstNode = static_cast<std::uint32_t>(out.size());
    out.resize(out.size() + nodes * kNode, 0);
    for (std::size_t n = 0, at = 0; n < nodes; ++n) {
      const std::size_t count = items.size() / nodes + (n < items.size() % nodes ? 1 : 0);
      const auto offset = static_cast<std::uint32_t>(firstNode + n * kNode);
      std::uint8_t* node = out.data() + offset;
      node[0] = static_cast<std::uint8_t>((leaf ? 0x02 : 0x00) | (nodes == 1 ? 0x01 : 0x00));
      node[2] = static_cast<std::uint8_t>(count);
      node[3] = static_cast<std::uint8_t>(count >> 8);
      putLe32(node + 4, n == 0 ? kNoNode : offset - static_cast<std::uint32_t>(kNode));
      putLe32(node + 8, n + 1 == nodes ? kNoNode : offset + static_cast<std::uint32_t>(kNode));
      for (std::size_t i = 0; i < count; ++i, ++at) {
        std::uint8_t* e = node + 12 + i * entrySize;
        std::memcpy(e, items[at].key, keyLength);
        putBe32(e + keyLength, items[at].pointer);
      }
      if (count) parents.push_back({items[at - 1].key, offset});
      else parents.push_back({nullptr, offset});
    }
    return parents;
  };
  std::vector<Item> level;
  for (std::uint32_t i : order) level.push_back({entry(i), be32(entry(i) + keyLength)});
  level = writeLevel(level, true);
  while (level.size() > 1) level = writeLevel(level, false);
  putLe32(out.data(), level[0].pointer);
  putLe32(out.data() + 4, kNoNode);  // no free nodes
  putLe32(out.data() + 8, static_cast<std::uint32_t>(out.size()));  // its end
  // The file cannot shrink inside a transaction: nodes past the new tree are zeroed.
  if (out.size() < file_.size()) out.resize(static_cast<std::size_t>(file_.size()), 0);
  file_.write(0, out.data(), out.size());
}

IdxCheck checkNonCompactIdx(const std::filesystem::path& path, const std::filesystem::path& table,
                            const std::string& fallbackCodePage) {
  IdxCheck result;
  storage::JournaledFile dbf(table, false);
  const Header header = readHeader(dbf);
  storage::JournaledFile file(path, false);
  std::unique_ptr<codepage::CodePage> page;
  std::unique_ptr<NonCompactIdx> idx;
  try {
    page = std::make_unique<codepage::CodePage>(tableCodePage(table, header, fallbackCodePage));
    idx = std::make_unique<NonCompactIdx>(file, header, *page);
  } catch (const std::invalid_argument&) {
    return result;  // a code page we cannot read: UPPER() keys unknown
  } catch (const storage::TableError& e) {
    if (e.kind() == storage::TableError::Kind::NotSupported) return result;
    result.verified = true;
    result.problems.push_back(e.what());
    return result;
  }
  result.verified = true;
  const std::string name = path.filename().string();
  std::vector<CdxEntry> entries;
  try {
    entries = idx->walk();
  } catch (const storage::TableError& e) {
    result.problems.push_back(e.what());
    return result;
  }
  for (std::size_t i = 1; i < entries.size(); ++i) {
    const int c = entries[i - 1].key.compare(entries[i].key);
    if (c > 0 || (c == 0 && idx->unique())) {
      result.problems.push_back(name + ": key " + std::to_string(i + 1) + " is out of order");
      break;
    }
  }
  const std::uint64_t recordCount = std::min<std::uint64_t>(header.storedRecordCount, header.recordsIn(dbf.size()));
  std::vector<std::pair<std::uint32_t, std::string>> expected;
  std::vector<std::uint8_t> record(header.recordLength);
  for (std::uint64_t r = 0; r < recordCount; ++r) {
    if (dbf.read(header.headerLength + r * header.recordLength, record.data(), record.size()) != record.size()) break;
    expected.emplace_back(static_cast<std::uint32_t>(r + 1), idx->keyOf(record.data()));
  }
  for (const std::string& problem : entryProblems(entries, expected, idx->unique(), recordCount))
    result.problems.push_back(name + ": " + problem);
  return result;
}

namespace {

// How many of up to 64 of `entries`, spread over them, hold their record's key in `table`.
int tagSampleMatches(const std::vector<CdxEntry>& entries, const storage::JournaledFile& dbf, const Header& header,
                     const std::function<std::optional<std::string>(const std::uint8_t*)>& keyOf) {
  return sampleMatches(entries, dbf, header, [&](const std::uint8_t* record, const std::string& entryKey) {
    const std::optional<std::string> key = keyOf(record);
    // Compound keys come back from a walk with their trailing blanks as spaces.
    return key && (*key == entryKey || key->substr(0, key->find_last_not_of(std::string(" \0", 2)) + 1) ==
                                           entryKey.substr(0, entryKey.find_last_not_of(' ') + 1));
  });
}

}  // namespace

int compoundSampleMatches(const std::filesystem::path& path, const std::filesystem::path& table, const Header& header) {
  try {
    storage::JournaledFile file(path, false);
    const storage::JournaledFile dbf(table, false);
    const codepage::CodePage page(tableCodePage(table, header, kDefaultCodePage));
    const bool single = storage::asciiUpper(path.extension().string()) == ".IDX";
    if (single && !idxIsCompact(path)) {
      const NonCompactIdx idx(file, header, page);
      return tagSampleMatches(idx.walk(), dbf, header, [&](const std::uint8_t* r) { return idx.keyOf(r); });
    }
    const CdxReader reader = single ? CdxReader(file, CdxReader::SingleTag{}) : CdxReader(file);
    const CompoundIndex index = single ? CompoundIndex(file, header, page, CompoundIndex::SingleTag{}, CompoundIndex::ForReading{})
                                       : CompoundIndex(file, header, page, CompoundIndex::ForReading{});
    int matches = 0;
    const std::vector<CompoundIndex::TagKeys> computed = index.computed();
    for (std::size_t t = 0; t < computed.size(); ++t)
      if (const CdxTag* tag = reader.tag(computed[t].name))
        matches += tagSampleMatches(reader.walk(*tag, computed[t].blank), dbf, header,
                                 [&](const std::uint8_t* r) { return index.keyOf(t, r); });
    return matches;
  } catch (const std::exception&) {
    return 0;  // cannot tell
  }
}

OwnedIndexFiles cdxFilesOf(const std::filesystem::path& table, const Header& header) {
  return indexFilesOf(table, header, ".CDX", true, &cdxExpressions, &compoundSampleMatches);
}

OwnedIndexFiles idxFilesOf(const std::filesystem::path& table, const Header& header) {
  return indexFilesOf(table, header, ".IDX", false, &idxExpressions, &compoundSampleMatches);
}

}  // namespace dbase
