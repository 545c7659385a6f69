// Data definition on existing tables: ALTER TABLE, CREATE INDEX, DROP INDEX.
// Every change writes new versions of the files beside the old ones and
// swaps them in one step (replaceFiles), so a failure or a crash leaves the
// table as it was or as it should become.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>

#include "formats/paradox/binary_file.h"
#include "formats/paradox/data_blocks.h"
#include "formats/paradox/new_table.h"
#include "formats/paradox/paradox_table.h"
#include "formats/paradox/primary_index.h"
#include "formats/paradox/secondary_index.h"
#include "formats/paradox/table_files.h"
#include "formats/paradox/table_header.h"
#include "storage/ascii_case.h"
#include "storage/byte_coding.h"
#include "storage/errors.h"
#include "storage/os_file.h"

namespace paradox {

using namespace storage::bytes;
namespace fs = std::filesystem;
using storage::TableError;

namespace {

[[noreturn]] void refuse(const std::string& statement, const fs::path& file, const std::string& why) {
  throw TableError(TableError::Kind::NotSupported,
                   statement + " on " + file.filename().string() + " refused: " + why + "; the table was not changed");
}

bool sameName(const std::string& a, const std::string& b) { return storage::asciiUpper(a) == storage::asciiUpper(b); }

TableHeader readHeader(const fs::path& file) {
  BinaryFile f(file, BinaryFile::Mode::Read);
  return readTableHeader(f);
}

std::string upperExtension(const fs::path& p) { return storage::asciiUpper(p.extension().string()); }

bool isXFile(const fs::path& p) { return upperExtension(p)[1] == 'X'; }

struct ExistingIndex {
  std::string name;  // .Xnn: its field's name
  fs::path x, y;
};

// The secondary indexes beside a table, with the names statements give them.
std::vector<ExistingIndex> existingIndexes(const TableFiles& files, const TableHeader& table) {
  std::vector<ExistingIndex> found;
  for (const fs::path& x : files.secondaryIndexes)
    if (isXFile(x)) found.push_back({secondaryIndexName(x, table), x, files.pairedIndex(x)});
  return found;
}

// Gives each new version the permissions of the file it replaces (of the
// table for a new file), then swaps them all in; on failure before the swap
// began, the new versions go.
void swapIn(const fs::path& table, const std::vector<std::pair<fs::path, fs::path>>& renames,
            const std::function<void()>& write) {
  // A file marked read-only is one its user means to keep, as for writes;
  // a link or a second name would be replaced by a file of its own.
  for (const auto& [temp, target] : renames)
    if (storage::entryType(target) != storage::EntryType::Absent)
      if (const std::string why = storage::whyNotWritable(target); !why.empty())
        throw TableError(TableError::Kind::Access, "Table file " + target.string() + " " + why);
  std::error_code ec;
  for (const auto& [temp, target] : renames)
    if (!temp.empty()) fs::remove(temp, ec);
  try {
    write();
    for (const auto& [temp, target] : renames) {
      if (temp.empty()) continue;
      const fs::path& model = fs::exists(target, ec) ? target : table;
      fs::permissions(temp, fs::status(model, ec).permissions(), ec);
    }
    replaceFiles(table, renames);
  } catch (...) {
    if (!replaceInProgress(table))
      for (const auto& [temp, target] : renames)
        if (!temp.empty()) fs::remove(temp, ec);
    throw;
  }
}

// The table as the statement sees it: opened (which finishes an interrupted
// write and checks the password), then read at the file level.
TableHeader loadTable(const fs::path& file, const storage::OpenOptions& options,
                      std::vector<storage::Column>* columns = nullptr) {
  {
    auto open = openParadoxTable(file, options);
    if (columns) *columns = open->columns();
  }
  return readHeader(file);
}

int findColumn(const std::vector<storage::Column>& columns, const std::string& name) {
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (sameName(columns[i].name, name)) return static_cast<int>(i);
  return -1;
}

}  // namespace

// ALTER TABLE: a new .DB with the kept fields (their bytes as they were)
// and the added ones (blank: all zeros), records in the same order; a new
// .PX over the new blocks; each secondary index rebuilt in its own order
// with its field numbers moved, and an .Xnn renamed after its field's new
// number. The .MB stays: kept blob fields keep their references, and the
// blobs of a dropped one are only left unreferenced.
void alterParadoxTable(const fs::path& file, const storage::TableAlteration& change,
                       const storage::OpenOptions& options) {
  const std::string statement = "ALTER TABLE";
  std::vector<storage::Column> columns;
  const TableHeader table = loadTable(file, options, &columns);
  const TableFiles files = findTableFiles(file);
  auto no = [&](const std::string& why) { refuse(statement, file, why); };
  if (!table.hasExtension()) no("Paradox 3 tables cannot be changed by this program");
  if (table.encryptionKey != 0) no("password-protected tables cannot be altered");

  const int oldCount = static_cast<int>(table.fields.size());
  std::vector<bool> dropped(oldCount, false);
  for (const std::string& name : change.dropped) {
    const int f = findColumn(columns, name);
    if (f < 0) no("it has no column " + name);
    if (f < table.keyFields && table.fileType == kKeyedTable) no("column " + columns[f].name + " is in the primary key");
    dropped[f] = true;
  }
  for (const storage::Column& c : change.added) {
    const int f = findColumn(columns, c.name);
    if (f >= 0 && !dropped[f]) no("column " + c.name + " exists");
  }
  // newNumber[f]: the 1-based number of old field f in the new table, 0 if dropped.
  std::vector<int> newNumber(oldCount, 0);
  NewTable t;
  t.tableName = file.filename().string();
  t.version = table.version;
  t.codePage = table.codePage;
  t.keyFields = table.fileType == kKeyedTable ? table.keyFields : 0;
  for (int f = 0; f < oldCount; ++f) {
    if (dropped[f]) continue;
    t.fields.push_back(table.fields[f]);
    newNumber[f] = static_cast<int>(t.fields.size());
  }
  const int level = table.version >= 0x0C ? 7 : table.version >= 0x0A ? 5 : 4;
  for (const storage::Column& c : change.added) t.fields.push_back(fieldForColumn(c, level, file));
  if (t.fields.empty()) no("a table keeps at least one column");
  if (t.fields.size() > 255) no("a Paradox table has at most 255 fields");
  int recordSize = 0;
  for (Field& f : t.fields) {
    f.offset = recordSize;
    recordSize += f.size;
  }
  t.blockSize = table.blockSize;
  while (t.blockSize - kBlockHeaderSize < recordSize) t.blockSize += 1024;
  if (t.blockSize > 4096) {
    if (table.version < 0x0C) no("its records would be too large for a level " + std::to_string(level) + " table");
    t.blockSize = t.blockSize <= 16384 ? 16384 : 32768;
    if (t.blockSize - kBlockHeaderSize < recordSize) no("its records would be larger than a block");
  }

  // Each secondary index, with the names its files will have.
  struct Rebuild {
    ExistingIndex index;
    TableHeader x, y;
    fs::path xTarget, yTarget;
  };
  std::vector<Rebuild> rebuilds;
  const std::vector<ExistingIndex> existing = existingIndexes(files, table);
  if (table.fileType != kKeyedTable && !existing.empty()) no(unkeyedIndexRefusal(existing.front().x, table));
  for (const ExistingIndex& e : existing) {
    if (e.y.empty()) no("the secondary index " + e.x.filename().string() + " has no .Y file beside it");
    Rebuild r{e, readHeader(e.x), readHeader(e.y), e.x, e.y};
    std::uint8_t* raw = r.x.raw.data();
    std::uint8_t* numbers = raw + le16(raw + 0x66) + 0x58;
    const int indexed = static_cast<int>(r.x.fields.size()) - t.keyFields - 1;
    if (indexed < 1 || numbers + 2 * indexed > raw + r.x.raw.size())
      no("the secondary index " + e.x.filename().string() + " has a layout this program does not know");
    for (int i = 0; i < indexed; ++i) {
      const int number = le16(numbers + 2 * i);
      const int old = number & 0x7FFF;
      if (old < 1 || old > oldCount) no("the secondary index " + e.x.filename().string() + " names an unknown field");
      if (!newNumber[old - 1]) no("column " + columns[old - 1].name + " is used by the index " + e.name);
      putLe16(numbers + 2 * i, (number & 0x8000) | newNumber[old - 1]);
      if (i == 0) raw[0x15] = static_cast<std::uint8_t>(newNumber[old - 1]);
    }
    putLe16(raw + 0x64, static_cast<int>(t.fields.size()) + 1);
    if (upperExtension(e.x)[2] != 'G') {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%02X", raw[0x15]);
      r.xTarget = files.sibling(std::string(".X") + hex);
      r.yTarget = files.sibling(std::string(".Y") + hex);
    }
    rebuilds.push_back(std::move(r));
  }

  const codepage::CodePage page(codePageName(table));
  std::vector<std::uint8_t> raw = buildTableHeader(t, page);
  setSortOrder(raw, table.sortOrder, table.sortOrderName);
  // Counters and marks of the table carry over (docs/formats/paradox.md §2.2, §6.4).
  const std::uint8_t oldChange = table.raw[hdr::kChangeCount1];
  raw[hdr::kChangeCount1] = static_cast<std::uint8_t>(oldChange == 255 ? 1 : oldChange + 1);
  raw[hdr::kChangeCount2] = table.raw[hdr::kChangeCount2];
  if (table.version >= 0x0A) putLe32(raw.data() + hdr::kAutoIncrement, table.autoIncrement);
  for (int at : {0x12, 0x38, 0x55, 0x6C, 0x6D}) raw[at] = table.raw[at];
  putLe32(raw.data() + hdr::kUpdateTime, le32(table.raw.data() + hdr::kUpdateTime));

  const fs::path dbOut = newVersionPath(file);
  std::vector<std::pair<fs::path, fs::path>> renames{{dbOut, file}};
  const bool keyed = table.fileType == kKeyedTable;
  if (keyed && files.primaryIndex.empty()) no("its primary index (.PX) is missing");
  if (keyed) renames.emplace_back(newVersionPath(files.primaryIndex), files.primaryIndex);
  for (const Rebuild& r : rebuilds) {
    renames.emplace_back(newVersionPath(r.xTarget), r.xTarget);
    renames.emplace_back(newVersionPath(r.yTarget), r.yTarget);
  }
  for (const Rebuild& r : rebuilds)
    for (const fs::path& old : {r.index.x, r.index.y}) {
      bool target = false;
      for (const auto& [temp, to] : renames) target = target || to == old;
      if (!target) renames.emplace_back(fs::path(), old);
    }

  swapIn(file, renames, [&] {
    TableHeader written;
    std::vector<BlockWriter::BlockInfo> blocks;
    std::vector<SecondaryIndex> indexes;
    {
      BinaryFile out(dbOut, BinaryFile::Mode::CreateNew);
      out.writeAt(0, raw.data(), raw.size());
      written = readTableHeader(out);
      for (Rebuild& r : rebuilds) indexes.emplace_back(std::move(r.x), std::move(r.y), written, r.index.x, r.index.y);
      BinaryFile in(file, BinaryFile::Mode::Read);
      BlockReader reader(in, table);
      ChainWalker walker(reader, table.firstBlock);
      BlockWriter writer(out, written.headerSize, written.blockSize, written.recordSize, written.keySize(), 0);
      std::vector<std::uint8_t> record(written.recordSize);
      Block b;
      while (walker.next(b)) {
        for (int i = 0; i < b.count; ++i) {
          const std::uint8_t* old = b.record(i, table.recordSize);
          std::fill(record.begin(), record.end(), 0);
          for (int f = 0; f < oldCount; ++f)
            if (newNumber[f])
              std::memcpy(record.data() + written.fields[newNumber[f] - 1].offset, old + table.fields[f].offset,
                          table.fields[f].size);
          const int block = writer.add(record.data());
          for (auto& index : indexes) index.add(record.data(), block, writer.records(), writer.lastSlot());
        }
      }
      blocks = writer.finish();
      if (writer.records() != table.numRecords)
        throw TableError(TableError::Kind::Corruption,
                         "Damaged Paradox file " + file.string() + ": the header counts " +
                             std::to_string(table.numRecords) + " rows but the blocks hold " +
                             std::to_string(writer.records()) + "; the table was not changed");
      setWrittenCounts(raw.data(), writer.records(), static_cast<int>(blocks.size()));
      out.writeAt(0, raw.data(), raw.size());
      out.sync();
      written.raw = raw;
    }
    // The old distance between the .PX tie and the table's counter stays.
    std::uint8_t tie = raw[hdr::kChangeCount1];
    if (keyed) {
      const TableHeader px = readHeader(files.primaryIndex);
      tie = static_cast<std::uint8_t>(raw[hdr::kChangeCount1] + (px.raw[hdr::kIndexTie] - oldChange));
      BinaryFile pxOut(newVersionPath(files.primaryIndex), BinaryFile::Mode::CreateNew);
      writePrimaryIndex(pxOut, written, blocks, &px, tie, file.filename().string());
    }
    for (std::size_t i = 0; i < indexes.size(); ++i)
      indexes[i].write(newVersionPath(rebuilds[i].xTarget), newVersionPath(rebuilds[i].yTarget), tie,
                       raw[hdr::kChangeCount2], table.autoIncrement);
  });
}

void createParadoxIndex(const fs::path& file, const storage::IndexDefinition& index,
                        const storage::OpenOptions& options) {
  const std::string statement = "CREATE INDEX " + index.name;
  std::vector<storage::Column> columns;
  const TableHeader table = loadTable(file, options, &columns);
  const TableFiles files = findTableFiles(file);
  auto no = [&](const std::string& why) { refuse(statement, file, why); };

  if (sameName(index.name, storage::kPrimaryIndexName)) no("PRIMARY names the primary index");
  if (index.columns.empty()) no("the index names no column");
  if (!table.hasExtension()) no("Paradox 3 tables have no secondary indexes this program can write");
  if (table.fileType != kKeyedTable) no("secondary indexes of tables without a primary key are not made by this program");
  if (table.encryptionKey != 0) no("secondary indexes of password-protected tables are not supported");
  // Paradox's unique secondary indexes record their uniqueness where we do
  // not know it; an index that does not enforce it would mislead.
  if (index.unique) no("UNIQUE secondary indexes are not supported");
  // Descending indexes came with level 7 (version byte 0x0C).
  if (index.descending && table.version < 0x0C)
    no("DESC indexes need a level 7 table, and this one is level " +
       std::string(table.version >= 0x0A ? "5" : "4"));
  std::vector<int> fields;
  for (const std::string& name : index.columns) {
    const int f = findColumn(columns, name);
    if (f < 0) no("it has no column " + name);
    if (isBlobType(table.fields[f].type)) no("column " + columns[f].name + " is a memo or binary field");
    fields.push_back(f);
  }

  for (const ExistingIndex& e : existingIndexes(files, table))
    if (sameName(e.name, index.name))
      no("the index " + index.name + " exists (" + e.x.filename().string() + ")");
  // A single-field index named as its field is .Xnn (nn: the field number in
  // hexadecimal, as the file names of the table family are read); any other
  // takes the first free .XGn.
  const bool single = fields.size() == 1 && sameName(index.name, columns[fields[0]].name);
  std::string suffix;
  if (single) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02X", fields[0] + 1);
    suffix = hex;
  } else {
    for (int n = 0; n <= 9 && suffix.empty(); ++n) {
      const std::string g = "G" + std::to_string(n);
      bool taken = false;
      for (const fs::path& p : files.secondaryIndexes)
        if (upperExtension(p).substr(2) == g) taken = true;
      if (!taken) suffix = g;
    }
    if (suffix.empty()) no("the table has ten named indexes (.XG0 to .XG9), the most the format numbers");
  }
  const fs::path xTarget = files.sibling(".X" + suffix), yTarget = files.sibling(".Y" + suffix);
  std::error_code ec;
  if (fs::exists(xTarget, ec) || fs::exists(yTarget, ec)) no("the file " + xTarget.filename().string() + " exists");

  const fs::path xOut = newVersionPath(xTarget), yOut = newVersionPath(yTarget);
  swapIn(file, {{xOut, xTarget}, {yOut, yTarget}}, [&] {
    // The empty files first, read back as the headers the index starts from.
    TableHeader x, y;
    {
      const auto raw = buildSecondaryIndexHeader(table, fields, index.descending, single ? "" : index.name,
                                                 file.stem().string() + ".X" + suffix);
      BinaryFile out(xOut, BinaryFile::Mode::CreateNew);
      out.writeAt(0, raw.data(), raw.size());
      x = readTableHeader(out);
      BinaryFile yFile(yOut, BinaryFile::Mode::CreateNew);
      writePrimaryIndex(yFile, x, {}, nullptr, x.raw[hdr::kChangeCount1], file.stem().string() + ".Y" + suffix);
      const std::uint8_t type = single ? 4 : 7;
      yFile.writeAt(hdr::kFileType, &type, 1);
      y = readTableHeader(yFile);
    }
    fs::remove(xOut);
    fs::remove(yOut);
    SecondaryIndex built(std::move(x), std::move(y), table, xTarget, yTarget);
    if (!built.orderKnown())
      no("its text would sort in the table's sort order '" + table.sortOrderName + "', which is not supported");

    BinaryFile db(file, BinaryFile::Mode::Read);
    BlockReader reader(db, table);
    ChainWalker walker(reader, table.firstBlock);
    Block b;
    std::uint64_t rows = 0;
    while (walker.next(b))
      for (int i = 0; i < b.count; ++i) built.add(b.record(i, table.recordSize), b.number, ++rows, i);
    if (rows != table.numRecords)
      throw TableError(TableError::Kind::Corruption, "Damaged Paradox file " + file.string() + ": the header counts " +
                                                         std::to_string(table.numRecords) + " rows but the blocks hold " +
                                                         std::to_string(rows) + "; the table was not changed");
    // The X file is tied to the primary index's counter (docs/formats/paradox.md §6.4).
    std::uint8_t tie = table.raw[hdr::kChangeCount1];
    if (!files.primaryIndex.empty()) tie = readHeader(files.primaryIndex).raw[hdr::kIndexTie];
    built.write(xOut, yOut, tie, table.raw[hdr::kChangeCount2], table.autoIncrement);
  });
}

void dropParadoxIndex(const fs::path& file, const std::string& indexName, const storage::OpenOptions& options) {
  const std::string statement = "DROP INDEX " + indexName;
  const TableHeader table = loadTable(file, options);
  const TableFiles files = findTableFiles(file);
  const std::vector<ExistingIndex> indexes = existingIndexes(files, table);
  auto no = [&](const std::string& why) { refuse(statement, file, why); };

  if (!sameName(indexName, storage::kPrimaryIndexName)) {
    for (const ExistingIndex& e : indexes) {
      if (!sameName(e.name, indexName)) continue;
      std::vector<std::pair<fs::path, fs::path>> removals{{fs::path(), e.x}};
      if (!e.y.empty()) removals.emplace_back(fs::path(), e.y);
      swapIn(file, removals, [] {});
      return;
    }
    no("it has no index named " + indexName);
  }

  if (table.fileType != kKeyedTable) no("it has no primary index");
  // Every secondary index of a keyed table holds the key of each row, and
  // those of tables without a key are laid out otherwise: they would all
  // have to be rebuilt, so they are dropped first, by the user.
  if (!indexes.empty()) {
    std::string names;
    for (const ExistingIndex& e : indexes) names += (names.empty() ? "" : ", ") + e.name;
    no("its secondary indexes (" + names + ") depend on the primary key; drop them first");
  }
  // The records stay where they are: only the header says the table has no
  // key (file type 2, no key fields), and the .PX goes.
  const fs::path dbOut = newVersionPath(file);
  std::vector<std::pair<fs::path, fs::path>> renames{{dbOut, file}};
  if (!files.primaryIndex.empty()) renames.emplace_back(fs::path(), files.primaryIndex);
  swapIn(file, renames, [&] {
    std::vector<std::uint8_t> raw = table.raw;
    raw[hdr::kFileType] = kUnkeyedTable;
    putLe16(raw.data() + hdr::kKeyFields, 0);
    const std::uint8_t count = raw[hdr::kChangeCount1];
    raw[hdr::kChangeCount1] = static_cast<std::uint8_t>(count == 255 ? 1 : count + 1);
    BinaryFile in(file, BinaryFile::Mode::Read);
    BinaryFile out(dbOut, BinaryFile::Mode::CreateNew);
    out.writeAt(0, raw.data(), raw.size());
    std::vector<std::uint8_t> chunk(1 << 20);
    for (std::uint64_t at = raw.size(); at < in.size(); at += chunk.size()) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), in.size() - at));
      in.readAt(at, chunk.data(), n);
      out.writeAt(at, chunk.data(), n);
    }
    out.sync();
  });
}

}  // namespace paradox
