#include "formats/paradox/table_check.h"

#include "formats/paradox/binary_file.h"
#include "formats/paradox/data_blocks.h"
#include "formats/paradox/primary_index.h"
#include "formats/paradox/sort_order.h"
#include "formats/paradox/table_files.h"
#include "formats/paradox/table_header.h"
#include "storage/errors.h"

namespace paradox {

namespace {

using Key = std::vector<std::uint8_t>;

std::string name(const std::filesystem::path& p) { return p.filename().string(); }

// The index's entries hold the first key of each data block, and a lookup
// picks the last entry below the key asked for (primary_index.cpp): the
// first key of block b must lead to b itself or to the block before it in
// the chain.
void checkPrimaryIndex(const TableFiles& files, const TableHeader& header, const std::vector<int>& chain,
                       const std::vector<Key>& firstKeys, ParadoxCheck& check) {
  if (files.primaryIndex.empty()) {
    check.problems.push_back("keyed table without its primary index (.PX)");
    return;
  }
  const std::optional<PrimaryIndex> index = PrimaryIndex::open(files.primaryIndex, header);
  if (!index) {
    check.problems.push_back("primary index " + name(files.primaryIndex) + " does not fit the table");
    return;
  }
  for (std::size_t k = 0; k < chain.size(); ++k) {
    if (firstKeys[k].empty()) continue;
    const int found = index->startBlock(firstKeys[k]);
    const bool leads = found == chain[k] || (k > 0 && found == chain[k - 1]);
    if (!leads) {
      check.problems.push_back("primary index " + name(files.primaryIndex) + " does not lead to data block " +
                               std::to_string(chain[k]) + " (it gives block " + std::to_string(found) + ")");
      return;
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
  try {
    ChainWalker walker(reader, header.firstBlock);
    Block block;
    while (walker.next(block)) {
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
  if (keyed && ordered) checkPrimaryIndex(files, header, chain, firstKeys, check);
  check.notVerified = files.secondaryIndexes;
  return check;
}

}  // namespace paradox
