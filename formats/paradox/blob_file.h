// The blob file (.MB) beside a table: memo, binary, OLE and graphic values
// too long for their field. A record's blob field holds a leader (a copy of
// the value's start) and a 10-byte trailer: address, length, modification
// number. Values up to 2 KiB share sub-allocated blocks; longer ones get
// blocks of their own (docs/formats/paradox.md §3.7, §7).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "formats/paradox/binary_file.h"
#include "formats/paradox/field_codec.h"
#include "storage/value.h"

namespace paradox {

constexpr int kMbBlockSize = 4096;

struct BlobRef {
  std::uint32_t address = 0;  // block offset | slot (0xFF: a block of its own)
  std::uint32_t length = 0;   // 0: null
  std::uint16_t modNumber = 0;
};
BlobRef blobRefOf(const Field& field, const std::uint8_t* fieldBytes);
// True when the value lives in the blob file, not only in the record.
bool blobInFile(const Field& field, const BlobRef& ref);

class BlobReader {
 public:
  BlobReader(const std::filesystem::path& path, std::uint32_t key);
  const std::filesystem::path& path() const { return file_.path(); }
  // The stored bytes of the blob a field refers to (graphic/OLE prefix kept).
  storage::Bytes read(const BlobRef& ref, const std::string& column) const;

 private:
  void readBlocks(std::uint64_t offset, std::uint8_t* out, std::size_t size) const;
  BinaryFile file_;
  std::uint32_t key_;
};

// The stored bytes of a field's value: from the leader, or the blob file
// (`reader` may be null when the table has none; a reference into it is then
// corruption).
storage::Bytes readBlobField(const Field& field, const std::uint8_t* fieldBytes, const BlobReader* reader,
                             const std::string& table);

// Stored bytes of a G or O value carry an 8-byte prefix; values at the table
// interface do not.
storage::Bytes withoutGraphicPrefix(const Field& field, storage::Bytes stored);
storage::Bytes withGraphicPrefix(const Field& field, const storage::Bytes& value);

// Writes a fresh blob file, blob after blob.
class BlobWriter {
 public:
  BlobWriter(const std::filesystem::path& path, std::uint32_t key);
  // Stores `stored` for `field` and fills the field's leader and trailer.
  void put(const Field& field, const storage::Bytes& stored, std::uint16_t modNumber, std::uint8_t* fieldBytes);
  bool empty() const { return blobs_ == 0; }
  // Writes pending blocks and the header, flushes to disk.
  void finish();
  BinaryFile& file() { return file_; }

 private:
  void writeBlock(std::uint64_t offset, std::vector<std::uint8_t>& block);
  void flushShared();
  BinaryFile file_;
  std::uint32_t key_;
  std::uint64_t end_ = kMbBlockSize;  // next free block offset
  std::vector<std::uint8_t> shared_;  // the type-3 block being filled
  std::uint64_t sharedOffset_ = 0;
  int nextSlot_ = 63;
  int nextChunk_ = 21;
  int blobs_ = 0;
};

}  // namespace paradox
