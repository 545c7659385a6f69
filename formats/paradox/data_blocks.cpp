#include "formats/paradox/data_blocks.h"

#include <algorithm>
#include <cstring>

#include "formats/paradox/encryption.h"
#include "storage/byte_coding.h"
#include "storage/errors.h"
#include "storage/journal.h"

namespace paradox {

using namespace storage::bytes;

namespace {

// A block's chain links and record count, from its decrypted header.
void decodeBlockHeader(const std::filesystem::path& file, const TableHeader& header, int capacity, Block& block) {
  const std::uint8_t* b = block.bytes.data();
  block.next = le16(b);
  block.prev = le16(b + 2);
  const int addDataSize = static_cast<std::int16_t>(le16(b + 4));  // an empty block stores -recordSize
  if (addDataSize < 0) {
    block.count = 0;
    return;
  }
  if (addDataSize % header.recordSize != 0 || addDataSize / header.recordSize + 1 > capacity)
    throwCorruption(file, "block " + std::to_string(block.number) + " claims an impossible number of records");
  block.count = addDataSize / header.recordSize + 1;
}

}  // namespace

BlockReader::BlockReader(const BinaryFile& file, const TableHeader& header) : file_(file), header_(header) {
  const std::uint64_t data = file.size() > static_cast<std::uint64_t>(header.headerSize) ? file.size() - header.headerSize : 0;
  blocksInFile_ = static_cast<int>((data + header.blockSize - 1) / header.blockSize);
  capacity_ = (header.blockSize - kBlockHeaderSize) / header.recordSize;
}

void BlockReader::read(int number, Block& block) const {
  if (number < 1 || number > blocksInFile_)
    throwCorruption(file_.path(), "block " + std::to_string(number) + " is outside the file");
  block.number = number;
  const std::size_t size = static_cast<std::size_t>(header_.blockSize);
  block.bytes.resize(size);
  constexpr std::size_t kReadAhead = 64 * 1024;
  if ((number < aheadFirst_ || number >= aheadFirst_ + aheadCount_) && number == lastRead_ + 1 && kReadAhead / size > 1) {
    aheadCount_ = 0;
    const int count = std::min(static_cast<int>(kReadAhead / size), blocksInFile_ - number + 1);
    ahead_.resize(static_cast<std::size_t>(count) * size);
    file_.readAt(header_.blockOffset(number), ahead_.data(), ahead_.size());
    aheadFirst_ = number;
    aheadCount_ = count;
  }
  lastRead_ = number;
  if (number >= aheadFirst_ && number < aheadFirst_ + aheadCount_)
    std::memcpy(block.bytes.data(), ahead_.data() + static_cast<std::size_t>(number - aheadFirst_) * size, size);
  else
    file_.readAt(header_.blockOffset(number), block.bytes.data(), size);
  if (header_.encryptionKey) decryptDataBlock(block.bytes.data(), block.bytes.size(), header_.encryptionKey, number);
  decodeBlockHeader(file_.path(), header_, capacity_, block);
  if (block.count == 0) return;
  // The unused tail of a block may be missing from the file (old programs
  // left it unwritten), its records may not: the file was cut short.
  if (header_.blockOffset(number) + kBlockHeaderSize + static_cast<std::uint64_t>(block.count) * header_.recordSize >
      file_.size())
    throwCorruption(file_.path(), "the file ends inside the records of block " + std::to_string(number) +
                                      " (it was cut short)");
}

ChainWalker::ChainWalker(const BlockReader& reader, int firstBlock)
    : reader_(reader), seen_(reader.blocksInFile() + 1, false), nextBlock_(firstBlock) {}

bool ChainWalker::next(Block& block) {
  if (nextBlock_ == 0) return false;
  if (nextBlock_ > 0 && nextBlock_ < static_cast<int>(seen_.size()) && seen_[nextBlock_]) {
    throwCorruption(reader_.file().path(), "the block chain loops back to block " + std::to_string(nextBlock_));
  }
  reader_.read(nextBlock_, block);
  seen_[nextBlock_] = true;
  nextBlock_ = block.next;
  return true;
}

BlockWriter::BlockWriter(BinaryFile& file, int headerSize, int blockSize, int recordSize, int keySize, std::uint32_t key)
    : file_(file),
      headerSize_(headerSize),
      blockSize_(blockSize),
      recordSize_(recordSize),
      keySize_(keySize),
      key_(key),
      capacity_((blockSize - kBlockHeaderSize) / recordSize),
      current_(blockSize, 0) {}

int BlockWriter::add(const std::uint8_t* record) {
  if (inCurrent_ == capacity_) flush(false);
  if (inCurrent_ == 0 && blocks_.size() >= kMaxBlocks)
    throw storage::TableError(storage::TableError::Kind::NotSupported,
                              "The file " + file_.path().string() + " would need more than " +
                                  std::to_string(kMaxBlocks) + " blocks, the most a Paradox file can have");
  if (inCurrent_ == 0) blocks_.push_back({static_cast<int>(blocks_.size()) + 1, 0, std::vector<std::uint8_t>(record, record + keySize_)});
  std::memcpy(current_.data() + kBlockHeaderSize + inCurrent_ * recordSize_, record, recordSize_);
  ++inCurrent_;
  ++blocks_.back().count;
  ++records_;
  return blocks_.back().number;
}

void BlockWriter::flush(bool last) {
  const int number = static_cast<int>(blocks_.size());
  putLe16(current_.data(), last ? 0 : number + 1);
  putLe16(current_.data() + 2, number - 1);
  putLe16(current_.data() + 4, static_cast<std::uint16_t>((inCurrent_ - 1) * recordSize_));
  if (key_) encryptDataBlock(current_.data(), current_.size(), key_, number);
  file_.writeAt(headerSize_ + static_cast<std::uint64_t>(number - 1) * blockSize_, current_.data(), current_.size());
  std::fill(current_.begin(), current_.end(), 0);
  inCurrent_ = 0;
}

const std::vector<BlockWriter::BlockInfo>& BlockWriter::finish() {
  if (inCurrent_ > 0) flush(true);
  return blocks_;
}

JournaledBlocks::JournaledBlocks(storage::JournaledFile& file, const TableHeader& header)
    : file_(file),
      header_(header),
      capacity_((header.blockSize - kBlockHeaderSize) / header.recordSize),
      fileBlocks_(static_cast<int>(
          (std::max<std::uint64_t>(file.size(), header.headerSize) - header.headerSize + header.blockSize - 1) /
          header.blockSize)),
      firstFree_(le16(header.raw.data() + hdr::kFirstFreeBlock)) {}

Block JournaledBlocks::read(int number) const {
  if (number < 1 || number > fileBlocks_)
    throwCorruption(file_.path(), "block " + std::to_string(number) + " is outside the file");
  Block block;
  block.number = number;
  block.bytes.assign(header_.blockSize, 0);  // a tail missing from the file reads as zeros
  file_.read(header_.blockOffset(number), block.bytes.data(), block.bytes.size());
  if (header_.encryptionKey) decryptDataBlock(block.bytes.data(), block.bytes.size(), header_.encryptionKey, number);
  decodeBlockHeader(file_.path(), header_, capacity_, block);
  return block;
}

void JournaledBlocks::write(Block& block) {
  std::uint8_t* b = block.bytes.data();
  putLe16(b, block.next);
  putLe16(b + 2, block.prev);
  // An empty block stores -recordSize.
  putLe16(b + 4, static_cast<std::uint16_t>((block.count - 1) * header_.recordSize));
  if (!header_.encryptionKey) {
    file_.write(header_.blockOffset(block.number), b, block.bytes.size());
    return;
  }
  std::vector<std::uint8_t> stored = block.bytes;
  encryptDataBlock(stored.data(), stored.size(), header_.encryptionKey, block.number);
  file_.write(header_.blockOffset(block.number), stored.data(), stored.size());
}

Block JournaledBlocks::allocate() {
  Block block;
  if (firstFree_) {
    block = read(firstFree_);
    if (block.count != 0)
      throwCorruption(file_.path(), "block " + std::to_string(firstFree_) + " is on the free list but holds records");
    firstFree_ = block.next;
  } else {
    if (static_cast<std::size_t>(fileBlocks_) >= kMaxBlocks)
      throw storage::TableError(storage::TableError::Kind::NotSupported,
                                "The file " + file_.path().string() + " would need more than " +
                                    std::to_string(kMaxBlocks) + " blocks, the most a Paradox file can have");
    block.number = ++fileBlocks_;
  }
  block.bytes.assign(header_.blockSize, 0);
  block.next = block.prev = block.count = 0;
  return block;
}

void JournaledBlocks::release(Block& block) {
  std::fill(block.bytes.begin(), block.bytes.end(), 0);
  block.count = 0;
  block.prev = 0;
  block.next = firstFree_;
  firstFree_ = block.number;
  write(block);
}

}  // namespace paradox
