// The data blocks of a table (or index) file: reading them through the
// block chain, decrypted, with every link checked, and writing a new chain.
// Layout: docs/formats/paradox.md §4.
#pragma once

#include <cstdint>
#include <vector>

#include "formats/paradox/binary_file.h"
#include "formats/paradox/table_header.h"

namespace storage {
class JournaledFile;
}

namespace paradox {

constexpr int kBlockHeaderSize = 6;
constexpr std::size_t kMaxBlocks = 65535;  // block numbers are 16-bit

// Index entries (.PX, .Ynn, and the block hint of .Xnn) store a block number
// like a Short field, big-endian with the top bit flipped (`80 01` = 1 in
// sample and pxlib-written indexes). Block numbers run to 65,535 as in the
// block headers, so it reads unsigned: block 32768 is `00 00`.
inline int decodeBlockNumber(const std::uint8_t* p) { return ((p[0] << 8) | p[1]) ^ 0x8000; }
inline void encodeBlockNumber(int block, std::uint8_t* p) {
  const int stored = block ^ 0x8000;
  p[0] = static_cast<std::uint8_t>((stored >> 8) & 0xFF);
  p[1] = static_cast<std::uint8_t>(stored & 0xFF);
}

struct Block {
  int number = 0;
  int next = 0;
  int prev = 0;
  int count = 0;  // records held
  std::vector<std::uint8_t> bytes;  // the whole block, decrypted
  const std::uint8_t* record(int i, int recordSize) const { return bytes.data() + kBlockHeaderSize + i * recordSize; }
};

class BlockReader {
 public:
  BlockReader(const BinaryFile& file, const TableHeader& header);
  const BinaryFile& file() const { return file_; }
  int blocksInFile() const { return blocksInFile_; }
  int capacity() const { return capacity_; }
  // Reads block `number` into `block`; throws Corruption naming the file
  // when the number is out of the file or the block header is impossible.
  void read(int number, Block& block) const;

 private:
  const BinaryFile& file_;
  const TableHeader& header_;
  int blocksInFile_ = 0;
  int capacity_ = 0;
  // Blocks read one after another (a scan, a commit going through the
  // file) come from one bigger read ahead: a system call per 64 KiB rather
  // than per block. A table that writes its file loads it again, with a new
  // reader. Only an update written as its scan goes changes the file under
  // one, and only rows the scan has passed, which it does not read again.
  mutable std::vector<std::uint8_t> ahead_;
  mutable int aheadFirst_ = 0, aheadCount_ = 0, lastRead_ = -1;
};

// Follows `next` links from a starting block; a link out of the file or a
// block seen twice is corruption, so a damaged chain never loops.
class ChainWalker {
 public:
  ChainWalker(const BlockReader& reader, int firstBlock);
  // Reads the next block of the chain; false after the last one.
  bool next(Block& block);

 private:
  const BlockReader& reader_;
  std::vector<bool> seen_;
  int nextBlock_;
};

// Writes records into consecutive, full blocks 1, 2, … of a new file whose
// header (of `headerSize` bytes) is written by the caller afterwards.
class BlockWriter {
 public:
  struct BlockInfo {
    int number;
    int count;
    std::vector<std::uint8_t> firstKey;
  };
  BlockWriter(BinaryFile& file, int headerSize, int blockSize, int recordSize, int keySize, std::uint32_t key);
  // Returns the number of the block the record went into.
  int add(const std::uint8_t* record);
  // Writes the last block; returns the blocks written, in chain order.
  const std::vector<BlockInfo>& finish();
  std::uint32_t records() const { return records_; }
  // Where the last record added went in its block (0 for the first).
  int lastSlot() const { return inCurrent_ - 1; }

 private:
  void flush(bool last);
  BinaryFile& file_;
  int headerSize_, blockSize_, recordSize_, keySize_;
  std::uint32_t key_;
  int capacity_;
  std::vector<std::uint8_t> current_;
  int inCurrent_ = 0;
  std::uint32_t records_ = 0;
  std::vector<BlockInfo> blocks_;
};

// The blocks of a file changed in place, through its journal: read with the
// changes made so far, written back whole (encrypted when the file is).
// Blocks no chain uses form a free list (header 0x4D), linked by `next`,
// each marked empty; new blocks come from it before the file grows.
class JournaledBlocks {
 public:
  // `header` gives the geometry (header, block and record sizes, key); the
  // free list and block count start from it.
  JournaledBlocks(storage::JournaledFile& file, const TableHeader& header);
  int capacity() const { return capacity_; }
  int fileBlocks() const { return fileBlocks_; }
  int firstFree() const { return firstFree_; }
  // Throws Corruption naming the file for a block outside it or with an
  // impossible header.
  Block read(int number) const;
  void write(Block& block);
  // A block for new records, empty and unlinked; not written yet.
  Block allocate();
  // Puts an unlinked block on the free list.
  void release(Block& block);

 private:
  storage::JournaledFile& file_;
  const TableHeader& header_;
  int capacity_;
  int fileBlocks_;
  int firstFree_;
};

}  // namespace paradox
