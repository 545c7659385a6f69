#include "formats/dbase/ndx_file.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <cstring>
#include <functional>
#include <set>

#include "formats/dbase/index_header.h"
#include "storage/ascii_case.h"
#include "storage/byte_coding.h"
#include "storage/errors.h"
#include "storage/journal.h"
#include "storage/value.h"

// Layout (docs/formats/dbase.md §6.1, checked with files read back by
// Perl's XBase::Index): 512-byte blocks; block 0 holds the root block (u32)
// at 0, the blocks in the file (the next to allocate, u32) at 4, key
// length (u16) at 12, the most keys a block holds at 14, key kind at 16 (0
// text, 1 number or date), entry size (8 + key length, a multiple of 4) at
// 18, a byte programs bump on each change at 20, the unique flag at 23 and
// the key expression (NUL-ended, up to 100 bytes) from 24. A node holds its
// key count (u32) at 0, then entries of (child block, record number, key);
// a leaf's children are 0, an interior node has one child more than it
// has keys, each key the last one below its child. Text keys are the
// expression's bytes; number and date keys an IEEE double, little-endian,
// dates as their Julian day number.

namespace dbase {

using namespace storage::bytes;

namespace {

using storage::TableError;

constexpr std::size_t kBlock = 512;

double keyValue(const std::string& key) { return std::bit_cast<double>(le64(reinterpret_cast<const std::uint8_t*>(key.data()))); }

// Key order: bytes for text, by value for numbers and dates.
int compare(bool numeric, const std::string& a, const std::string& b) {
  if (numeric) {
    const double x = keyValue(a), y = keyValue(b);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  const int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace

NdxIndex::NdxIndex(const storage::JournaledFile& file)
    : file_(file), fileName_(file.path().filename().string()), header_(kBlock, 0) {
  const auto corrupt = [&](const std::string& what) {
    damagedIndex(file.path(), what);
  };
  if (file.read(0, header_.data(), kBlock) != kBlock) corrupt("it is shorter than its 512-byte header");
  const std::uint8_t* h = header_.data();
  keyLength_ = le16(h + 12);
  numeric_ = le16(h + 16) != 0;
  entrySize_ = le16(h + 18);
  unique_ = h[23] != 0;
  expression_ = headerText(h + 24, 100);
  if (keyLength_ < 1 || keyLength_ > 100 || entrySize_ < 8u + static_cast<std::size_t>(keyLength_) || entrySize_ > kBlock - 4)
    corrupt("its key length " + std::to_string(keyLength_) + " and entry size " + std::to_string(entrySize_) + " do not fit");
  if (numeric_ && keyLength_ != 8) corrupt("its number keys take " + std::to_string(keyLength_) + " bytes, not 8");
  if (expression_.empty()) corrupt("it holds no key expression");
  perBlock_ = (kBlock - 4) / entrySize_;
}

std::vector<CdxEntry> NdxIndex::walk() const {
  std::vector<CdxEntry> entries;
  std::set<std::uint32_t> seen;
  const std::uint64_t blocks = file_.size() / kBlock;
  const auto keyLength = static_cast<std::size_t>(keyLength_);
  std::function<void(std::uint32_t, int)> visit = [&](std::uint32_t block, int depth) {
    const auto bad = [&](const std::string& what) {
      throw TableError(TableError::Kind::Corruption, "damaged index file " + fileName_ + ": block " +
                                                         std::to_string(block) + " " + what);
    };
    if (block == 0 || block >= blocks) bad("is not a block of the file");
    std::uint8_t node[kBlock];
    readTreeNode(file_, std::uint64_t{block} * kBlock, node, kBlock, depth, block, seen, bad);
    const std::uint32_t count = le32(node);
    const bool interior = count < perBlock_ && le32(node + 4) != 0;  // the first entry's child
    if (count + (interior ? 1 : 0) > perBlock_) bad("counts " + std::to_string(count) + " keys");
    for (std::uint32_t i = 0; i < count + (interior ? 1u : 0u); ++i) {
      const std::uint8_t* e = node + 4 + i * entrySize_;
      if (interior) {
        visit(le32(e), depth + 1);
      } else {
        if (le32(e) != 0) bad("mixes children and records");
        entries.push_back({std::string(reinterpret_cast<const char*>(e + 8), keyLength), le32(e + 4)});
      }
    }
  };
  visit(le32(header_.data()), 0);
  return entries;
}

std::vector<std::uint8_t> NdxIndex::build(const std::vector<CdxEntry>& entries) const {
  std::vector<std::uint8_t> out(header_);
  const auto keyLength = static_cast<std::size_t>(keyLength_);
  const auto newBlock = [&] {
    out.resize(out.size() + kBlock, 0);
    return static_cast<std::uint32_t>(out.size() / kBlock - 1);
  };
  // A node's last entry (its key and record) and block.
  struct Node {
    std::uint32_t block;
    const CdxEntry* last;
  };
  // Leaves, the entries spread evenly over as few as hold them.
  std::vector<Node> level;
  const std::size_t leaves = std::max<std::size_t>(1, (entries.size() + perBlock_ - 1) / perBlock_);
  for (std::size_t leaf = 0, at = 0; leaf < leaves; ++leaf) {
    const std::size_t count = entries.size() / leaves + (leaf < entries.size() % leaves ? 1 : 0);
    const std::uint32_t block = newBlock();
    std::uint8_t* node = out.data() + std::size_t{block} * kBlock;
    putLe32(node, static_cast<std::uint32_t>(count));
    for (std::size_t i = 0; i < count; ++i, ++at) {
      std::uint8_t* e = node + 4 + i * entrySize_;
      putLe32(e + 4, entries[at].record);
      std::memcpy(e + 8, entries[at].key.data(), keyLength);
    }
    level.push_back({block, count ? &entries[at - 1] : nullptr});
  }
  // Interior levels: up to perBlock children each, the key of each child but
  // the last being the last key below it.
  while (level.size() > 1) {
    std::vector<Node> parents;
    const std::size_t nodes = (level.size() + perBlock_ - 1) / perBlock_;
    for (std::size_t n = 0, at = 0; n < nodes; ++n) {
      const std::size_t children = level.size() / nodes + (n < level.size() % nodes ? 1 : 0);
      const std::uint32_t block = newBlock();
      std::uint8_t* node = out.data() + std::size_t{block} * kBlock;
      putLe32(node, static_cast<std::uint32_t>(children - 1));
      for (std::size_t c = 0; c < children; ++c, ++at) {
        std::uint8_t* e = node + 4 + c * entrySize_;
        putLe32(e, level[at].block);
        if (c + 1 < children && level[at].last) {
          putLe32(e + 4, level[at].last->record);
          std::memcpy(e + 8, level[at].last->key.data(), keyLength);
        }
      }
      parents.push_back({block, level[at - 1].last});
    }
    level = std::move(parents);
  }
  putLe32(out.data(), level[0].block);
  putLe32(out.data() + 4, static_cast<std::uint32_t>(out.size() / kBlock));
  ++out[20];  // changed
  return out;
}

NdxKey::NdxKey(const NdxIndex& ndx, const Header& header) : file_(ndx.fileName()), expression_(ndx.expression()) {
  const auto refuse = [&](const std::string& why) {
    throw TableError(TableError::Kind::NotSupported,
                     "index file " + file_ + " (key " + storage::printable(expression_) + ") cannot be kept current: " + why);
  };
  std::string why;
  const std::optional<KeyExpression> key = KeyExpression::parse(expression_, header, &why);
  if (!key) refuse(why);
  if (key->keyType() == 'C') {
    if (ndx.numeric() || key->keyLength() != ndx.keyLength())
      refuse("its keys are not the text of " + std::to_string(key->keyLength()) + " bytes the expression gives");
    text_ = key;
    return;
  }
  if (!ndx.numeric()) refuse("its keys are text where the expression gives a number or date");
  for (const Field& f : header.fields)
    if (storage::asciiUpper(f.name) == storage::asciiUpper(expression_)) field_ = &f;
  if (!field_) refuse("it is not a field of the table");
}

std::string NdxKey::of(const std::uint8_t* record) const {
  if (text_) try {
      const std::vector<std::uint8_t> k = text_->key(record);
      return std::string(k.begin(), k.end());
    } catch (const TableError& e) {
      throw TableError(e.kind(), "index file " + file_ + " (key " + storage::printable(expression_) +
                                     ") cannot be kept current: " + e.what());
    }
  const auto* text = reinterpret_cast<const char*>(record + field_->offset);
  double value = 0;
  if (field_->type == 'D') {
    int y = 0, m = 0, d = 0;
    if (!std::all_of(text, text + 8, [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) ||
        std::from_chars(text, text + 4, y).ec != std::errc() || std::from_chars(text + 4, text + 6, m).ec != std::errc() ||
        std::from_chars(text + 6, text + 8, d).ec != std::errc())
      throw TableError(TableError::Kind::NotSupported, "index file " + file_ + " (key " + storage::printable(expression_) +
                                                           ") cannot be kept current: a record's date " + field_->name +
                                                           " is blank, whose key dBASE writes is not known");
    value = static_cast<double>(storage::daysFromCivil(y, m, d) + kJulianDayOf1970);
  } else {
    std::string number(text, static_cast<std::size_t>(field_->length));
    number.erase(0, std::min(number.size(), number.find_first_not_of(' ')));
    value = number.empty() ? 0 : std::strtod(number.c_str(), nullptr);  // blank keys as 0 in dBASE
  }
  std::string key(8, '\0');
  putLe64(reinterpret_cast<std::uint8_t*>(key.data()), std::bit_cast<std::uint64_t>(value));
  return key;
}

std::vector<CdxEntry> ndxEntriesOf(const NdxIndex& ndx, const NdxKey& key, std::uint64_t recordCount,
                                   std::size_t recordLength, const RecordReader& read) {
  std::vector<CdxEntry> out;
  out.reserve(static_cast<std::size_t>(recordCount));
  forEveryRecord(recordCount, recordLength, read, ndx.fileName(), [&](std::uint64_t i, const std::uint8_t* record) {
    out.push_back({key.of(record), static_cast<std::uint32_t>(i + 1)});
  });
  const bool numeric = ndx.numeric();
  std::stable_sort(out.begin(), out.end(), [&](const CdxEntry& a, const CdxEntry& b) { return compare(numeric, a.key, b.key) < 0; });
  if (ndx.unique())  // the first record of each key
    out.erase(std::unique(out.begin(), out.end(),
                          [&](const CdxEntry& a, const CdxEntry& b) { return compare(numeric, a.key, b.key) == 0; }),
              out.end());
  return out;
}

std::size_t ndxFirstOutOfOrder(const NdxIndex& ndx, const std::vector<CdxEntry>& entries) {
  for (std::size_t i = 1; i < entries.size(); ++i) {
    const int c = compare(ndx.numeric(), entries[i - 1].key, entries[i].key);
    if (c > 0 || (c == 0 && ndx.unique())) return i;
  }
  return entries.size();
}

std::string ndxOrderProblem(const NdxIndex& ndx, const std::vector<CdxEntry>& entries) {
  const std::size_t at = ndxFirstOutOfOrder(ndx, entries);
  if (at == entries.size()) return "";
  return "index file " + ndx.fileName() + " (key " + storage::printable(ndx.expression()) + ") has key " +
         std::to_string(at + 1) + " out of order: it is damaged, or its program sorts by a collation of its own";
}

int ndxSampleMatches(const std::filesystem::path& path, const std::filesystem::path& table, const Header& header) {
  try {
    const storage::JournaledFile file(path, false), dbf(table, false);
    const NdxIndex ndx(file);
    const NdxKey key(ndx, header);
    const std::vector<CdxEntry> entries = ndx.walk();
    return sampleMatches(entries, dbf, header,
                         [&](const std::uint8_t* record, const std::string& k) { return key.of(record) == k; });
  } catch (const TableError&) {
    return 0;
  }
}

OwnedIndexFiles ndxFilesOf(const std::filesystem::path& table, const Header& header) {
  return indexFilesOf(table, header, ".NDX", false, &expressionOf<NdxIndex>, &ndxSampleMatches);
}

}  // namespace dbase
