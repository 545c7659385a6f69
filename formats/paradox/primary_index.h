// The primary index (.PX) of a keyed table: a tree of blocks whose entries
// hold the first key of each child block. Used to start a key-range scan
// near its first row; rebuilt from the data blocks after every write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "formats/paradox/binary_file.h"
#include "formats/paradox/data_blocks.h"
#include "formats/paradox/sort_order.h"
#include "formats/paradox/table_header.h"

namespace paradox {

class PrimaryIndex {
 public:
  // Nullopt when the file is missing or does not fit the table: the caller
  // then scans the data chain instead, which is complete by itself.
  static std::optional<PrimaryIndex> open(const std::filesystem::path& path, const TableHeader& table);

  // The data block from which every record whose key starts with bytes
  // >= `prefix` can be reached along the chain; 0 when the index cannot tell.
  int startBlock(const std::vector<std::uint8_t>& prefix) const;

  const TableHeader& header() const { return header_; }

 private:
  PrimaryIndex(BinaryFile file, TableHeader header) : file_(std::move(file)), header_(std::move(header)) {}
  const Block& block(int number) const;
  BinaryFile file_;
  TableHeader header_;
  int keySize_ = 0;
  KeyOrder keyOrder_;  // entries are in the table's key order
  mutable std::map<int, Block> cache_;  // index blocks are few and small
};

// Writes a new .PX for the data blocks just written. `previous` is the
// header of the index being replaced (its block size and layout are kept),
// or null for a new one. `tie` goes to 0x2C: the table's change counter.
void writePrimaryIndex(BinaryFile& out, const TableHeader& table, const std::vector<BlockWriter::BlockInfo>& blocks,
                       const TableHeader* previous, std::uint8_t tie, const std::string& tableName);

}  // namespace paradox
