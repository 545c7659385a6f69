// The primary index (.PX) of a keyed table: a tree of blocks whose entries
// hold the first key of each child block. Used to start a key-range scan
// near its first row; changed in place with the data blocks, or rebuilt from
// them when the whole table is written anew. Layout: docs/formats/paradox.md §5.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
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

// The index does not describe the data blocks as they are (written by a
// program that left it stale): it cannot be changed in place.
struct IndexOutOfStep : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Changes a primary index in place, through the journal, as data blocks
// change: each step reads and writes only the index blocks on one path from
// the root, splitting a full block (a new root when the root splits) and
// dropping an emptied one, so its cost does not grow with the table.
class PrimaryIndexEditor {
 public:
  struct Entry {
    std::vector<std::uint8_t> key;  // first key of the child
    int child = 0;
    int count = 0;  // records below, at most 32767
  };
  // One index block per level on the way to a data block, bottom first.
  struct Step {
    int block;
    int entry;
  };
  using Path = std::vector<Step>;

  // `header` is the index's own, as loaded. Throws IndexOutOfStep when it is
  // laid out in a way this editor does not write (encrypted, odd entries).
  // Keys compare in `order`, the table's.
  PrimaryIndexEditor(storage::JournaledFile& file, const TableHeader& header, int keySize, KeyOrder order);
  PrimaryIndexEditor(const PrimaryIndexEditor&) = delete;  // blocks_ refers to header_
  PrimaryIndexEditor& operator=(const PrimaryIndexEditor&) = delete;

  // The path to the bottom entry of the data block where `key` belongs: at
  // each level the last entry whose key is <= `key`, or the first. Throws
  // IndexOutOfStep when the tree is broken.
  Path find(const std::vector<std::uint8_t>& key);
  // The bottom entry `path` leads to.
  Entry entry(const Path& path) const;
  // Puts `entries` (none, one, or two when a data block was split) in the
  // place of the bottom entry at `path`; the entries above follow.
  void replace(const Path& path, std::vector<Entry> entries);
  // Writes the index header: counts, root, levels, chain and free list.
  void finish();

 private:
  std::vector<Entry> entriesOf(const Block& block) const;
  void store(Block& block, const std::vector<Entry>& entries);
  void replaceAt(const Path& path, std::size_t level, std::vector<Entry> entries);
  Entry summary(int block, const std::vector<Entry>& entries) const;
  Block newBlock();  // linked at the end of the chain
  void dropBlock(Block& block);

  storage::JournaledFile& file_;
  TableHeader header_;
  JournaledBlocks blocks_;
  int keySize_;
  KeyOrder order_;
  int perBlock_;
  std::int64_t entries_;
  int used_, first_, last_, root_, levels_;
};

}  // namespace paradox
