#include "formats/paradox/table_header.h"

#include <cstring>
#include <ctime>
#include <stdexcept>
#include <utility>

#include "storage/byte_coding.h"
#include "storage/errors.h"

namespace paradox {

using namespace storage::bytes;
namespace {

bool validBlockCode(int code) {
  return code == 1 || code == 2 || code == 3 || code == 4 || code == 8 || code == 16 || code == 32;
}

int tableNameArea(int version) { return version >= 0x0C ? 261 : 79; }

}  // namespace

int TableHeader::keySize() const {
  int size = 0;
  for (int i = 0; i < keyFields && i < static_cast<int>(fields.size()); ++i) size += fields[i].size;
  return size;
}

std::string codePageName(const TableHeader& h) {
  if (h.codePage == 0) return h.sortOrderName == "BLROM800" ? "hp-roman8" : "cp437";
  if (const std::string windows = codepage::windowsVariantOf(h.codePage); !windows.empty()) return windows;
  for (const char* prefix : {"cp", "windows-", "ibm-"}) {
    std::string name = prefix + std::to_string(h.codePage);
    try {
      codepage::CodePage probe(name);
      return name;
    } catch (const std::invalid_argument&) {
    }
  }
  return "cp437";
}

TableHeader readTableHeader(const BinaryFile& file) {
  if (file.size() < 0x58) throwCorruption(file.path(), "the file is too short for a Paradox header");
  std::uint8_t fixed[0x78];
  file.readAt(0, fixed, sizeof fixed);

  TableHeader h;
  h.recordSize = le16(fixed + hdr::kRecordSize);
  h.headerSize = le16(fixed + hdr::kHeaderSize);
  h.fileType = fixed[hdr::kFileType];
  const int blockCode = fixed[hdr::kBlockSizeCode];
  h.version = fixed[hdr::kVersion];
  if (h.version < 3 || h.version > 0x0C) throwCorruption(file.path(), "unknown file version " + std::to_string(h.version));
  if (h.fileType > 8) throwCorruption(file.path(), "unknown file type " + std::to_string(h.fileType));
  if (!validBlockCode(blockCode)) throwCorruption(file.path(), "invalid block size code " + std::to_string(blockCode));
  if (h.headerSize < 0x58 || static_cast<std::uint64_t>(h.headerSize) > file.size()) throwCorruption(file.path(), "invalid header size");
  if (h.recordSize < 1) throwCorruption(file.path(), "invalid record size");
  h.blockSize = blockCode * 1024;
  if (h.recordSize > h.blockSize - 6) throwCorruption(file.path(), "records larger than a block");

  h.raw.resize(h.headerSize);
  file.readAt(0, h.raw.data(), h.raw.size());
  const std::uint8_t* r = h.raw.data();
  h.numRecords = le32(r + hdr::kNumRecords);
  h.usedBlocks = le16(r + hdr::kUsedBlocks);
  h.fileBlocks = le16(r + hdr::kFileBlocks);
  h.firstBlock = le16(r + hdr::kFirstBlock);
  h.lastBlock = le16(r + hdr::kLastBlock);
  h.indexRoot = le16(r + hdr::kIndexRoot);
  h.indexLevels = r[hdr::kIndexLevels];
  const int numFields = le16(r + hdr::kNumFields);
  h.keyFields = le16(r + hdr::kKeyFields);
  h.sortOrder = r[hdr::kSortOrder];

  const bool isIndex = h.fileType == kPrimaryIndex || h.fileType == 4 || h.fileType == 7;
  const bool extension = h.hasExtension();
  if (extension && h.headerSize < 0x78) throwCorruption(file.path(), "invalid header size");
  h.encryptionKey = extension ? le32(r + hdr::kEncryption2) : le32(r + hdr::kEncryption1);
  if (!extension && h.encryptionKey == 0xFF00FF00) h.encryptionKey = 0;
  h.codePage = extension ? le16(r + hdr::kCodePage) : 0;
  h.autoIncrement = h.version >= 0x0A ? le32(r + hdr::kAutoIncrement) : 0;

  if (numFields < 1 || numFields > 1024) throwCorruption(file.path(), "invalid field count " + std::to_string(numFields));
  if (!isIndex && h.keyFields > numFields) throwCorruption(file.path(), "more key fields than fields");
  const int base = extension ? 0x78 : 0x58;
  if (base + 2 * numFields > h.headerSize) throwCorruption(file.path(), "field descriptors run past the header");

  int offset = 0;
  for (int i = 0; i < numFields; ++i) {
    Field f;
    f.type = r[base + 2 * i];
    const int sizeByte = r[base + 2 * i + 1];
    if (!isKnownType(f.type)) throwCorruption(file.path(), "field " + std::to_string(i + 1) + " has unknown type " + std::to_string(f.type));
    if (f.type == kBcd) {
      f.size = kBcdSize;
      f.decimals = sizeByte;
      if (f.decimals > 32) throwCorruption(file.path(), "BCD field with more than 32 decimals");
    } else {
      f.size = sizeByte;
    }
    if (f.size < 1 || (isBlobType(f.type) && f.size < kBlobTrailerSize))
      throwCorruption(file.path(), "field " + std::to_string(i + 1) + " has invalid size " + std::to_string(sizeByte));
    f.offset = offset;
    offset += f.size;
    h.fields.push_back(f);
  }
  // Values of these types are read at their own width: another one would
  // read past the field, or shift a number by more bits than it has.
  const auto refuseWrongWidths = [&] {
    for (std::size_t i = 0; i < h.fields.size(); ++i) {
      const Field& f = h.fields[i];
      const int width = fixedWidth(f.type);
      if (width == 0 || f.size == width) continue;
      const std::string field = f.name.empty() ? std::to_string(i + 1) : "'" + f.name + "'";
      throwCorruption(file.path(), "field " + field + " of type " + typeLetter(f.type) + " is declared " +
                                       std::to_string(f.size) + " bytes wide; that type takes " +
                                       std::to_string(width));
    }
  };
  if (isIndex) {
    refuseWrongWidths();
    if (offset + 6 != h.recordSize) throwCorruption(file.path(), "index record size does not match its key fields");
    return h;
  }
  if (offset != h.recordSize) throwCorruption(file.path(), "record size does not match the field sizes");

  // Field names: after descriptors, name pointers and the table-name area.
  int pos = base + 2 * numFields + 4 + 4 * numFields + tableNameArea(h.version);
  std::vector<std::string> rawNames;
  for (int i = 0; i < numFields; ++i) {
    int end = pos;
    while (end < h.headerSize && r[end]) ++end;
    if (end >= h.headerSize) throwCorruption(file.path(), "field names run past the header");
    rawNames.emplace_back(reinterpret_cast<const char*>(r + pos), end - pos);
    pos = end + 1;
  }
  if (extension) {
    const int sortPos = le16(r + 0x6E) + 0x58;
    if (sortPos < h.headerSize) {
      int end = sortPos;
      while (end < h.headerSize && r[end]) ++end;
      h.sortOrderName.assign(reinterpret_cast<const char*>(r + sortPos), end - sortPos);
    }
  } else if (h.sortOrder == 0) {
    h.sortOrderName = "ascii";
  }
  codepage::CodePage page(codePageName(h));
  for (int i = 0; i < numFields; ++i) h.fields[i].name = page.decode(rawNames[i]);
  refuseWrongWidths();
  return h;
}

// Sort-order names (docs/formats/paradox.md §9). Byte order: "ascii" and
// its ANSI counterpart DBWINUS0. The international orders put accented
// letters after their base letter: ICU's root order; the national ones their
// language's. Names we do not know (BLROM800 among them) keep byte order.
std::string dictionaryOrder(const TableHeader& header) {
  static const std::pair<const char*, const char*> kOrders[] = {
      {"intl", "root"},   {"intl850", "root"},  {"ANSIINTL", "root"}, {"ANSII850", "root"},
      {"DBWINWE0", "root"}, {"nordan", "da"},   {"nordan40", "da"},   {"swedfin", "sv"},
      {"ANSISWFN", "sv"}, {"spanish", "es"},    {"ANSISPAN", "es"},   {"DBWINES0", "es"},
      {"china", "zh"},
  };
  for (const auto& [name, language] : kOrders)
    if (header.sortOrderName == name) return language;
  // Level 3 headers have only the byte, which only DOS orders used then.
  if (header.sortOrderName.empty()) {
    switch (header.sortOrder) {
      case 0xB7: return "root";  // intl
      case 0x82: case 0xE6: return "da";  // nordan, nordan40
      case 0xF0: return "sv";  // swedfin
    }
  }
  return {};
}

std::vector<std::uint8_t> buildTableHeader(const NewTable& t, const codepage::CodePage& page) {
  const int n = static_cast<int>(t.fields.size());
  const bool extension = t.version >= 5;
  const int base = extension ? 0x78 : 0x58;
  std::vector<std::uint8_t> h(base + 2 * n + 4 + 4 * n + tableNameArea(t.version), 0);

  int recordSize = 0;
  for (int i = 0; i < n; ++i) {
    const Field& f = t.fields[i];
    h[base + 2 * i] = f.type;
    h[base + 2 * i + 1] = static_cast<std::uint8_t>(f.type == kBcd ? f.decimals : f.size);
    recordSize += f.size;
  }
  const int nameAt = base + 2 * n + 4 + 4 * n;
  std::memcpy(h.data() + nameAt, t.tableName.data(), std::min<size_t>(t.tableName.size(), tableNameArea(t.version) - 1));
  for (const Field& f : t.fields) {
    std::string name;
    if (!page.encode(f.name, name))
      throw storage::TableError(storage::TableError::Kind::Value,
                                "Field name " + f.name + " of table " + t.tableName + " does not fit code page " + page.name());
    h.insert(h.end(), name.begin(), name.end());
    h.push_back(0);
  }
  // Byte order, which keys can be kept in: "ascii", or its ANSI
  // counterpart for Windows text.
  const bool windows = t.codePage == 1252;
  const std::string sortName = windows ? "DBWINUS0" : "ascii";
  const int fieldNumbersAt = static_cast<int>(h.size());
  if (extension) {
    for (int i = 1; i <= n; ++i) {
      h.push_back(i & 0xFF);
      h.push_back(i >> 8);
    }
  }
  const int sortNameAt = static_cast<int>(h.size());
  if (extension) {
    h.insert(h.end(), sortName.begin(), sortName.end());
    h.push_back(0);
  }
  const int used = static_cast<int>(h.size());
  const int headerSize = (used + 0x7FF) / 0x800 * 0x800;
  h.resize(headerSize, 0);

  std::uint8_t* r = h.data();
  putLe16(r + hdr::kRecordSize, recordSize);
  putLe16(r + hdr::kHeaderSize, headerSize);
  r[hdr::kFileType] = t.keyFields > 0 ? kKeyedTable : kUnkeyedTable;
  r[hdr::kBlockSizeCode] = static_cast<std::uint8_t>(t.blockSize / 1024);
  putLe16(r + 0x12, 12);
  putLe16(r + hdr::kNumFields, n);
  putLe16(r + hdr::kKeyFields, t.keyFields);
  putLe32(r + hdr::kEncryption1, extension ? 0xFF00FF00 : 0);
  r[hdr::kSortOrder] = windows ? 0x4C : 0x00;
  r[hdr::kChangeCount1] = 2;
  r[hdr::kChangeCount2] = 1;
  r[hdr::kVersion] = static_cast<std::uint8_t>(t.version);
  r[0x3E] = 0x1F;
  r[0x3F] = 0x0F;
  putLe16(r + hdr::kRealHeaderSize, used);
  if (extension) {
    r[0x56] = 0x20;
    const int word = t.version >= 0x0C ? 0x010C : t.version >= 0x0A ? 0x010B : 0x0109;
    putLe16(r + 0x58, word);
    putLe16(r + 0x5A, word);
    putLe32(r + hdr::kUpdateTime, static_cast<std::uint32_t>(std::time(nullptr)));
    putLe16(r + 0x64, n + 1);
    putLe16(r + 0x66, fieldNumbersAt - 0x58);
    putLe16(r + hdr::kCodePage, t.codePage);
    r[0x6C] = 1;
    r[0x6D] = 1;
    putLe16(r + 0x6E, sortNameAt - 0x58);
  }
  return h;
}

void setSortOrder(std::vector<std::uint8_t>& h, std::uint8_t id, const std::string& name, const std::string& indexName) {
  h.resize(le16(h.data() + 0x6E) + 0x58);
  h.insert(h.end(), name.begin(), name.end());
  h.push_back(0);
  if (!indexName.empty()) {
    h.insert(h.end(), indexName.begin(), indexName.end());
    h.push_back(0);
  }
  const int used = static_cast<int>(h.size());
  const int headerSize = (used + 0x7FF) / 0x800 * 0x800;
  h.resize(headerSize, 0);
  putLe16(h.data() + hdr::kHeaderSize, headerSize);
  putLe16(h.data() + hdr::kRealHeaderSize, used);
  h[hdr::kSortOrder] = id;
}

}  // namespace paradox
