#include "formats/paradox/primary_index.h"

#include <algorithm>
#include <cstring>

#include "formats/paradox/field_codec.h"
#include "storage/byte_coding.h"
#include "storage/errors.h"
#include "storage/journal.h"

namespace paradox {

using namespace storage::bytes;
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
    putLe16(raw.data() + hdr::kRecordSize, entrySize);
    putLe16(raw.data() + hdr::kHeaderSize, static_cast<std::uint32_t>(raw.size()));
    raw[hdr::kFileType] = kPrimaryIndex;
    raw[hdr::kBlockSizeCode] = static_cast<std::uint8_t>(blockSize / 1024);
    putLe16(raw.data() + 0x12, 17);
    putLe16(raw.data() + hdr::kNumFields, table.keyFields);
    raw[hdr::kSortOrder] = table.sortOrder;
    raw[hdr::kVersion] = static_cast<std::uint8_t>(table.version);
    putLe32(raw.data() + hdr::kAutoIncrement, 1);
    putLe16(raw.data() + hdr::kRealHeaderSize, 0x58 + 2 * table.keyFields + 4 + static_cast<int>(tableName.size()));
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
      putLe16(block.data() + 4, static_cast<std::uint16_t>((static_cast<int>(end - start) - 1) * entrySize));
      written.push_back(block);
      parents.push_back({end > start ? level[start].key : std::vector<std::uint8_t>(keySize, 0), nextBlock++, sum});
      if (level.empty()) break;
    }
    if (parents.size() == 1) break;
    level = std::move(parents);
  }
  const int count = static_cast<int>(written.size());
  for (int i = 0; i < count; ++i) {
    putLe16(written[i].data(), i + 1 < count ? i + 2 : 0);
    putLe16(written[i].data() + 2, i);
    out.writeAt(raw.size() + static_cast<std::uint64_t>(i) * blockSize, written[i].data(), blockSize);
  }
  std::uint8_t* r = raw.data();
  putLe32(r + hdr::kNumRecords, entries);
  putLe16(r + hdr::kUsedBlocks, count);
  putLe16(r + hdr::kFileBlocks, count);
  putLe16(r + hdr::kFirstBlock, 1);
  putLe16(r + hdr::kLastBlock, count);
  putLe16(r + hdr::kMaxBlocks, count);
  putLe16(r + hdr::kIndexRoot, count);
  r[hdr::kIndexLevels] = static_cast<std::uint8_t>(levels);
  r[hdr::kIndexTie] = tie;
  putLe32(r + hdr::kEncryption1, 0);
  out.writeAt(0, raw.data(), raw.size());
  out.sync();
}

PrimaryIndexEditor::PrimaryIndexEditor(storage::JournaledFile& file, const TableHeader& header, int keySize,
                                       KeyOrder order)
    : file_(file),
      header_(header),
      blocks_(file, header_),
      keySize_(keySize),
      order_(std::move(order)),
      perBlock_((header.blockSize - kBlockHeaderSize) / (keySize + kEntryTail)),
      entries_(header.numRecords),
      used_(header.usedBlocks),
      first_(header.firstBlock),
      last_(header.lastBlock),
      root_(header.indexRoot),
      levels_(header.indexLevels) {
  if (header.encryptionKey || header.recordSize != keySize + kEntryTail || perBlock_ < 2 || levels_ < 1)
    throw IndexOutOfStep("primary index " + file.path().string() + " is laid out in a way not changed in place");
}

std::vector<PrimaryIndexEditor::Entry> PrimaryIndexEditor::entriesOf(const Block& block) const {
  std::vector<Entry> entries;
  for (int i = 0; i < block.count; ++i) {
    const std::uint8_t* e = block.record(i, header_.recordSize);
    entries.push_back({std::vector<std::uint8_t>(e, e + keySize_), decodeBlockNumber(e + keySize_),
                       static_cast<int>(decodeSignedInt(e + keySize_ + 2, 2))});
  }
  return entries;
}

void PrimaryIndexEditor::store(Block& block, const std::vector<Entry>& entries) {
  std::fill(block.bytes.begin() + kBlockHeaderSize, block.bytes.end(), 0);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::uint8_t* e = block.bytes.data() + kBlockHeaderSize + i * header_.recordSize;
    std::memcpy(e, entries[i].key.data(), keySize_);
    encodeBlockNumber(entries[i].child, e + keySize_);
    encodeSignedInt(entries[i].count, e + keySize_ + 2, 2);
    encodeSignedInt(0, e + keySize_ + 4, 2);
  }
  block.count = static_cast<int>(entries.size());
  blocks_.write(block);
}

PrimaryIndexEditor::Entry PrimaryIndexEditor::summary(int block, const std::vector<Entry>& entries) const {
  // Counts are a statistic in a Short: a larger subtree counts as its maximum.
  int sum = 0;
  for (const Entry& e : entries) sum = std::min(sum + e.count, 32767);
  return {entries.front().key, block, sum};
}

PrimaryIndexEditor::Path PrimaryIndexEditor::find(const std::vector<std::uint8_t>& key) {
  Path path;
  try {
    int number = root_;
    for (int level = levels_; level >= 1; --level) {
      const Block b = blocks_.read(number);
      if (b.count == 0) throw IndexOutOfStep("empty block in primary index " + file_.path().string());
      int chosen = 0;
      for (int i = 1; i < b.count && order_.compare(b.record(i, header_.recordSize), key.data(), static_cast<std::size_t>(keySize_)) <= 0; ++i)
        chosen = i;
      path.push_back({number, chosen});
      number = decodeBlockNumber(b.record(chosen, header_.recordSize) + keySize_);
    }
  } catch (const storage::TableError& e) {
    throw IndexOutOfStep(e.what());
  }
  std::reverse(path.begin(), path.end());
  return path;
}

PrimaryIndexEditor::Entry PrimaryIndexEditor::entry(const Path& path) const {
  const Block b = blocks_.read(path.front().block);
  return entriesOf(b).at(path.front().entry);
}

void PrimaryIndexEditor::replace(const Path& path, std::vector<Entry> entries) {
  replaceAt(path, 0, std::move(entries));
}

void PrimaryIndexEditor::replaceAt(const Path& path, std::size_t level, std::vector<Entry> replacement) {
  Block b = blocks_.read(path[level].block);
  std::vector<Entry> entries = entriesOf(b);
  const auto at = entries.begin() + path[level].entry;
  if (replacement.size() == 1 && at->key == replacement[0].key && at->child == replacement[0].child &&
      at->count == replacement[0].count)
    return;  // nothing above changes either
  entries_ += static_cast<std::int64_t>(replacement.size()) - 1;
  entries.insert(entries.erase(at), replacement.begin(), replacement.end());

  std::vector<Entry> up;  // what the parent holds for this block from now on
  if (entries.empty()) {
    if (level + 1 == path.size())
      throw IndexOutOfStep("primary index " + file_.path().string() + " would be left empty");
    dropBlock(b);
  } else if (static_cast<int>(entries.size()) <= perBlock_) {
    store(b, entries);
    up.push_back(summary(b.number, entries));
  } else {
    // Split a full block in two halves, the second in a new block.
    const std::vector<Entry> tail(entries.begin() + static_cast<std::ptrdiff_t>((entries.size() + 1) / 2),
                                  entries.end());
    entries.resize((entries.size() + 1) / 2);
    Block added = newBlock();
    store(b, entries);
    store(added, tail);
    up = {summary(b.number, entries), summary(added.number, tail)};
  }
  if (level + 1 < path.size()) return replaceAt(path, level + 1, std::move(up));
  if (up.size() == 2) {  // the root split: a new root above both halves
    Block root = newBlock();
    store(root, up);
    entries_ += 2;
    root_ = root.number;
    ++levels_;
  }
}

Block PrimaryIndexEditor::newBlock() {
  Block b;
  try {
    b = blocks_.allocate();
  } catch (const storage::TableError& e) {
    // Other programs may leave anything at 0x4D of an index: rebuild it then.
    if (e.kind() != storage::TableError::Kind::Corruption) throw;
    throw IndexOutOfStep(e.what());
  }
  b.prev = last_;
  if (last_) {
    Block tail = blocks_.read(last_);
    tail.next = b.number;
    blocks_.write(tail);
  } else {
    first_ = b.number;
  }
  last_ = b.number;
  ++used_;
  return b;
}

void PrimaryIndexEditor::dropBlock(Block& b) {
  if (b.prev) {
    Block prev = blocks_.read(b.prev);
    prev.next = b.next;
    blocks_.write(prev);
  } else {
    first_ = b.next;
  }
  if (b.next) {
    Block next = blocks_.read(b.next);
    next.prev = b.prev;
    blocks_.write(next);
  } else {
    last_ = b.prev;
  }
  --used_;
  blocks_.release(b);
}

void PrimaryIndexEditor::finish() {
  std::vector<std::uint8_t> raw = header_.raw;
  std::uint8_t* r = raw.data();
  putLe32(r + hdr::kNumRecords, static_cast<std::uint32_t>(entries_));
  putLe16(r + hdr::kUsedBlocks, used_);
  putLe16(r + hdr::kFileBlocks, blocks_.fileBlocks());
  putLe16(r + hdr::kMaxBlocks, blocks_.fileBlocks());
  putLe16(r + hdr::kFirstBlock, first_);
  putLe16(r + hdr::kLastBlock, last_);
  putLe16(r + hdr::kIndexRoot, root_);
  r[hdr::kIndexLevels] = static_cast<std::uint8_t>(levels_);
  putLe16(r + hdr::kFirstFreeBlock, blocks_.firstFree());
  file_.write(0, raw.data(), raw.size());
}

}  // namespace paradox
