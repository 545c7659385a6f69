// Memo files (.dbt of both dBASE generations, FoxPro .fpt): reading memos by
// block number and appending new ones.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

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

  // The bytes of the memo starting at `block` (not 0). Throws TableError
  // (Corruption) naming the file and block when the pointer is bad.
  std::string read(std::uint32_t block) const;

  // Appends a memo as a new block run (old versions are left as garbage, as
  // dBASE does) and returns its first block. Inside a transaction only.
  std::uint32_t append(const std::string& bytes);

 private:
  std::string readUntilTerminator(std::uint64_t offset, std::uint32_t block) const;

  storage::JournaledFile& file_;
  MemoStyle style_;
  std::uint32_t blockSize_ = 512;
};

// Writes the header of an empty dBASE III memo file.
void createDbt3MemoFile(const std::filesystem::path& path);

}  // namespace dbase
