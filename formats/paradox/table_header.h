// The header shared by Paradox table (.DB), primary index (.PX) and
// secondary index files: block geometry, counters, field descriptors,
// names, code page and sort order. Layout: docs/formats/paradox.md §2.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "formats/paradox/binary_file.h"
#include "formats/paradox/field_codec.h"
#include "storage/byte_coding.h"

namespace paradox {

// Header offsets a writer updates.
namespace hdr {
constexpr int kRecordSize = 0x00, kHeaderSize = 0x02, kFileType = 0x04, kBlockSizeCode = 0x05,
              kNumRecords = 0x06, kUsedBlocks = 0x0A, kFileBlocks = 0x0C, kFirstBlock = 0x0E,
              kLastBlock = 0x10, kIndexRoot = 0x1E, kIndexLevels = 0x20, kNumFields = 0x21,
              kKeyFields = 0x23, kEncryption1 = 0x25, kSortOrder = 0x29, kIndexTie = 0x2C,
              kChangeCount1 = 0x2D, kChangeCount2 = 0x2E, kVersion = 0x39, kMaxBlocks = 0x3A,
              kAutoIncrement = 0x49, kFirstFreeBlock = 0x4D, kRealHeaderSize = 0x51, kEncryption2 = 0x5C,
              kUpdateTime = 0x60, kCodePage = 0x6A;
}

enum FileType : std::uint8_t {
  kKeyedTable = 0,
  kPrimaryIndex = 1,
  kUnkeyedTable = 2,
};

struct TableHeader {
  std::vector<std::uint8_t> raw;  // the whole header as stored
  int recordSize = 0;
  int headerSize = 0;
  int fileType = 0;
  int blockSize = 0;  // bytes
  std::uint32_t numRecords = 0;
  int usedBlocks = 0;
  int fileBlocks = 0;
  int firstBlock = 0;
  int lastBlock = 0;
  int indexRoot = 0;
  int indexLevels = 0;
  int keyFields = 0;
  int version = 0;  // byte 0x39
  std::uint8_t sortOrder = 0;
  int codePage = 0;  // 0 when the header has none (level 3)
  std::uint32_t autoIncrement = 0;
  std::uint32_t encryptionKey = 0;
  std::string sortOrderName;
  std::vector<Field> fields;

  // Whether text sorts in plain byte order: Paradox's "ascii" order, and its
  // ANSI counterpart DBWINUS0 for Windows text.
  bool byteOrderSort() const {
    return sortOrderName == "ascii" || (sortOrderName == "DBWINUS0" && codePage == 1252);
  }
  bool hasExtension() const { return version >= 5 && fileType != kPrimaryIndex && fileType != 4 && fileType != 7; }
  int keySize() const;  // bytes of the leading key fields
  std::uint64_t blockOffset(int block) const {
    return static_cast<std::uint64_t>(headerSize) + static_cast<std::uint64_t>(block - 1) * blockSize;
  }
};

// Reads and checks the header; throws TableError (Corruption) naming the file.
// Field names are decoded with `namePage` (the table's code page), found
// from the header through codePageName().
TableHeader readTableHeader(const BinaryFile& file);

// ICU converter name for the header's code page (level 3 files have none and
// are taken as DOS code page 437).
std::string codePageName(const TableHeader& header);

// The dictionary order (an ICU collation locale: "root", "es", "sv") the
// header's sort order names, or "" for byte order of its code page.
std::string dictionaryOrder(const TableHeader& header);

// Sets the record and block counts of a header whose file was just written
// as `blocks` data blocks, numbered 1 to `blocks`, with no free block.
inline void setWrittenCounts(std::uint8_t* header, std::uint32_t records, int blocks) {
  storage::bytes::putLe32(header + hdr::kNumRecords, records);
  for (int field : {hdr::kUsedBlocks, hdr::kFileBlocks, hdr::kLastBlock, hdr::kMaxBlocks})
    storage::bytes::putLe16(header + field, blocks);
  storage::bytes::putLe16(header + hdr::kFirstBlock, blocks ? 1 : 0);
  storage::bytes::putLe16(header + hdr::kFirstFreeBlock, 0);
}

// Describes a new table for buildTableHeader().
struct NewTable {
  std::string tableName;  // stored in the header, e.g. "estudiantes.db"
  std::vector<Field> fields;  // names in UTF-8; sizes as stored
  int keyFields = 0;
  int version = 0x0C;
  int codePage = 1252;
  int blockSize = 2048;
};

// A complete header for an empty table; `page` encodes the names.
std::vector<std::uint8_t> buildTableHeader(const NewTable& table, const codepage::CodePage& page);

// Gives a header from buildTableHeader() the sort order of another table
// (its id byte and name) and, for a named secondary index, the index name
// (already encoded) after it; the header grows when they need the room.
void setSortOrder(std::vector<std::uint8_t>& header, std::uint8_t id, const std::string& name,
                  const std::string& indexName = "");

}  // namespace paradox
