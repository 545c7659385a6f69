#include "formats/paradox/secondary_index.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "codepage/codepage.h"
#include "formats/paradox/primary_index.h"
#include "formats/paradox/sort_order.h"
#include "formats/paradox/table_files.h"
#include "storage/ascii_case.h"
#include "storage/byte_coding.h"
#include "storage/column_names.h"
#include "storage/errors.h"

namespace paradox {

using namespace storage::bytes;
namespace {

[[noreturn]] void refuse(const std::filesystem::path& file, const std::string& why) {
  throw storage::TableError(storage::TableError::Kind::NotSupported,
                            "The secondary index " + file.string() + " cannot be kept up to date: " + why +
                                "; the table was not changed");
}

// `name` as a statement writes it: quoted unless it is a plain word.
std::string statementName(const std::string& name) {
  const bool plain = !name.empty() && !std::isdigit(static_cast<unsigned char>(name[0])) &&
                     std::all_of(name.begin(), name.end(), [](char c) {
                       return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
                     });
  if (plain) return name;
  return storage::quotedIdentifier(name);
}

}  // namespace

SecondaryIndex::SecondaryIndex(const std::filesystem::path& xFile, const std::filesystem::path& yFile,
                               const TableHeader& table)
    : xPath_(xFile), yPath_(yFile) {
  if (yFile.empty()) refuse(xFile, "its .Y file is missing");
  {
    BinaryFile x(xFile, BinaryFile::Mode::Read);
    x_ = readTableHeader(x);
    BinaryFile y(yFile, BinaryFile::Mode::Read);
    y_ = readTableHeader(y);
  }
  init(table);
  stored_ = true;
}

SecondaryIndex::SecondaryIndex(TableHeader x, TableHeader y, const TableHeader& table,
                               const std::filesystem::path& xFile, const std::filesystem::path& yFile)
    : xPath_(xFile), yPath_(yFile), x_(std::move(x)), y_(std::move(y)) {
  init(table);
}

void SecondaryIndex::init(const TableHeader& table) {
  const std::filesystem::path& xFile = xPath_;
  const std::filesystem::path& yFile = yPath_;
  const bool named = x_.fileType == 6 || x_.fileType == 8;
  if (x_.fileType != 3 && x_.fileType != 5 && !named) refuse(xFile, "it is not a secondary index");
  if (y_.fileType != (named ? 7 : 4)) refuse(yFile, "it is not the index of " + xFile.filename().string());
  if (!x_.hasExtension()) refuse(xFile, "indexes of Paradox 3 tables are not supported");

  // Layout: the indexed fields, then the table's key fields and the block
  // hint, or for a table without a key "Tup No", "Blk Num" and "Tup Offset"
  // (header comment); the X key is all but the last field.
  byPlace_ = table.fileType != kKeyedTable;
  recordSize_ = table.recordSize;
  const int n = static_cast<int>(x_.fields.size());
  const int keys = byPlace_ ? 0 : table.keyFields;
  const int indexed = n - (byPlace_ ? 3 : keys + 1);
  if (indexed < 1 || x_.keyFields != n - 1 || (!named && indexed != 1)) refuse(xFile, "unknown layout");
  if (byPlace_ && (x_.fields[indexed].type != kLong || x_.fields[indexed].size != 4 ||
                   x_.fields[indexed + 1].type != kShort || x_.fields[indexed + 1].size != 2))
    refuse(xFile, "unknown layout");
  const std::uint8_t* r = x_.raw.data();
  const int numbersAt = le16(r + 0x66) + 0x58;
  if (numbersAt + 2 * indexed > x_.headerSize) refuse(xFile, "unknown layout");
  std::vector<const Field*> sources;
  for (int i = 0; i < indexed; ++i) {
    const int number = le16(r + numbersAt + 2 * i);
    const int fieldNumber = number & 0x7FFF;
    if (fieldNumber < 1 || fieldNumber > static_cast<int>(table.fields.size())) refuse(xFile, "unknown field");
    sources.push_back(&table.fields[fieldNumber - 1]);
    indexedFields_.push_back(fieldNumber - 1);
    descending_.push_back(number & 0x8000);
  }
  for (int k = 0; k < keys; ++k) {
    sources.push_back(&table.fields[k]);
    descending_.push_back(false);
  }
  // Text sorts as in the primary index: in the table's sort order.
  weights_ = table.byteOrderSort() ? nullptr : sortWeightsFor(table);
  for (int i = 0; i < indexed + keys; ++i) {
    const Field& f = x_.fields[i];
    if (f.type != sources[i]->type || f.size != sources[i]->size) refuse(xFile, "its fields do not match the table");
    if (f.type == kAlpha && !table.byteOrderSort() && !weights_) orderKnown_ = false;
    if (f.type == kAlpha && named && i < indexed) namedText_ = true;
    sourceOffsets_.push_back(sources[i]->offset);
    xKeySize_ += f.size;
  }
  if (byPlace_) xKeySize_ += 4 + 2;  // "Tup No", "Blk Num"
  if (namedText_) codePage_ = codePageName(table);
  if (x_.fields.back().type != kShort || x_.fields.back().size != 2) refuse(xFile, "unknown layout");
  if (y_.fields.size() != static_cast<std::size_t>(x_.keyFields)) refuse(yFile, "unknown layout");
}

bool SecondaryIndex::ascending() const {
  return std::none_of(descending_.begin(), descending_.end(), [](bool d) { return d; });
}

bool SecondaryIndex::entryChanges(const std::uint8_t* oldRecord, const std::uint8_t* newRecord) const {
  for (std::size_t i = 0; i < sourceOffsets_.size(); ++i)
    if (std::memcmp(oldRecord + sourceOffsets_[i], newRecord + sourceOffsets_[i], x_.fields[i].size) != 0) return true;
  return false;
}

void SecondaryIndex::add(const std::uint8_t* record, int block, std::uint32_t number, int slot) {
  std::vector<std::uint8_t> entry(x_.recordSize);
  std::size_t at = 0;
  for (std::size_t i = 0; i < sourceOffsets_.size(); ++i) {
    const int size = x_.fields[i].size;
    std::memcpy(entry.data() + at, record + sourceOffsets_[i], size);
    at += size;
  }
  if (byPlace_) {
    // Big-endian with the sign bit flipped, as every Long and Short:
    // record 1 is 80 00 00 01, offsets 80 00, 80 70 ... for 112-byte
    // records (the .XG0 of an unkeyed table written at Paradox 4 level).
    encodeSignedInt(number, entry.data() + at, 4);
    encodeBlockNumber(block, entry.data() + at + 4);
    encodeSignedInt(static_cast<std::int64_t>(slot) * recordSize_, entry.data() + at + 6, 2);
  } else {
    encodeBlockNumber(block, entry.data() + at);
  }
  entries_.push_back(std::move(entry));
}

namespace {

// Each byte of a single-byte code page in capitals (itself when the letter
// has no capital there, or is no letter).
std::array<std::uint8_t, 256> capitalsOf(const std::string& codePageName) {
  std::array<std::uint8_t, 256> capitals{};
  for (int b = 0; b < 256; ++b) capitals[b] = static_cast<std::uint8_t>(b);
  try {
    const codepage::CodePage page(codePageName);
    for (int b = 0x41; b < 256; ++b) {
      const std::string utf8 = page.decode(std::string(1, static_cast<char>(b)));
      UChar32 c;
      int32_t at = 0;
      U8_NEXT(utf8.data(), at, static_cast<int32_t>(utf8.size()), c);
      if (c < 0 || at != static_cast<int32_t>(utf8.size()) || u_toupper(c) == c) continue;
      char buf[4];
      int32_t n = 0;
      U8_APPEND_UNSAFE(buf, n, u_toupper(c));
      std::string out;
      if (page.encode(std::string_view(buf, static_cast<size_t>(n)), out) && out.size() == 1)
        capitals[b] = static_cast<std::uint8_t>(out[0]);
    }
  } catch (const std::exception&) {
    for (int b = 'a'; b <= 'z'; ++b) capitals[b] = static_cast<std::uint8_t>(b - 'a' + 'A');
  }
  return capitals;
}

}  // namespace

void SecondaryIndex::followStoredCase() {
  if (caseDecided_) return;
  caseDecided_ = true;
  if (!namedText_ || !stored_ || entries_.empty()) return;
  const std::size_t indexed = indexedFields_.size();
  std::size_t prefix = 0;
  for (std::size_t i = 0; i < indexed; ++i) prefix += static_cast<std::size_t>(x_.fields[i].size);
  const auto capitals = capitalsOf(codePage_);
  auto inCapitals = [&](std::vector<std::uint8_t>& entry) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < indexed; ++i) {
      const std::size_t size = static_cast<std::size_t>(x_.fields[i].size);
      if (x_.fields[i].type == kAlpha)
        for (std::size_t k = at; k < at + size; ++k) entry[k] = capitals[entry[k]];
      at += size;
    }
  };
  // The indexed fields of every stored entry.
  std::unordered_set<std::string> stored;
  stored.reserve(static_cast<std::size_t>(x_.numRecords));
  {
    BinaryFile old(xPath_, BinaryFile::Mode::Read);
    BlockReader reader(old, x_);
    ChainWalker walker(reader, x_.firstBlock);
    Block b;
    while (walker.next(b))
      for (int i = 0; i < b.count; ++i)
        stored.emplace(reinterpret_cast<const char*>(b.record(i, x_.recordSize)), prefix);
  }
  bool capitalsOnly = false;
  for (const auto& entry : entries_) {
    std::vector<std::uint8_t> upper(entry.begin(), entry.begin() + static_cast<long>(prefix));
    inCapitals(upper);
    const std::string asIs(reinterpret_cast<const char*>(entry.data()), prefix);
    const std::string asCapitals(reinterpret_cast<const char*>(upper.data()), prefix);
    if (asIs == asCapitals) continue;  // no small letter: no sign either way
    if (stored.count(asIs)) return;    // an entry keeps small letters: the index keeps case
    if (stored.count(asCapitals)) capitalsOnly = true;
  }
  if (capitalsOnly)
    for (auto& entry : entries_) inCapitals(entry);
}

// Entries come in record order: the stable sort leaves equal values of an
// unkeyed table in "Tup No" order, the rest of its X key (the sample .XG0).
const std::vector<std::vector<std::uint8_t>>& SecondaryIndex::sortedEntries() {
  followStoredCase();
  std::stable_sort(entries_.begin(), entries_.end(), [&](const auto& a, const auto& b) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < sourceOffsets_.size(); ++i) {
      const int size = x_.fields[i].size;
      const bool text = weights_ && x_.fields[i].type == kAlpha;
      int c = text ? compareText(*weights_, a.data() + at, size, b.data() + at, size) : 0;
      // Texts the driver weighs alike still need an order, as in KeyOrder.
      if (c == 0) c = std::memcmp(a.data() + at, b.data() + at, size);
      if (c != 0) return descending_[i] ? c > 0 : c < 0;
      at += size;
    }
    return false;
  });
  return entries_;
}

void SecondaryIndex::writeSorted(BlockWriter& writer) {
  for (const auto& e : sortedEntries()) writer.add(e.data());
}

// The entries keep the order of the old index; only their block hints
// change, and those of deleted rows go.
void SecondaryIndex::writeInOldOrder(BlockWriter& writer) {
  followStoredCase();
  const std::size_t entrySize = x_.recordSize - 2;
  std::sort(entries_.begin(), entries_.end(),
            [&](const auto& a, const auto& b) { return std::memcmp(a.data(), b.data(), entrySize) < 0; });
  auto find = [&](const std::uint8_t* entry) -> const std::vector<std::uint8_t>* {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), entry, [&](const auto& e, const std::uint8_t* key) {
      return std::memcmp(e.data(), key, entrySize) < 0;
    });
    return it != entries_.end() && std::memcmp(it->data(), entry, entrySize) == 0 ? &*it : nullptr;
  };
  BinaryFile old(xPath_, BinaryFile::Mode::Read);
  BlockReader reader(old, x_);
  ChainWalker walker(reader, x_.firstBlock);
  Block b;
  std::size_t kept = 0;
  while (walker.next(b)) {
    for (int i = 0; i < b.count; ++i) {
      if (const auto* entry = find(b.record(i, x_.recordSize))) {
        writer.add(entry->data());
        ++kept;
      }
    }
  }
  if (kept != entries_.size())
    refuse(xPath_, "it does not list every row of the table (it is out of date), and its order cannot be rebuilt");
}

void SecondaryIndex::write(const std::filesystem::path& xOut, const std::filesystem::path& yOut,
                           std::uint8_t tableTie, std::uint8_t changeCount2, std::uint32_t autoIncrement) {
  // Rows that move renumber the entries of an unkeyed table's index: the
  // old order of its text cannot be kept by matching them.
  if (byPlace_ && !orderKnown_)
    refuse(xPath_, "it orders text in a way this program does not know, and its entries give the places of rows");
  BinaryFile x(xOut, BinaryFile::Mode::CreateNew);
  BlockWriter writer(x, x_.headerSize, x_.blockSize, x_.recordSize, xKeySize_, x_.encryptionKey);
  if (orderKnown_) writeSorted(writer);
  else writeInOldOrder(writer);
  const auto& blocks = writer.finish();
  const int count = static_cast<int>(blocks.size());
  std::vector<std::uint8_t> raw = x_.raw;
  std::uint8_t* r = raw.data();
  setWrittenCounts(r, writer.records(), count);
  putLe32(r + hdr::kAutoIncrement, autoIncrement);
  // Each file copies its parent's counter as it was when it was built.
  const std::uint8_t oldCount = r[hdr::kChangeCount1];
  r[hdr::kChangeCount1] = static_cast<std::uint8_t>(oldCount + 1);
  r[hdr::kChangeCount2] = changeCount2;
  r[0x2F] = tableTie;
  x.writeAt(0, raw.data(), raw.size());
  x.sync();

  TableHeader xNew = x_;
  xNew.raw = raw;
  xNew.keyFields = x_.keyFields;
  BinaryFile y(yOut, BinaryFile::Mode::CreateNew);
  // In the samples an index in step has Y 0x2C = X 0x2D; an unkeyed
  // table's index, rebuilt, is in step whatever it was before.
  const int offset = byPlace_ ? 0 : y_.raw[hdr::kIndexTie] - oldCount;
  writePrimaryIndex(y, xNew, blocks, &y_, static_cast<std::uint8_t>(r[hdr::kChangeCount1] + offset),
                    xPath_.filename().string());
  entries_.clear();
}

std::string unkeyedIndexRefusal(const std::filesystem::path& xFile, const TableHeader& table) {
  // Every index of the table, so that one round of drops clears the way.
  const std::string tableName = statementName(xFile.stem().string());
  std::string files, drops;
  int count = 0;
  for (const std::filesystem::path& x : findTableFiles(xFile).secondaryIndexes) {
    if (std::toupper(static_cast<unsigned char>(x.extension().string()[1])) != 'X') continue;
    files += (count ? ", " : "") + x.filename().string();
    drops += (count ? ", " : "") + ("DROP INDEX " + tableName + "." + statementName(secondaryIndexName(x, table)));
    ++count;
  }
  const bool one = count == 1;
  return "it has no primary key and carries the secondary index" + std::string(one ? " " : "es ") + files +
         ", which a change of its columns does not rebuild. Drop " + (one ? "it" : "them") + " (" + drops +
         "), alter the table, then re-create " + (one ? "it" : "them") + " in Paradox";
}

std::string secondaryIndexName(const std::filesystem::path& xFile, const TableHeader& table) {
  const std::string ext = storage::asciiUpper(xFile.extension().string());
  if (ext.size() > 2 && ext[2] == 'G') {
    try {
      BinaryFile x(xFile, BinaryFile::Mode::Read);
      return storedIndexName(readTableHeader(x));
    } catch (const storage::TableError&) {
      return xFile.filename().string();
    }
  }
  // .Xnn: nn is the field's number in hexadecimal.
  char* end = nullptr;
  const long number = std::strtol(ext.c_str() + 2, &end, 16);
  return *end == 0 && number >= 1 && number <= static_cast<long>(table.fields.size()) ? table.fields[number - 1].name
                                                                                      : xFile.filename().string();
}

std::string storedIndexName(const TableHeader& x) {
  const std::uint8_t* r = x.raw.data();
  const int end = static_cast<int>(x.raw.size());
  int at = le16(r + 0x6E) + 0x58;
  while (at < end && r[at]) ++at;  // the sort-order name
  const int start = ++at;
  while (at < end && r[at]) ++at;
  return start < end ? std::string(reinterpret_cast<const char*>(r + start), at - start) : std::string();
}

// Layout as in the sample CUSTOMER.X06 and AREACODES.XG0 files: a table
// header over the indexed fields, the key fields and "Blk Num"; the field
// numbers hold the table's numbers of the indexed fields (bit 15:
// descending), then the X file's own positions; the index name follows the
// sort-order name.
std::vector<std::uint8_t> buildSecondaryIndexHeader(const TableHeader& table, const std::vector<int>& fields,
                                                    bool descending, const std::string& name,
                                                    const std::string& fileName) {
  NewTable t;
  t.tableName = fileName;
  t.version = table.version;
  t.codePage = table.codePage;
  for (int f : fields) t.fields.push_back(table.fields[f]);
  for (int k = 0; k < table.keyFields; ++k) t.fields.push_back(table.fields[k]);
  Field hint;
  hint.name = "Blk Num";
  hint.type = kShort;
  hint.size = 2;
  t.fields.push_back(hint);
  t.keyFields = static_cast<int>(t.fields.size()) - 1;
  int recordSize = 0;
  for (const Field& f : t.fields) recordSize += f.size;
  t.blockSize = std::max(table.blockSize, 2048);
  while (t.blockSize - kBlockHeaderSize < recordSize) t.blockSize += 1024;
  if (t.blockSize > 4096) t.blockSize = t.blockSize <= 16384 ? 16384 : 32768;

  const codepage::CodePage page(codePageName(table));
  std::vector<std::uint8_t> h = buildTableHeader(t, page);
  std::string stored;
  if (!page.encode(name, stored))
    throw storage::TableError(storage::TableError::Kind::Value,
                              "Index name " + name + " does not fit the code page of the table");
  setSortOrder(h, table.sortOrder, table.sortOrderName, stored);
  std::uint8_t* r = h.data();
  r[hdr::kFileType] = name.empty() ? 5 : 8;  // maintained .Xnn / .XGn
  r[0x15] = static_cast<std::uint8_t>(fields.front() + 1);
  r[hdr::kIndexTie] = 0xFF;
  r[hdr::kChangeCount1] = 1;
  r[hdr::kChangeCount2] = table.raw[hdr::kChangeCount2];
  r[0x55] = descending ? 0x11 : name.empty() ? 0x00 : 0x01;
  putLe16(r + 0x64, static_cast<int>(table.fields.size()) + 1);
  std::uint8_t* numbers = r + le16(r + 0x66) + 0x58;
  for (std::size_t i = 0; i < t.fields.size(); ++i) {
    const int number = i < fields.size() ? (fields[i] + 1) | (descending ? 0x8000 : 0) : static_cast<int>(i) + 1;
    putLe16(numbers + 2 * i, number);
  }
  return h;
}

}  // namespace paradox
