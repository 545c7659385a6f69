#include "formats/paradox/table_check.h"

#include <cctype>
#include <cstring>

#include "formats/paradox/binary_file.h"
#include "formats/paradox/data_blocks.h"
#include "formats/paradox/primary_index.h"
#include "formats/paradox/secondary_index.h"
#include "formats/paradox/sort_order.h"
#include "formats/paradox/table_files.h"
#include "formats/paradox/table_header.h"
#include "storage/byte_coding.h"
#include "storage/errors.h"

namespace paradox {

using namespace storage::bytes;

namespace {

using Key = std::vector<std::uint8_t>;

std::string name(const std::filesystem::path& p) { return p.filename().string(); }

// The primary index of a table without rows, as Paradox and pxlib write
// it: a tree of no levels over the key fields.
bool isEmptyIndexOf(const std::filesystem::path& file, const TableHeader& table) {
  try {
    const BinaryFile index(file, BinaryFile::Mode::Read);
    const TableHeader h = readTableHeader(index);
    if (h.fileType != kPrimaryIndex || h.indexLevels != 0 || static_cast<int>(h.fields.size()) != table.keyFields)
      return false;
    for (int i = 0; i < table.keyFields; ++i)
      if (h.fields[i].type != table.fields[i].type || h.fields[i].size != table.fields[i].size) return false;
    return true;
  } catch (const storage::TableError&) {
    return false;
  }
}

// The index's entries hold the first key of each data block, and a lookup
// picks the last entry below the key asked for (primary_index.cpp): the
// first key of block b must lead to b itself or to the block before it in
// the chain.
// `header` is the table's (or, for a .Ynn, its .Xnn's), `file` its index.
void checkPrimaryIndex(const std::filesystem::path& file, const TableHeader& header, const std::vector<int>& chain,
                       const std::vector<Key>& firstKeys, ParadoxCheck& check) {
  const std::optional<PrimaryIndex> index = PrimaryIndex::open(file, header);
  if (!index && chain.empty() && isEmptyIndexOf(file, header)) return;
  if (!index) {
    check.problems.push_back("primary index " + name(file) + " does not fit the table");
    return;
  }
  for (std::size_t k = 0; k < chain.size(); ++k) {
    if (firstKeys[k].empty()) continue;
    const int found = index->startBlock(firstKeys[k]);
    const bool leads = found == chain[k] || (k > 0 && found == chain[k - 1]);
    if (!leads) {
      check.problems.push_back("primary index " + name(file) + " does not lead to data block " +
                               std::to_string(chain[k]) + " (it gives block " + std::to_string(found) + ")");
      return;
    }
  }
}

// Paradox does not maintain the indexes of a table without a key: one may
// rightly be out of date, and its entries are compared with the rows only
// when its stamps say it is in step (in every sample pair in step, X 0x2F =
// table 0x2D and X 0x2E = table 0x2E; the one stale sample differs) and
// every data block but the last is full, where "Tup No" is plainly the
// record's number in the chain.
bool unkeyedIndexInStep(const std::filesystem::path& x, const TableHeader& table, bool packed) {
  if (!packed) return false;
  try {
    const BinaryFile xFile(x, BinaryFile::Mode::Read);
    const TableHeader xh = readTableHeader(xFile);
    return xh.raw[0x2F] == table.raw[hdr::kChangeCount1] && xh.raw[hdr::kChangeCount2] == table.raw[hdr::kChangeCount2];
  } catch (const storage::TableError&) {
    return false;
  }
}

// An index of a table without a key that may be out of date (above): the
// layout of its fields (secondary_index.h), its block chain and its .Y are
// checked; its entries stay unverified.
void checkUnkeyedIndex(const std::filesystem::path& x, const std::filesystem::path& y, const TableHeader& table,
                       ParadoxCheck& check) {
  check.notVerified.push_back(x);
  if (y.empty()) {
    check.problems.push_back("secondary index " + name(x) + " has no .Y file beside it");
    return;
  }
  check.notVerified.push_back(y);
  try {
    const BinaryFile xFile(x, BinaryFile::Mode::Read);
    const TableHeader xh = readTableHeader(xFile);
    const int n = static_cast<int>(xh.fields.size());
    const int indexed = n - 3;
    bool fits = xh.hasExtension() && indexed >= 1 && xh.keyFields == n - 1;
    for (int i = 0; fits && i < 3; ++i) {
      const Field& f = xh.fields[indexed + i];
      fits = f.type == (i == 0 ? kLong : kShort) && f.size == (i == 0 ? 4 : 2);
    }
    const int numbersAt = le16(xh.raw.data() + 0x66) + 0x58;
    fits = fits && numbersAt + 2 * indexed <= xh.headerSize;
    for (int i = 0; fits && i < indexed; ++i) {
      const int number = le16(xh.raw.data() + numbersAt + 2 * i) & 0x7FFF;
      fits = number >= 1 && number <= static_cast<int>(table.fields.size()) &&
             table.fields[number - 1].type == xh.fields[i].type && table.fields[number - 1].size == xh.fields[i].size;
    }
    if (!fits) {
      check.problems.push_back("secondary index " + name(x) + " does not fit the table");
      return;
    }
    const BlockReader xReader(xFile, xh);
    ChainWalker walker(xReader, xh.firstBlock);
    Block block;
    std::vector<int> chain;
    std::vector<Key> firstKeys;
    std::uint64_t entries = 0;
    while (walker.next(block)) {
      chain.push_back(block.number);
      entries += static_cast<std::uint64_t>(block.count);
      const std::uint8_t* first = block.record(0, xh.recordSize);
      firstKeys.push_back(block.count > 0 ? Key(first, first + xh.keySize()) : Key());
    }
    if (entries != xh.numRecords || static_cast<int>(chain.size()) != xh.usedBlocks) {
      check.problems.push_back("secondary index " + name(x) + " says " + std::to_string(xh.numRecords) +
                               " entries in " + std::to_string(xh.usedBlocks) + " blocks, its chain holds " +
                               std::to_string(entries) + " in " + std::to_string(chain.size()));
      return;
    }
    // The .Y of an empty index may have no level at all (as in the samples),
    // and lookups compare keys as ascending bytes: a descending one is not
    // checked further.
    if (entries > 0 && !(xh.raw[0x55] & 0x10)) checkPrimaryIndex(y, xh, chain, firstKeys, check);
  } catch (const storage::TableError& error) {
    check.problems.push_back(error.what());
  }
}

// Each .Xnn/.XGn must hold, in order, the entry a rebuild would give every
// record (its indexed fields, key and block), and its .Ynn/.YGn lead to its
// blocks. Indexes whose order we cannot rebuild stay unverified.
// `packed`: every data block but the last is full.
void checkSecondaryIndexes(const TableFiles& files, const TableHeader& header, const BlockReader& reader,
                           bool packed, ParadoxCheck& check) {
  for (const std::filesystem::path& x : files.secondaryIndexes) {
    const std::string ext = x.extension().string();
    if (ext.size() < 2 || std::toupper(static_cast<unsigned char>(ext[1])) != 'X') continue;
    const std::filesystem::path y = files.pairedIndex(x);
    if (header.fileType != kKeyedTable && !unkeyedIndexInStep(x, header, packed)) {
      checkUnkeyedIndex(x, y, header, check);
      continue;
    }
    try {
      SecondaryIndex index(x, y, header);
      if (!index.orderKnown()) {
        check.notVerified.insert(check.notVerified.end(), {x, y});
        continue;
      }
      ChainWalker walker(reader, header.firstBlock);
      Block block;
      std::uint32_t number = 0;
      while (walker.next(block))
        for (int i = 0; i < block.count; ++i) index.add(block.record(i, header.recordSize), block.number, ++number, i);
      const auto& expected = index.sortedEntries();
      const TableHeader& xh = index.xHeader();
      const BinaryFile xFile(x, BinaryFile::Mode::Read);
      const BlockReader xReader(xFile, xh);
      ChainWalker xWalker(xReader, xh.firstBlock);
      std::vector<int> chain;
      std::vector<Key> firstKeys;
      std::size_t at = 0;
      bool matches = true;
      while (xWalker.next(block)) {
        chain.push_back(block.number);
        const std::uint8_t* first = block.record(0, xh.recordSize);
        firstKeys.emplace_back(first, first + xh.keySize());
        for (int i = 0; i < block.count && matches; ++i, ++at)
          matches = at < expected.size() &&
                    std::memcmp(block.record(i, xh.recordSize), expected[at].data(), xh.recordSize) == 0;
      }
      if (!matches || at != expected.size() || xh.numRecords != expected.size()) {
        check.problems.push_back("secondary index " + name(x) + " does not hold the entries of the table's rows");
        continue;
      }
      // Lookups compare keys as ascending bytes: a descending tree (0x55 =
      // 0x11, docs/formats/paradox.md §2.2) is only checked through its
      // entries.
      if (!(xh.raw[0x55] & 0x10)) checkPrimaryIndex(y, xh, chain, firstKeys, check);
    } catch (const storage::TableError& error) {
      if (error.kind() != storage::TableError::Kind::NotSupported) {
        check.problems.push_back(error.what());
        continue;
      }
      check.notVerified.push_back(x);
      if (!y.empty()) check.notVerified.push_back(y);
    }
  }
}

}  // namespace

ParadoxCheck checkParadoxFiles(const std::filesystem::path& file) {
  ParadoxCheck check;
  const TableFiles files = findTableFiles(file);
  const BinaryFile data(file, BinaryFile::Mode::Read);
  const TableHeader header = readTableHeader(data);
  const BlockReader reader(data, header);
  const bool keyed = header.fileType == kKeyedTable;
  const int keySize = keyed ? header.keySize() : 0;
  const KeyOrder order(header);

  std::vector<int> chain;
  std::vector<Key> firstKeys;
  std::uint64_t records = 0;
  Key previous;
  bool ordered = true;
  bool packed = true;  // so far every block before the current one is full
  const int capacity = (header.blockSize - kBlockHeaderSize) / header.recordSize;
  int lastCount = 0;
  try {
    ChainWalker walker(reader, header.firstBlock);
    Block block;
    while (walker.next(block)) {
      if (!chain.empty() && packed) packed = lastCount == capacity;
      lastCount = block.count;
      chain.push_back(block.number);
      records += static_cast<std::uint64_t>(block.count);
      firstKeys.emplace_back();
      for (int i = 0; keyed && ordered && i < block.count; ++i) {
        const std::uint8_t* record = block.record(i, header.recordSize);
        Key key(record, record + keySize);
        if (i == 0) firstKeys.back() = key;
        if (!previous.empty() && order.compare(previous.data(), key.data(), keySize) >= 0) {
          check.problems.push_back("keys out of order or repeated in data block " + std::to_string(block.number));
          ordered = false;  // one report is enough; the index check would only echo it
          break;
        }
        previous = std::move(key);
      }
    }
  } catch (const storage::TableError& error) {
    check.problems.push_back(error.what());
    return check;
  }
  if (records != header.numRecords) {
    check.problems.push_back("header says " + std::to_string(header.numRecords) + " records, the block chain holds " +
                             std::to_string(records));
  }
  if (static_cast<int>(chain.size()) != header.usedBlocks) {
    check.problems.push_back("header says " + std::to_string(header.usedBlocks) + " blocks in use, the chain has " +
                             std::to_string(chain.size()));
  }
  if (keyed && ordered) {
    if (files.primaryIndex.empty()) check.problems.push_back("keyed table without its primary index (.PX)");
    else checkPrimaryIndex(files.primaryIndex, header, chain, firstKeys, check);
  }
  if (check.problems.empty()) checkSecondaryIndexes(files, header, reader, packed, check);
  return check;
}

}  // namespace paradox
