// Memo files (.dbt of both dBASE generations, FoxPro .fpt): reading memos by
// block number and appending new ones. Layouts: docs/formats/dbase.md §4.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "formats/dbase/dbf_header.h"

namespace storage {
class JournaledFile;
}

namespace dbase {

class MemoFile {
 public:
  // Reads the memo file's header. Throws TableError (Corruption) naming it.
  MemoFile(storage::JournaledFile& file, MemoStyle style);

  storage::JournaledFile& file() { return file_; }
  std::uint32_t blockSize() const { return blockSize_; }

  // Where the memo at a block ends at the latest: the block where the next
  // memo of the table starts, or 0 when none does.
  using NextStart = std::function<std::uint32_t(std::uint32_t block)>;

  // The most a memo may hold. No writer of these files comes near it; a
  // longer memo is a damaged length, or one whose end mark is missing.
  static constexpr std::uint64_t kMaxMemoSize = 64u << 20;
  // The most a memo without its end mark may hold. Such a memo ends where
  // the next one starts or the file ends: only the last memo of a file is
  // written so, and it is short; a long one is a lost mark, and every row
  // pointing at it would read the rest of the file.
  static constexpr std::uint64_t kMaxMemoWithoutEndMark = 1u << 20;

  // The bytes of the memo starting at `block` (not 0). A memo without its
  // end mark ends where the next one starts (asked of `nextStart` only
  // then). Throws TableError (Corruption) naming the file and block when the
  // pointer is bad or the memo has no end, or none within
  // kMaxMemoWithoutEndMark.
  std::string read(std::uint32_t block, const NextStart& nextStart = {}) const;

  // Throws TableError (Corruption) when the header's next free block lies
  // past the end of the file: no memo can be appended soundly.
  void checkNextFree() const;

  // Appends a memo as a new block run (old versions are left as garbage, as
  // dBASE does) and returns its first block. Inside a transaction only.
  // `fptType` is the FoxPro block type (1 text, 0 picture or binary, 2 object).
  std::uint32_t append(const std::string& bytes, std::uint32_t fptType = 1);

 private:
  std::string readUntilTerminator(std::uint64_t offset, std::uint32_t block, const NextStart& nextStart) const;
  std::uint32_t nextFreeBlock() const;
  std::uint64_t blocksInFile() const;

  storage::JournaledFile& file_;
  MemoStyle style_;
  std::uint32_t blockSize_ = 512;
  // The extent of the last memo whose end took more than its first block
  // to find: rows that share a memo (a damaged table) read it at once,
  // without searching again. It holds while the file keeps its size and the
  // memo the same next memo.
  struct FoundEnd {
    std::uint32_t block = 0;
    std::uint64_t fileSize = 0;
    std::uint32_t nextStart = 0;
    std::size_t length = 0;
  };
  mutable std::optional<FoundEnd> lastFoundEnd_;
};

// The bytes of an empty dBASE III memo file.
std::vector<std::uint8_t> newDbt3MemoFile();
// The bytes of an empty FoxPro memo file (64-byte blocks).
std::vector<std::uint8_t> newFptMemoFile();

}  // namespace dbase
