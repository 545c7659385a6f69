// New, empty tables.
#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>

#include "formats/paradox/binary_file.h"
#include "formats/paradox/data_blocks.h"
#include "formats/paradox/field_codec.h"
#include "formats/paradox/new_table.h"
#include "formats/paradox/paradox_table.h"
#include "formats/paradox/primary_index.h"
#include "formats/paradox/table_files.h"
#include "formats/paradox/table_header.h"
#include "storage/errors.h"
#include "storage/journal.h"

namespace paradox {
namespace fs = std::filesystem;
using storage::Column;
using storage::ColumnKind;
using storage::TableError;

Field fieldForColumn(const Column& c, int level, const fs::path& file) {
  Field f;
  f.name = c.name;
  std::string letter = c.formatType;
  if (letter.empty()) {
    switch (c.kind) {
      case ColumnKind::Text: letter = "A"; break;
      case ColumnKind::Integer: letter = level >= 5 ? "I" : "S"; break;
      case ColumnKind::Number: letter = "N"; break;
      case ColumnKind::Logical: letter = "L"; break;
      case ColumnKind::Date: letter = "D"; break;
      case ColumnKind::Time: letter = "T"; break;
      case ColumnKind::Timestamp: letter = "@"; break;
      case ColumnKind::Memo: letter = "M"; break;
      case ColumnKind::Binary: letter = "B"; break;
    }
  }
  static const std::map<std::string, std::pair<std::uint8_t, int>> types{
      {"A", {kAlpha, 0}}, {"D", {kDate, 4}}, {"S", {kShort, 2}}, {"I", {kLong, 4}}, {"$", {kMoney, 8}},
      {"N", {kNumber, 8}}, {"L", {kLogical, 1}}, {"M", {kMemo, 0}}, {"B", {kBlob, 0}}, {"F", {kFormattedMemo, 0}},
      {"O", {kOle, 0}}, {"G", {kGraphic, 0}}, {"T", {kTime, 4}}, {"@", {kTimestamp, 8}},
      {"+", {kAutoIncrement, 4}}, {"#", {kBcd, kBcdSize}}, {"Y", {kBytes, 0}}};
  auto it = types.find(letter);
  auto refuse = [&](const std::string& why) {
    throw TableError(TableError::Kind::NotSupported,
                     "Cannot create column " + c.name + " of table " + file.string() + ": " + why);
  };
  if (it == types.end()) refuse("unknown Paradox type '" + letter + "'");
  f.type = it->second.first;
  f.size = it->second.second;
  if (isBlobType(f.type)) {
    // The size of a blob column is what the record keeps of the value.
    const int kept = c.size == 0 ? 10 : c.size;
    if (kept < (f.type == kMemo ? 1 : 0) || kept > 240) refuse("blob fields keep 1 to 240 bytes in the record");
    f.size = kept + kBlobTrailerSize;
  } else if (f.size == 0) {
    f.size = c.size;
    if (f.size < 1 || f.size > 255) refuse("size " + std::to_string(c.size) + " is not 1 to 255");
  }
  if (f.type == kBcd) {
    f.decimals = c.decimals;
    if (f.decimals < 0 || f.decimals > 32) refuse("BCD fields have 0 to 32 decimals");
  }
  const bool level5 = f.type == kLong || f.type == kLogical || f.type == kTime || f.type == kTimestamp ||
                      f.type == kAutoIncrement || f.type == kBcd || f.type == kBytes;
  if (level5 && level < 5) refuse("type " + letter + " needs a level 5 table");
  if (isBlobType(f.type) && level < 4) refuse("blob fields need a level 4 table");
  return f;
}

void createParadoxTable(const fs::path& file, const std::vector<Column>& columns, int keyFieldCount, int level,
                        int codePage, int blockSize) {
  const int version = level >= 7 ? 0x0C : level >= 5 ? 0x0B : 0x09;
  if (level != 4 && level != 5 && level != 7)
    throw TableError(TableError::Kind::NotSupported,
                     "Cannot create table " + file.string() + ": Paradox level " + std::to_string(level) +
                         " is not 4, 5 or 7");
  if (columns.empty() || keyFieldCount < 0 || keyFieldCount > static_cast<int>(columns.size()))
    throw TableError(TableError::Kind::Value, "Cannot create table " + file.string() + ": invalid columns or key");
  // The sizes Paradox's own block size setting offers (its configuration
  // utility), 16 and 32 KiB only at level 7 (sample level 7 tables have 16
  // KiB blocks, pxlib reads them). A file has at most 65,535 blocks, so they
  // cap a table at 64 MB, 128 MB, 256 MB, 1 GB and 2 GB.
  if (blockSize == 0) blockSize = 2048;
  const bool sizeFits = blockSize == 1024 || blockSize == 2048 || blockSize == 4096 ||
                        (level >= 7 && (blockSize == 16384 || blockSize == 32768));
  if (!sizeFits)
    throw TableError(TableError::Kind::NotSupported,
                     "Cannot create table " + file.string() + ": a Paradox block size (ParadoxBlockSize) is 1024, 2048 " +
                         "or 4096 bytes, or 16384 or 32768 at level 7, not " + std::to_string(blockSize));
  NewTable t;
  t.blockSize = blockSize;
  t.tableName = file.filename().string();
  t.version = version;
  t.codePage = codePage;
  t.keyFields = keyFieldCount;
  int recordSize = 0;
  for (const Column& c : columns) {
    t.fields.push_back(fieldForColumn(c, level, file));
    recordSize += t.fields.back().size;
  }
  while (t.blockSize - kBlockHeaderSize < recordSize) t.blockSize += 1024;
  if (t.blockSize > 4096 && version < 0x0C)
    throw TableError(TableError::Kind::NotSupported, "Cannot create table " + file.string() + ": records too large");
  if (t.blockSize > 4096) t.blockSize = t.blockSize <= 16384 ? 16384 : 32768;

  std::error_code ec;
  if (fs::exists(fs::symlink_status(file, ec)))
    throw TableError(TableError::Kind::IO, "Cannot create table " + file.string() + ": the file exists");
  std::optional<codepage::CodePage> page;
  try {
    page.emplace("cp" + std::to_string(codePage));
  } catch (const std::invalid_argument&) {
    throw TableError(TableError::Kind::NotSupported,
                     "Cannot create table " + file.string() + ": unknown code page " + std::to_string(codePage));
  }
  const std::vector<std::uint8_t> header = buildTableHeader(t, *page);
  // All or nothing (storage/journal.h): the files under their new-version
  // names, the table's own first, then put in place with it last.
  storage::clearForNewTable(file);
  try {
    std::vector<fs::path> others;
    {  // closed before they are renamed
      BinaryFile out(newVersionPath(file), BinaryFile::Mode::CreateNew);
      out.writeAt(0, header.data(), header.size());
      out.sync();
      if (keyFieldCount > 0) {
        const TableHeader h = readTableHeader(out);
        others.push_back(findTableFiles(file).sibling(".PX"));
        BinaryFile px(newVersionPath(others.back()), BinaryFile::Mode::CreateNew);
        writePrimaryIndex(px, h, {}, nullptr, h.raw[hdr::kChangeCount1], t.tableName);
        px.sync();
      }
    }
    storage::putNewTableInPlace(file, others);
  } catch (...) {
    storage::abandonNewTable(file);
    throw;
  }
}

}  // namespace paradox
