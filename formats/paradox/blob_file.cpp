#include "formats/paradox/blob_file.h"

#include <algorithm>
#include <cstring>

#include "formats/paradox/encryption.h"
#include "formats/paradox/table_files.h"
#include "formats/paradox/table_header.h"
#include "storage/byte_coding.h"
#include "storage/errors.h"

namespace paradox {

using namespace storage::bytes;
namespace {

constexpr int kSharedLimit = 2048;  // longest value put into a sub-allocated block
constexpr int kFirstChunk = 21;     // chunks 0-20 hold the block header and slot table
constexpr int kLastChunk = 255;

bool hasGraphicPrefix(const Field& field) { return field.type == kGraphic || field.type == kOle; }

}  // namespace

BlobRef blobRefOf(const Field& field, const std::uint8_t* fieldBytes) {
  const std::uint8_t* t = fieldBytes + field.size - kBlobTrailerSize;
  return {le32(t), le32(t + 4), le16(t + 8)};
}

bool blobInFile(const Field& field, const BlobRef& ref) {
  return ref.length > static_cast<std::uint32_t>(field.size - kBlobTrailerSize);
}

BlobReader::BlobReader(const std::filesystem::path& path, std::uint32_t key)
    : file_(path, BinaryFile::Mode::Read), key_(key) {}

void BlobReader::readBlocks(std::uint64_t offset, std::uint8_t* out, std::size_t size) const {
  file_.readAt(offset, out, size);
  if (key_) decryptBlobChunks(out, size, key_);
}

storage::Bytes BlobReader::read(const BlobRef& ref, const std::string& column) const {
  const std::uint64_t offset = ref.address & 0xFFFFFF00u;
  const unsigned slot = ref.address & 0xFF;
  const std::string where = "the value of " + column + " at offset " + std::to_string(offset);
  if (offset == 0 || offset % kMbBlockSize != 0 || offset >= file_.size()) throwCorruption(path(), where + " is outside the file");
  std::vector<std::uint8_t> block(kMbBlockSize);
  readBlocks(offset, block.data(), block.size());
  const int type = block[0];
  if (type == 2) {
    const std::uint32_t length = le32(block.data() + 3);
    const std::uint64_t blocks = le16(block.data() + 1);
    if (slot != 0xFF || length != ref.length || 9 + static_cast<std::uint64_t>(length) > blocks * kMbBlockSize ||
        offset + blocks * kMbBlockSize > file_.size() + kMbBlockSize)
      throwCorruption(path(), where + " does not match its block");
    std::vector<std::uint8_t> all(blocks * kMbBlockSize);
    readBlocks(offset, all.data(), all.size());
    return storage::Bytes(all.begin() + 9, all.begin() + 9 + length);
  }
  if (type == 3) {
    if (slot > 63) throwCorruption(path(), where + " names slot " + std::to_string(slot));
    const std::uint8_t* s = block.data() + 0x0C + 5 * slot;
    const int chunk = s[0], chunks = s[1], last = s[4];
    const std::uint32_t length = chunks > 0 ? (chunks - 1) * 16 + last : 0;
    if (chunk == 0 || length != ref.length || chunk * 16 + length > kMbBlockSize)
      throwCorruption(path(), where + " does not match its slot");
    return storage::Bytes(block.begin() + chunk * 16, block.begin() + chunk * 16 + length);
  }
  throwCorruption(path(), where + " points at a block of type " + std::to_string(type));
}

storage::Bytes readBlobField(const Field& field, const std::uint8_t* fieldBytes, const BlobReader* reader,
                             const std::string& table) {
  const BlobRef ref = blobRefOf(field, fieldBytes);
  if (!blobInFile(field, ref)) return storage::Bytes(fieldBytes, fieldBytes + ref.length);
  if (!reader)
    throw storage::TableError(storage::TableError::Kind::Corruption,
                              "Damaged Paradox table " + table + ": column " + field.name + " refers to blob file " +
                                  TableFiles{table}.sibling(".MB").filename().string() + ", which is missing");
  return reader->read(ref, field.name);
}

storage::Bytes withoutGraphicPrefix(const Field& field, storage::Bytes stored) {
  if (!hasGraphicPrefix(field) || stored.size() < 8) return stored;
  if (stored[0] != 1 || stored[1] != 0 || stored[2] != 0 || le32(stored.data() + 4) != stored.size() - 8)
    return stored;
  stored.erase(stored.begin(), stored.begin() + 8);
  return stored;
}

storage::Bytes withGraphicPrefix(const Field& field, const storage::Bytes& value) {
  if (!hasGraphicPrefix(field) || value.empty()) return value;
  storage::Bytes stored(8, 0);
  stored[0] = 1;
  stored[3] = field.type == kGraphic ? 1 : 2;
  putLe32(stored.data() + 4, static_cast<std::uint32_t>(value.size()));
  stored.insert(stored.end(), value.begin(), value.end());
  return stored;
}

BlobWriter::BlobWriter(const std::filesystem::path& path, std::uint32_t key)
    : file_(path, BinaryFile::Mode::CreateNew), key_(key) {}

void BlobWriter::writeBlock(std::uint64_t offset, std::vector<std::uint8_t>& block) {
  if (key_) encryptBlobChunks(block.data(), block.size(), key_);
  file_.writeAt(offset, block.data(), block.size());
}

void BlobWriter::flushShared() {
  if (shared_.empty()) return;
  writeBlock(sharedOffset_, shared_);
  shared_.clear();
}

void BlobWriter::put(const Field& field, const storage::Bytes& stored, std::uint16_t modNumber, std::uint8_t* out) {
  const int leader = field.size - kBlobTrailerSize;
  std::memset(out, 0, field.size);
  if (stored.empty()) return;
  // The leader copies the value's start (for G/O: past the 8-byte prefix).
  const std::size_t skip = hasGraphicPrefix(field) && stored.size() > 8 ? 8 : 0;
  std::memcpy(out, stored.data() + skip, std::min<std::size_t>(leader, stored.size() - skip));
  std::uint8_t* trailer = out + leader;
  putLe32(trailer + 4, static_cast<std::uint32_t>(stored.size()));
  if (stored.size() <= static_cast<std::size_t>(leader)) {
    std::memcpy(out, stored.data(), stored.size());
    return;
  }
  if (modNumber == 0) modNumber = 1;
  putLe16(trailer + 8, modNumber);
  if (end_ + stored.size() + kMbBlockSize > 0xFFFFFF00u)
    throw storage::TableError(storage::TableError::Kind::NotSupported,
                              "The blob file " + file_.path().string() + " would grow past 4 GiB, the most it can address");
  ++blobs_;
  const auto length = static_cast<std::uint32_t>(stored.size());
  if (length > kSharedLimit) {
    const std::uint64_t blocks = (9 + static_cast<std::uint64_t>(length) + kMbBlockSize - 1) / kMbBlockSize;
    std::vector<std::uint8_t> data(blocks * kMbBlockSize, 0);
    data[0] = 2;
    putLe16(data.data() + 1, static_cast<std::uint32_t>(blocks));
    putLe32(data.data() + 3, length);
    putLe16(data.data() + 7, modNumber);
    std::memcpy(data.data() + 9, stored.data(), length);
    const std::uint64_t offset = end_;
    end_ += data.size();
    writeBlock(offset, data);
    putLe32(trailer, static_cast<std::uint32_t>(offset) | 0xFF);
    return;
  }
  const int chunks = static_cast<int>((length + 15) / 16);
  if (!shared_.empty() && (nextSlot_ < 0 || nextChunk_ + chunks - 1 > kLastChunk)) flushShared();
  if (shared_.empty()) {
    shared_.assign(kMbBlockSize, 0);
    shared_[0] = 3;
    putLe16(shared_.data() + 1, 1);
    sharedOffset_ = end_;
    end_ += kMbBlockSize;
    nextSlot_ = 63;
    nextChunk_ = kFirstChunk;
  }
  std::uint8_t* slot = shared_.data() + 0x0C + 5 * nextSlot_;
  slot[0] = static_cast<std::uint8_t>(nextChunk_);
  slot[1] = static_cast<std::uint8_t>(chunks);
  putLe16(slot + 2, modNumber);
  slot[4] = static_cast<std::uint8_t>(length - (chunks - 1) * 16);
  std::memcpy(shared_.data() + nextChunk_ * 16, stored.data(), length);
  putLe32(trailer, static_cast<std::uint32_t>(sharedOffset_) | static_cast<std::uint32_t>(nextSlot_));
  --nextSlot_;
  nextChunk_ += chunks;
}

void BlobWriter::finish() {
  flushShared();
  std::vector<std::uint8_t> header(kMbBlockSize, 0);
  static const std::uint8_t start[] = {0x00, 0x01, 0x00, 0x01, 0x00, 0x82, 0x73, 0x02, 0x00, 0x29, 0x00,
                                       0x00, 0x10, 0x00, 0x10, 0x00, 0x10, 0x40, 0x00, 0x00, 0x08};
  std::memcpy(header.data(), start, sizeof start);
  putLe16(header.data() + 0x29, 0x02A1);
  writeBlock(0, header);
  file_.sync();
}

}  // namespace paradox
