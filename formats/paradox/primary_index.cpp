#include "formats/paradox/primary_index.h"

#include <cstring>

#include "formats/paradox/field_codec.h"
#include "storage/errors.h"

namespace paradox {
namespace {

constexpr int kEntryTail = 6;  // child block, record count, zero: each a Short

}  // namespace

std::optional<PrimaryIndex> PrimaryIndex::open(const std::filesystem::path& path, const TableHeader& table) {
  if (path.empty()) return std::nullopt;
  try {
    BinaryFile file(path, BinaryFile::Mode::Read);
    TableHeader h = readTableHeader(file);
    // A .Ynn/.YGn (types 4, 7) is the same tree over its .X file.
    const bool tree = h.fileType == kPrimaryIndex || h.fileType == 4 || h.fileType == 7;
    if (!tree || static_cast<int>(h.fields.size()) != table.keyFields) return std::nullopt;
    for (int i = 0; i < table.keyFields; ++i)
      if (h.fields[i].type != table.fields[i].type || h.fields[i].size != table.fields[i].size) return std::nullopt;
    if (h.indexLevels < 1 || h.indexLevels > 8) return std::nullopt;
    PrimaryIndex index(std::move(file), std::move(h));
    index.keySize_ = table.keySize();
    index.keyOrder_ = KeyOrder(table);
    return index;
  } catch (const storage::TableError&) {
    return std::nullopt;
  }
}

const Block& PrimaryIndex::block(int number) const {
  auto it = cache_.find(number);
  if (it != cache_.end()) return it->second;
  Block b;
  BlockReader(file_, header_).read(number, b);
  return cache_.emplace(number, std::move(b)).first->second;
}

int PrimaryIndex::startBlock(const std::vector<std::uint8_t>& prefix) const {
  try {
    int block = header_.indexRoot;
    const int entrySize = header_.recordSize;
    const std::size_t n = std::min<std::size_t>(prefix.size(), keySize_);
    for (int level = header_.indexLevels; level >= 1; --level) {
      const Block& b = this->block(block);
      if (b.count == 0) return 0;
      int chosen = 0;
      for (int i = 0; i < b.count; ++i) {
        if (keyOrder_.compare(b.record(i, entrySize), prefix.data(), n) < 0) chosen = i;
        else break;
      }
      const int child = decodeBlockNumber(b.record(chosen, entrySize) + keySize_);
      if (child < 1) return 0;
      block = child;
    }
    return block;
  } catch (const storage::TableError&) {
    return 0;
  }
}

void writePrimaryIndex(BinaryFile& out, const TableHeader& table, const std::vector<BlockWriter::BlockInfo>& blocks,
                       const TableHeader* previous, std::uint8_t tie, const std::string& tableName) {
  const int keySize = table.keySize();
  const int entrySize = keySize + kEntryTail;
  std::vector<std::uint8_t> raw;
  int blockSize = table.version <= 3 ? 1024 : 2048;
  if (previous && previous->recordSize == entrySize) {
    raw = previous->raw;
    blockSize = previous->blockSize;
  } else {
    const int nameArea = table.version >= 0x0C ? 261 : 79;
    const int used = 0x58 + 2 * table.keyFields + 4 + nameArea;
    raw.assign(table.version <= 3 ? used : 0x800, 0);
    for (int i = 0; i < table.keyFields; ++i) {
      raw[0x58 + 2 * i] = table.fields[i].type;
      raw[0x58 + 2 * i + 1] =
          static_cast<std::uint8_t>(table.fields[i].type == kBcd ? table.fields[i].decimals : table.fields[i].size);
    }
    std::memcpy(raw.data() + 0x58 + 2 * table.keyFields + 4, tableName.data(),
                std::min<std::size_t>(tableName.size(), nameArea - 1));
    put16(raw.data() + hdr::kRecordSize, entrySize);
    put16(raw.data() + hdr::kHeaderSize, static_cast<std::uint32_t>(raw.size()));
    raw[hdr::kFileType] = kPrimaryIndex;
    raw[hdr::kBlockSizeCode] = static_cast<std::uint8_t>(blockSize / 1024);
    put16(raw.data() + 0x12, 17);
    put16(raw.data() + hdr::kNumFields, table.keyFields);
    raw[hdr::kSortOrder] = table.sortOrder;
    raw[hdr::kVersion] = static_cast<std::uint8_t>(table.version);
    put32(raw.data() + hdr::kAutoIncrement, 1);
    put16(raw.data() + hdr::kRealHeaderSize, 0x58 + 2 * table.keyFields + 4 + static_cast<int>(tableName.size()));
  }

  // Levels from the bottom up: entries (first key, child, count) per block.
  struct Entry {
    std::vector<std::uint8_t> key;
    int child;
    int count;
  };
  std::vector<Entry> level;
  for (const auto& b : blocks) level.push_back({b.firstKey, b.number, b.count});
  const int perBlock = (blockSize - kBlockHeaderSize) / entrySize;
  int nextBlock = 1;
  int levels = 0;
  std::uint32_t entries = 0;
  std::vector<std::uint8_t> block(blockSize);
  std::vector<std::vector<std::uint8_t>> written;  // index blocks, numbered from 1
  while (true) {
    ++levels;
    std::vector<Entry> parents;
    for (std::size_t start = 0; start < level.size() || (start == 0 && level.empty()); start += perBlock) {
      std::fill(block.begin(), block.end(), 0);
      const std::size_t end = std::min(level.size(), start + perBlock);
      int sum = 0;
      for (std::size_t i = start; i < end; ++i) {
        std::uint8_t* e = block.data() + kBlockHeaderSize + (i - start) * entrySize;
        std::memcpy(e, level[i].key.data(), keySize);
        encodeBlockNumber(level[i].child, e + keySize);
        // A statistic in a Short: large subtrees are counted as its maximum.
        encodeSignedInt(std::min(level[i].count, 32767), e + keySize + 2, 2);
        encodeSignedInt(0, e + keySize + 4, 2);
        sum += level[i].count;
        ++entries;
      }
      put16(block.data() + 4, static_cast<std::uint16_t>((static_cast<int>(end - start) - 1) * entrySize));
      written.push_back(block);
      parents.push_back({end > start ? level[start].key : std::vector<std::uint8_t>(keySize, 0), nextBlock++, sum});
      if (level.empty()) break;
    }
    if (parents.size() == 1) break;
    level = std::move(parents);
  }
  const int count = static_cast<int>(written.size());
  for (int i = 0; i < count; ++i) {
    put16(written[i].data(), i + 1 < count ? i + 2 : 0);
    put16(written[i].data() + 2, i);
    out.writeAt(raw.size() + static_cast<std::uint64_t>(i) * blockSize, written[i].data(), blockSize);
  }
  std::uint8_t* r = raw.data();
  put32(r + hdr::kNumRecords, entries);
  put16(r + hdr::kUsedBlocks, count);
  put16(r + hdr::kFileBlocks, count);
  put16(r + hdr::kFirstBlock, 1);
  put16(r + hdr::kLastBlock, count);
  put16(r + hdr::kMaxBlocks, count);
  put16(r + hdr::kIndexRoot, count);
  r[hdr::kIndexLevels] = static_cast<std::uint8_t>(levels);
  r[hdr::kIndexTie] = tie;
  put32(r + hdr::kEncryption1, 0);
  out.writeAt(0, raw.data(), raw.size());
  out.sync();
}

}  // namespace paradox
