// Data definition on existing tables: ALTER TABLE, CREATE INDEX, DROP INDEX.
// Every change writes new versions of the files beside the old ones and
// swaps them in one step (replaceFiles), so a failure or a crash leaves the
// table as it was or as it should become.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>

#include "formats/paradox/binary_file.h"
#include "formats/paradox/data_blocks.h"
#include "formats/paradox/paradox_table.h"
#include "formats/paradox/primary_index.h"
#include "formats/paradox/secondary_index.h"
#include "formats/paradox/table_files.h"
#include "formats/paradox/table_header.h"
#include "storage/ascii_case.h"
#include "storage/errors.h"

namespace paradox {
namespace fs = std::filesystem;
using storage::TableError;

namespace {

[[noreturn]] void refuse(const std::string& statement, const fs::path& file, const std::string& why) {
  throw TableError(TableError::Kind::NotSupported,
                   statement + " on " + file.filename().string() + " refused: " + why + "; the table was not changed");
}

[[noreturn]] void notYet(const std::string& what, const fs::path& file) {
  throw TableError(TableError::Kind::NotSupported, what + " is not supported yet on " + file.filename().string());
}

bool sameName(const std::string& a, const std::string& b) { return storage::asciiUpper(a) == storage::asciiUpper(b); }

TableHeader readHeader(const fs::path& file) {
  BinaryFile f(file, BinaryFile::Mode::Read);
  return readTableHeader(f);
}

std::string upperExtension(const fs::path& p) { return storage::asciiUpper(p.extension().string()); }

bool isXFile(const fs::path& p) { return upperExtension(p)[1] == 'X'; }

// The .Y file of an .X file: same suffix, Y for X, in the case it has.
fs::path yFileOf(const TableFiles& files, const fs::path& x) {
  const std::string want = ".Y" + upperExtension(x).substr(2);
  for (const fs::path& p : files.secondaryIndexes)
    if (upperExtension(p) == want) return p;
  return {};
}

struct ExistingIndex {
  std::string name;  // .Xnn: its field's name
  fs::path x, y;
};

// The secondary indexes beside a table, with the names statements give them.
std::vector<ExistingIndex> existingIndexes(const TableFiles& files, const TableHeader& table) {
  std::vector<ExistingIndex> found;
  for (const fs::path& x : files.secondaryIndexes) {
    if (!isXFile(x)) continue;
    ExistingIndex index{{}, x, yFileOf(files, x)};
    const std::string ext = upperExtension(x);
    if (ext[2] == 'G') {
      try {
        index.name = storedIndexName(readHeader(x));
      } catch (const TableError&) {
        index.name = x.filename().string();
      }
    } else {
      const int number = std::stoi(ext.substr(2), nullptr, 16);
      index.name = number >= 1 && number <= static_cast<int>(table.fields.size()) ? table.fields[number - 1].name
                                                                                    : x.filename().string();
    }
    found.push_back(std::move(index));
  }
  return found;
}

// Gives each new version the permissions of the file it replaces (of the
// table for a new file), then swaps them all in; on failure before the swap
// began, the new versions go.
void swapIn(const fs::path& table, const std::vector<std::pair<fs::path, fs::path>>& renames,
            const std::function<void()>& write) {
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

void alterParadoxTable(const fs::path& file, const storage::TableAlteration&, const storage::OpenOptions&) {
  notYet("ALTER TABLE", file);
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
  if (table.fileType != kKeyedTable)
    no("secondary indexes of tables without a primary key are not supported");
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
      no(single ? "its text would sort in the table's sort order '" + table.sortOrderName + "', which is not supported"
                : "named indexes over text may ignore case, and the format does not record whether they do");

    BinaryFile db(file, BinaryFile::Mode::Read);
    BlockReader reader(db, table);
    ChainWalker walker(reader, table.firstBlock);
    Block b;
    std::uint64_t rows = 0;
    while (walker.next(b))
      for (int i = 0; i < b.count; ++i, ++rows) built.add(b.record(i, table.recordSize), b.number);
    if (rows != table.numRecords)
      throw TableError(TableError::Kind::Corruption, "Damaged Paradox file " + file.string() + ": the header counts " +
                                                         std::to_string(table.numRecords) + " rows but the blocks hold " +
                                                         std::to_string(rows) + "; the table was not changed");
    // The X file is tied to the primary index's counter (paradox.md §6.4).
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
    put16(raw.data() + hdr::kKeyFields, 0);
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
