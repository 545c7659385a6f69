// Data definition: CREATE TABLE, and on existing tables ALTER TABLE, CREATE
// INDEX, DROP INDEX.

#include <cctype>
#include <algorithm>
#include <functional>
#include <optional>
#include <stdexcept>

#include "codepage/codepage.h"
#include "formats/dbase/compound_index.h"
#include "formats/dbase/database_container.h"
#include "formats/dbase/dbase_table.h"
#include "formats/dbase/dbf_header.h"
#include "formats/dbase/field_codec.h"
#include "formats/dbase/language_driver.h"
#include "formats/dbase/memo_file.h"
#include "formats/dbase/idx_file.h"
#include "formats/dbase/mdx_file.h"
#include "formats/dbase/ntx_file.h"
#include "storage/folder_listing.h"
#include "storage/ascii_case.h"
#include "storage/byte_coding.h"
#include "storage/errors.h"
#include "storage/journal.h"
#include "storage/os_file.h"

namespace dbase {

using namespace storage::bytes;

namespace {

using storage::TableError;

constexpr int kProductionIndexOffset = 28;  // header byte 28: a production .MDX belongs to the table
constexpr int kFieldTaggedOffset = 31;      // descriptor byte 31: the field has a tag (dBASE IV/5)
constexpr int kLevel7FieldTaggedOffset = 37;  // its byte 37 in level 7 (docs/formats/dbase.md §2.2)

// A rename or a new file is durable once its folder is synced.
void syncFolderOf(const std::filesystem::path& file) {
  storage::syncFolder(file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path());
}

// The family a table we do not change belongs to, for messages.
std::string familyOf(const Header& header) {
  if (header.dialect == Dialect::DBase7) return "dBASE level 7";
  return "dBASE version " + hexByte(header.version);
}

bool isFoxPro(const Header& header) {
  return header.dialect == Dialect::FoxPro || header.dialect == Dialect::VisualFoxPro;
}

// The file named like `file` with `extension` (".cdx"), whatever the case of its name.
std::optional<std::filesystem::path> fileBeside(const std::filesystem::path& file, const std::string& extension) {
  const std::string wanted = storage::asciiLower(file.stem().string() + extension);
  const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
  for (const std::string& name : *storage::folderNames(folder))
    if (storage::asciiLower(name) == wanted) return folder / name;
  return std::nullopt;
}

// The name of a new family file: its extension in the case of the table's.
std::filesystem::path besideWithCase(const std::filesystem::path& file, const std::string& extension) {
  const std::string ext = file.extension().string();
  const bool upper = !ext.empty() && std::isupper(static_cast<unsigned char>(ext.back()));
  return std::filesystem::path(file).replace_extension(upper ? storage::asciiUpper(extension) : extension);
}

// A new version's file, in place of a leftover one.
storage::OsFile createOrRefuse(const std::filesystem::path& temporary) {
  try {
    return storage::OsFile::createReplacing(temporary);
  } catch (const storage::OsError& e) {
    throw TableError(TableError::Kind::IO, "cannot create " + temporary.string() + ": " + e.reason());
  }
}

// Writes `bytes` as `<target>.new~`, synced, and returns its path; nothing
// is left behind when it fails.
std::filesystem::path writeBeside(const std::filesystem::path& target, const std::vector<std::uint8_t>& bytes) {
  std::filesystem::path temporary = target;
  temporary += ".new~";
  storage::OsFile out = createOrRefuse(temporary);
  try {
    out.writeAt(0, bytes.data(), bytes.size());
    out.sync();
  } catch (const storage::OsError& e) {
    out.close();
    std::filesystem::remove(temporary);
    throw TableError(TableError::Kind::IO, "cannot write " + target.string() + ": " + e.reason());
  }
  return temporary;
}

// Writes `bytes` as the file `target`, durably, or not at all. A new file
// (`replace` false) never replaces one that appeared meanwhile.
void writeFileDurably(const std::filesystem::path& target, const std::vector<std::uint8_t>& bytes, bool replace) {
  const std::filesystem::path temporary = writeBeside(target, bytes);
  try {
    if (replace) storage::replaceFile(temporary, target);
    else storage::renameNoReplace(temporary, target);
  } catch (const storage::OsError& e) {
    std::filesystem::remove(temporary);
    throw TableError(TableError::Kind::IO, "cannot write " + target.string() + ": " + e.reason());
  }
  syncFolderOf(target);
}

// While the header comes to claim a new index file, or stops claiming one
// that goes, the file also has the name `<index>.new~`: a crash in between
// leaves one file under both names, which the next open recognises as this
// program's unfinished step and settles by what the header says
// (recoverInterruptedWrite), so no index file is ever left unclaimed.

// Writes `bytes` as the new index file `target`, under both names; never
// over a file that appeared meanwhile.
std::filesystem::path writeUnclaimedIndex(const std::filesystem::path& target, const std::vector<std::uint8_t>& bytes) {
  const std::filesystem::path second = writeBeside(target, bytes);
  try {
    storage::hardLink(second, target);
  } catch (const storage::OsError& e) {
    std::filesystem::remove(second);
    throw TableError(TableError::Kind::IO, "cannot write " + target.string() + ": " + e.reason());
  }
  syncFolderOf(target);
  return second;
}

// Gives the index file `index` its second name, before the header lets it go.
std::filesystem::path nameIndexTwice(const std::filesystem::path& index) {
  std::filesystem::path second = index;
  second += ".new~";
  try {
    storage::hardLink(index, second);
  } catch (const storage::OsError& e) {
    throw TableError(TableError::Kind::IO, "cannot remove " + index.string() + ": " + e.reason());
  }
  syncFolderOf(index);
  return second;
}

// The header's change is durable: the second name goes.
void dropSecondName(const std::filesystem::path& second) {
  try {
    storage::removeFile(second);
  } catch (const storage::OsError&) {
    // A leftover new version: the next open removes it.
  }
  syncFolderOf(second);
}

std::unique_ptr<codepage::CodePage> codePageOf(const std::filesystem::path& file, const Header& header,
                                               const storage::OpenOptions& options) {
  const std::string name = tableCodePage(fileBeside(file, ".cpg"), header.driverName, header.driverId,
                                         options.defaultCodePage.empty() ? kDefaultCodePage : options.defaultCodePage);
  try {
    return std::make_unique<codepage::CodePage>(name);
  } catch (const std::invalid_argument&) {
    throw TableError(TableError::Kind::NotSupported, "code page " + storage::printable(name) + " of table " +
                                                         file.string() + " is not supported");
  }
}

// The field a new column takes in a FoxPro table: the dBASE III types, and
// in Visual FoxPro the binary integer (I), currency (Y) and datetime (T)
// for the columns marked so. Visual FoxPro memo numbers are 4 binary bytes.
std::optional<Field> foxProFieldFor(const storage::Column& c, Dialect dialect, std::string* why) {
  const char type = c.formatType.size() == 1 ? c.formatType[0] : ' ';
  const bool own = dialect == Dialect::VisualFoxPro && (type == 'I' || type == 'Y' || type == 'T');
  storage::Column probe = c;
  if (own) probe.kind = storage::ColumnKind::Logical;  // its name checked as any other's
  std::optional<Field> f = dbase3FieldFor(probe, why);
  if (!f && c.kind == storage::ColumnKind::Timestamp && why)
    *why = "column " + c.name + " is a timestamp, which " +
           (dialect == Dialect::FoxPro ? "FoxPro 2 tables have no field for" : "this table cannot store");
  if (f && own) {
    f->type = type;
    f->length = type == 'I' ? 4 : 8;
    f->decimals = type == 'Y' ? 4 : 0;
  }
  if (f && f->type == 'M' && dialect == Dialect::VisualFoxPro) f->length = 4;
  return f;
}

// Replaces the tags of `file`'s production index by what `change` makes of
// them: the .MDX rebuilt from the records (created when missing), header
// byte 28 and the descriptors' tag bytes set to match, all through the
// table's journal. With no tag left the flag is cleared and the file removed.
void changeTags(const std::filesystem::path& file, const std::function<void(std::vector<MdxTag>&, const Header&)>& change) {
  const std::string table = file.string();
  recoverInterruptedWrite(file);
  storage::JournaledFile dbf(file, true);
  const Header header = readHeader(dbf);
  const bool level7 = header.dialect == Dialect::DBase7;
  if (header.version != 0x03 && header.version != 0x83 && header.version != 0x8B && !level7) {
    const std::string family = familyOf(header);
    throw TableError(TableError::Kind::NotSupported, "index tags on " + family + " tables are not supported yet: " + table);
  }
  if (header.transactionFlag || header.encryptedFlag)
    throw TableError(TableError::Kind::NotSupported, "table " + table + " is inside an unfinished dBASE transaction or encrypted");
  if (!dbf.writable()) throw TableError(TableError::Kind::Access, "table file " + table + " " + dbf.readOnlyReason());
  const std::uint64_t recordCount = std::min<std::uint64_t>(header.storedRecordCount, header.recordsIn(dbf.size()));

  std::optional<std::filesystem::path> mdxPath = mdxBeside(file);
  const bool flagged = header.tableFlags == 1;
  if (flagged && !mdxPath)
    throw TableError(TableError::Kind::NotSupported, "indexes of table " + table + " are not changed: " + missingMdxReason(file, header));
  if (!flagged && mdxPath)
    throw TableError(TableError::Kind::NotSupported, "table " + table + " has index file " + mdxPath->filename().string() +
                                                         " that its header does not claim; its indexes are not changed");
  std::unique_ptr<storage::JournaledFile> mdx;
  std::vector<MdxTag> tags;
  if (mdxPath) {
    mdx = std::make_unique<storage::JournaledFile>(*mdxPath, true);
    if (!mdx->writable())
      throw TableError(TableError::Kind::Access, "index file " + mdxPath->string() + " " + mdx->readOnlyReason());
    const MdxFile read(*mdx);
    if (const std::string why = level7 ? unverifiedLevel7Layout(read) : ""; !why.empty())
      throw TableError(TableError::Kind::NotSupported, "indexes of table " + table + " are not changed: " + why);
    tags = read.tags();
  }
  change(tags, header);
  const auto readRecords = [&](std::uint64_t first, std::uint64_t count, std::uint8_t* out) {
    return dbf.read(header.headerLength + first * header.recordLength, out, count * header.recordLength) /
           header.recordLength;
  };
  std::vector<std::uint8_t> bytes;
  if (!tags.empty()) bytes = buildMdx(storage::asciiUpper(file.stem().string()), header, tags, recordCount, readRecords, table);

  std::filesystem::path second;
  if (!mdx && !tags.empty()) {  // a new file first, under both names until the flag claims it
    const std::string ext = file.extension().string();
    const bool upper = !ext.empty() && std::isupper(static_cast<unsigned char>(ext.back()));
    mdxPath = std::filesystem::path(file).replace_extension(upper ? ".MDX" : ".mdx");
    second = writeUnclaimedIndex(*mdxPath, bytes);
  } else if (mdx && tags.empty()) {
    second = nameIndexTwice(*mdxPath);
  }
  storage::Journal journal(journalPathFor(file));
  std::vector<storage::JournaledFile*> files{&dbf};
  if (mdx) files.push_back(mdx.get());
  try {
    journal.begin(files);
    if (mdx && !tags.empty()) mdx->write(0, bytes.data(), bytes.size());
    const std::uint8_t flag = tags.empty() ? 0 : 1;
    dbf.write(kProductionIndexOffset, &flag, 1);
    for (std::size_t i = 0; i < header.fields.size(); ++i) {
      std::uint8_t tagged = 0;
      for (const MdxTag& t : tags)
        if (storage::asciiUpper(t.expression) == storage::asciiUpper(header.fields[i].name)) tagged = 1;
      dbf.write(level7 ? 68 + 48 * i + kLevel7FieldTaggedOffset : 32 + 32 * i + kFieldTaggedOffset, &tagged, 1);
    }
    journal.commit();
  } catch (...) {
    journal.rollback();
    if (!mdx && mdxPath) std::filesystem::remove(*mdxPath);
    if (!second.empty()) dropSecondName(second);
    throw;
  }
  if (mdx && tags.empty()) {  // the flag is cleared: the file is no one's now
    mdx.reset();
    std::filesystem::remove(*mdxPath);
  }
  if (!second.empty()) dropSecondName(second);
}

// Columns' names as the descriptors hold them: names beyond ASCII are read
// in the table's code page (dbase_table.cpp), so they are matched in it.
std::vector<std::string> storedNames(const std::filesystem::path& file, const Header& header,
                                     const std::vector<std::string>& columns, const storage::OpenOptions& options) {
  std::optional<codepage::CodePage> page;
  std::vector<std::string> out;
  for (const std::string& column : columns) {
    std::string bytes;
    if (std::all_of(column.begin(), column.end(), [](unsigned char c) { return c < 0x80; })) {
      out.push_back(column);
      continue;
    }
    try {
      if (!page) page.emplace(tableCodePage(file, header, options.defaultCodePage.empty() ? kDefaultCodePage : options.defaultCodePage));
    } catch (const std::invalid_argument&) {
      return columns;  // a table whose code page is not known does not open either
    }
    out.push_back(page->encode(column, bytes) ? bytes : column);
  }
  return out;
}

// The key dBASE builds for `columns`: one field as it is (N and D keys for
// numbers and dates); several as one text, numbers through STR(), dates
// through DTOS().
std::string keyExpressionFor(const std::filesystem::path& file, const Header& header, const std::vector<std::string>& columns) {
  std::string expression;
  for (const std::string& column : columns) {
    const Field* field = nullptr;
    for (const Field& f : header.fields)
      if (storage::asciiUpper(f.name) == storage::asciiUpper(column)) field = &f;
    if (!field) throw TableError(TableError::Kind::Value, "table " + file.string() + " has no column " + column);
    std::string part = field->name;
    if (columns.size() > 1) {
      if (field->type == 'N' || field->type == 'F')
        part = "STR(" + field->name + "," + std::to_string(field->length) + "," + std::to_string(field->decimals) + ")";
      else if (field->type == 'D')
        part = "DTOS(" + field->name + ")";
      else if (field->type == 'I')  // Visual FoxPro's integer: STR()'s width of 11 holds any
        part = "STR(" + field->name + ",11)";
    }
    expression += (expression.empty() ? "" : "+") + part;
  }
  return expression;
}

// Writes header byte 28 of a FoxPro table through its journal.
void setTableFlags(storage::JournaledFile& dbf, std::uint8_t flags) {
  storage::Journal journal(journalPathFor(dbf.path()));
  std::vector<storage::JournaledFile*> files{&dbf};
  journal.begin(files);
  try {
    dbf.write(kProductionIndexOffset, &flags, 1);
    journal.commit();
  } catch (...) {
    journal.rollback();
    throw;
  }
}

// Replaces the tags of a FoxPro table's structural index (`<table>.cdx`) by
// what `change` makes of them, the file rebuilt from the records. So that
// the header never claims a file that is not there, a new or changed file
// is put in place before header byte 28 (bit 0x01: a structural .cdx,
// docs/formats/dbase.md §1.2) is set, and with no tag left the bit is
// cleared before the file goes.
void changeFoxProTags(const std::filesystem::path& file, const storage::OpenOptions& options,
                      const std::function<void(CompoundIndex&, const Header&)>& change) {
  const std::string table = file.string();
  recoverInterruptedWrite(file);
  storage::JournaledFile dbf(file, true);
  const Header header = readHeader(dbf);
  if (!dbf.writable()) throw TableError(TableError::Kind::Access, "table file " + table + " " + dbf.readOnlyReason());
  const std::uint64_t count = std::min<std::uint64_t>(header.storedRecordCount, header.recordsIn(dbf.size()));
  const auto page = codePageOf(file, header, options);
  // A .cdx the header does not claim (left by an interrupted change) is
  // taken as the index all the same: its tags are this table's.
  const std::optional<std::filesystem::path> found = fileBeside(file, ".cdx");
  const std::filesystem::path path = found ? *found : besideWithCase(file, ".cdx");
  std::unique_ptr<storage::JournaledFile> store;
  std::unique_ptr<CompoundIndex> index;
  if (found) {
    store = std::make_unique<storage::JournaledFile>(*found, false);
    index = std::make_unique<CompoundIndex>(*store, header, *page);
  } else {
    index = std::make_unique<CompoundIndex>(path, header, *page);
  }
  change(*index, header);
  if (!index->tags().empty()) {
    const std::vector<std::uint8_t> bytes = index->build(count, [&](std::uint64_t first, std::size_t n, std::uint8_t* out) {
      if (dbf.read(header.headerLength + first * header.recordLength, out, n * header.recordLength) != n * header.recordLength)
        throw TableError(TableError::Kind::Corruption, "the records of table " + table + " are cut short");
    });
    store.reset();
    if (!found) {
      const std::filesystem::path second = writeUnclaimedIndex(path, bytes);
      try {
        setTableFlags(dbf, static_cast<std::uint8_t>(header.tableFlags | 0x01));
      } catch (...) {
        std::filesystem::remove(path);
        dropSecondName(second);
        throw;
      }
      dropSecondName(second);
      return;
    }
    writeFileDurably(path, bytes, true);
    if (!(header.tableFlags & 0x01)) setTableFlags(dbf, static_cast<std::uint8_t>(header.tableFlags | 0x01));
  } else {
    store.reset();
    std::filesystem::path second;
    if (header.tableFlags & 0x01) {
      second = nameIndexTwice(path);
      try {
        setTableFlags(dbf, static_cast<std::uint8_t>(header.tableFlags & ~0x01));
      } catch (...) {
        dropSecondName(second);
        throw;
      }
    }
    std::filesystem::remove(path);
    syncFolderOf(path);
    if (!second.empty()) dropSecondName(second);
  }
}

// The key of a new FoxPro tag over `columns`, refused with a clear reason
// for fields whose keys we do not compute.
std::string foxProKeyFor(const std::filesystem::path& file, const Header& header, const std::vector<std::string>& columns) {
  const std::string types = columns.size() > 1 ? "CNFDI" : "CNFDIL";
  for (const std::string& column : columns)
    for (const Field& f : header.fields) {
      if (f.hidden() || storage::asciiUpper(f.name) != storage::asciiUpper(column)) continue;
      if (types.find(f.type) == std::string::npos)
        throw TableError(TableError::Kind::NotSupported, "cannot index " + file.string() + " on field " + f.name +
                                                             ": keys of its type " + describeType(f) + " are not written" +
                                                             (columns.size() > 1 ? " in a key of several fields" : ""));
    }
  return keyExpressionFor(file, header, columns);
}

void createFoxProIndex(const std::filesystem::path& file, const storage::IndexDefinition& index,
                       const storage::OpenOptions& options, const std::string& name) {
  if (index.descending)
    throw TableError(TableError::Kind::NotSupported, "descending index tags on FoxPro tables are not written: " + file.string());
  changeFoxProTags(file, options, [&](CompoundIndex& cdx, const Header& header) {
    for (const CompoundIndex::TagSummary& t : cdx.tags())
      if (storage::asciiUpper(t.name) == name)
        throw TableError(TableError::Kind::Value, "table " + file.string() + " already has an index " + name);
    cdx.addTag(name, foxProKeyFor(file, header, index.columns), index.unique);
  });
}

void dropFoxProIndex(const std::filesystem::path& file, const std::string& indexName, const storage::OpenOptions& options) {
  changeFoxProTags(file, options, [&](CompoundIndex& cdx, const Header&) {
    if (cdx.dropTag(indexName)) return;
    if (storage::asciiUpper(indexName) == storage::kPrimaryIndexName)
      throw TableError(TableError::Kind::NotSupported, "table " + file.string() + " is a FoxPro table: it has no primary "
                                                       "index (a key kept apart from the records, as Paradox keeps one), "
                                                       "only the tags of its .cdx");
    throw TableError(TableError::Kind::Value, "table " + file.string() + " has no index " + indexName);
  });
}

// The table's header, read without writing.
Header peekHeader(const std::filesystem::path& file) {
  storage::JournaledFile dbf(file, false);
  return readHeader(dbf);
}

}  // namespace

// The whole .dbf is written anew beside the table (new header, every record
// with its kept fields' exact bytes and blank new fields) and renamed over
// it: one step a crash cannot leave half done. Record numbers and the
// values of the fields indexes use do not change, so the .MDX stays valid
// as it is, and so do the memo file and the block numbers in the records.
// A FoxPro table's .cdx is rebuilt from the same keys and put in place
// after the .dbf: the old one is as valid for the new table until then.
void alterDbaseTable(const std::filesystem::path& file, const storage::TableAlteration& change,
                     const storage::OpenOptions& options) {
  const std::string table = file.string();
  auto refuse = [&](TableError::Kind kind, const std::string& why) {
    throw TableError(kind, "cannot alter table " + table + ": " + why);
  };
  recoverInterruptedWrite(file);
  storage::JournaledFile dbf(file, true);
  const Header header = readHeader(dbf);
  const bool level7 = header.dialect == Dialect::DBase7;
  const bool foxPro = isFoxPro(header), visualFoxPro = header.dialect == Dialect::VisualFoxPro;
  if (header.version != 0x03 && header.version != 0x83 && header.version != 0x8B && !level7 && !foxPro)
    refuse(TableError::Kind::NotSupported, familyOf(header) + " tables are not altered yet");
  // Level 7: a 68-byte header, 48-byte descriptors, and after the 0x0D an
  // optional field-properties block that numbers the fields
  // (docs/formats/dbase.md §1.3, §2.3); Visual FoxPro: the 263-byte
  // back-link, kept as it is (docs/formats/dbase.md §1.2).
  const std::size_t prefixLength = level7 ? 68 : 32, descriptorLength = level7 ? 48 : 32;
  const std::size_t propertiesAt = prefixLength + descriptorLength * header.fields.size() + 1;
  const std::size_t propertiesLength = header.headerLength > propertiesAt ? header.headerLength - propertiesAt : 0;
  if (level7 && propertiesLength > 0 && !change.dropped.empty())
    refuse(TableError::Kind::NotSupported, "its field properties (dBASE level 7) number the fields, so no column is dropped");
  if (header.transactionFlag) refuse(TableError::Kind::NotSupported, "it is inside an unfinished dBASE transaction");
  if (!dbf.writable()) refuse(TableError::Kind::Access, "the file " + dbf.readOnlyReason());
  // A table of a database container has its fields listed there too, in
  // order (database_container.h). The container is not rewritten here, and
  // would no longer match its table. (A back-link to a container that is not
  // there leaves nothing to keep in step.)
  if (const auto dbc = existingContainer(file, header))
    refuse(TableError::Kind::NotSupported, "it belongs to the database container " + dbc->string() +
                                               ", which lists its fields and is not changed here");

  // Kept: the fields not dropped, without Visual FoxPro's _NullFlags, which
  // is made anew for the new fields.
  const auto named = [](const Field& f, const std::string& name) { return storage::asciiUpper(f.name) == storage::asciiUpper(name); };
  const std::vector<std::string> dropped = storedNames(file, header, change.dropped, options);
  std::vector<const Field*> kept;
  for (const Field& f : header.fields) {
    bool drop = static_cast<int>(&f - header.fields.data()) == header.nullFlagsField;
    for (const std::string& d : dropped) drop = drop || (named(f, d) && !f.hidden());
    if (!drop) kept.push_back(&f);
  }
  for (std::size_t i = 0; i < dropped.size(); ++i)
    if (std::none_of(header.fields.begin(), header.fields.end(), [&](const Field& f) { return named(f, dropped[i]) && !f.hidden(); }))
      refuse(TableError::Kind::Value, "it has no column " + change.dropped[i]);
  std::vector<Field> added;
  for (const storage::Column& c : change.added) {
    std::string why;
    const std::optional<Field> f = foxPro ? foxProFieldFor(c, header.dialect, &why) : dbase3FieldFor(c, &why);
    if (!f) refuse(TableError::Kind::Value, why);
    if (level7 && f->type == 'M' && header.memoStyle == MemoStyle::None)
      refuse(TableError::Kind::NotSupported, "a memo column needs a dBASE level 7 memo file, which it does not have");
    bool clash = false;
    for (const Field* k : kept) clash = clash || named(*k, c.name);
    for (const Field& a : added) clash = clash || named(a, c.name);
    if (clash) refuse(TableError::Kind::Value, "it already has a column " + c.name);
    added.push_back(*f);
  }
  if (kept.empty() && added.empty()) refuse(TableError::Kind::Value, "no column would be left");

  // Indexes on a dropped column would lose their key: refused, naming them.
  const Header droppedOnly = [&] {
    Header h;
    for (const Field& f : header.fields)
      if (std::find(kept.begin(), kept.end(), &f) == kept.end()) h.fields.push_back(f);
    return h;
  }();
  const std::optional<std::filesystem::path> mdxPath = foxPro ? std::nullopt : mdxBeside(file);
  if (header.tableFlags == 1 && !mdxPath && !foxPro)
    refuse(TableError::Kind::NotSupported, missingMdxReason(file, header));
  if (mdxPath && header.tableFlags == 1) {
    storage::JournaledFile store(*mdxPath, false);
    const MdxFile mdx(store);
    if (const std::string why = level7 ? unverifiedLevel7Layout(mdx) : ""; !why.empty())
      refuse(TableError::Kind::NotSupported, why);
    for (const MdxTag& tag : mdx.tags())
      if (expressionNamesAField(tag.expression, droppedOnly) || expressionNamesAField(tag.forExpression, droppedOnly))
        refuse(TableError::Kind::NotSupported, "index tag " + tag.name + " (" + tag.expression + ") in " +
                                                   mdxPath->filename().string() + " uses a column it drops");
  }
  for (const NdxFile& ndx : ndxFilesBeside(file))
    if (expressionNamesAField(ndx.key, droppedOnly))
      refuse(TableError::Kind::NotSupported, "index " + ndx.path.filename().string() + " (" + ndx.key + ") uses a column it drops");
  // The table's index files of other names (index_ownership.h): record
  // numbers and keys stay, so they stay valid unless a column they key goes.
  for (const auto& [files, expressions] :
       {std::pair{&ntxFilesOf, +[](const std::filesystem::path& p) {
                    const storage::JournaledFile f(p, false);
                    return std::vector<std::string>{NtxFile(f).expression()};
                  }},
        std::pair{&idxFilesOf, +[](const std::filesystem::path& p) { return idxExpressions(p); }},
        std::pair{&cdxFilesOf, +[](const std::filesystem::path& p) { return cdxExpressions(p); }}})
    for (const std::filesystem::path& path : files(file, header).files)
      for (const std::string& key : expressions(path))
        if (expressionNamesAField(key, droppedOnly))
          refuse(TableError::Kind::NotSupported,
                 "index " + path.filename().string() + " (" + storage::printable(key) + ") uses a column it drops");
  const std::uint64_t count = std::min<std::uint64_t>(header.storedRecordCount, header.recordsIn(dbf.size()));
  const auto readOld = [&](std::uint64_t first, std::size_t n, std::uint8_t* out) {
    if (dbf.read(header.headerLength + first * header.recordLength, out, n * header.recordLength) != n * header.recordLength)
      refuse(TableError::Kind::Corruption, "its records are cut short");
  };
  // The .cdx from the old records: the new ones give each tag the same keys.
  const std::optional<std::filesystem::path> cdxPath = foxPro ? fileBeside(file, ".cdx") : std::nullopt;
  std::vector<std::uint8_t> cdxBytes;
  if (cdxPath) {
    const auto page = codePageOf(file, header, options);
    storage::JournaledFile store(*cdxPath, false);
    const CompoundIndex index(store, header, *page);
    for (const CompoundIndex::TagSummary& tag : index.tags())
      for (int f : tag.fields)
        if (std::find(kept.begin(), kept.end(), &header.fields[static_cast<std::size_t>(f)]) == kept.end())
          refuse(TableError::Kind::NotSupported, "index tag " + tag.name + " (" + tag.expression +
                                                     (tag.filter.empty() ? "" : " FOR " + tag.filter) + ") in " +
                                                     cdxPath->filename().string() + " uses a column it drops");
    cdxBytes = index.build(count, readOld);
  }

  // Visual FoxPro's _NullFlags: a bit per varying-length field, then per
  // nullable field, in field order (as readHeader numbers them), made anew
  // for the new field list and placed last, as Visual FoxPro does.
  std::vector<Field> laidOut;
  for (const Field* k : kept) laidOut.push_back(*k);
  laidOut.insert(laidOut.end(), added.begin(), added.end());
  int bits = 0;
  std::vector<std::pair<int, int>> bitMoves;  // (old bit, new bit)
  if (visualFoxPro)
    for (std::size_t i = 0; i < laidOut.size(); ++i) {
      const Field& f = laidOut[i];
      if (f.hidden()) continue;
      const bool old = i < kept.size();
      if (f.type == 'V' || f.type == 'Q') {
        if (old && f.varLengthBit >= 0) bitMoves.emplace_back(f.varLengthBit, bits);
        ++bits;
      }
      if (f.flags & 0x02) {
        if (old && f.nullBit >= 0) bitMoves.emplace_back(f.nullBit, bits);
        ++bits;
      }
    }
  const Field* oldNullFlags = header.nullFlagsField >= 0 ? &header.fields[static_cast<std::size_t>(header.nullFlagsField)] : nullptr;
  if (bits > 0) {
    Field nullFlags;
    nullFlags.name = "_NullFlags";
    nullFlags.type = '0';
    nullFlags.length = (bits + 7) / 8;
    // System (hidden) and binary, as Visual FoxPro marks it (docs/formats/dbase.md §2.1).
    nullFlags.flags = 0x05;
    laidOut.push_back(nullFlags);
  }

  // The new header: the old one's first 32 (level 7: 68) bytes (version,
  // driver, flags), the kept descriptors as they are (autoincrement counters
  // included), then the new ones, the terminator and what followed it.
  const std::size_t fieldCount = laidOut.size();
  std::size_t recordLength = 1;  // with the flag byte
  for (Field& f : laidOut) {
    f.offset = static_cast<int>(recordLength);
    recordLength += static_cast<std::size_t>(f.length);
  }
  const std::size_t maxRecord = foxPro ? 65500 : 4000;  // FoxPro's and dBASE IV's limits
  if (fieldCount > 255 || recordLength > maxRecord)
    refuse(TableError::Kind::NotSupported, "it would have " + std::to_string(fieldCount) + " fields and " +
                                               std::to_string(recordLength) + "-byte records (at most 255 and " +
                                               std::to_string(maxRecord) + ")");
  const std::size_t terminatorAt = prefixLength + descriptorLength * fieldCount;
  const std::size_t headerLength = terminatorAt + 1 + propertiesLength;
  if (headerLength > 0xFFFF) refuse(TableError::Kind::NotSupported, "its header would be too long");
  std::vector<std::uint8_t> out(headerLength, 0);
  if (dbf.read(0, out.data(), prefixLength) != prefixLength ||
      dbf.read(propertiesAt, out.data() + terminatorAt + 1, propertiesLength) != propertiesLength)
    refuse(TableError::Kind::Corruption, "its header is cut short");
  bool newMemo = false, anyMemo = false;
  for (std::size_t i = 0; i < fieldCount; ++i) {
    const Field& f = laidOut[i];
    std::uint8_t* d = out.data() + prefixLength + descriptorLength * i;
    if (i < kept.size()) {
      const std::size_t at = static_cast<std::size_t>(kept[i] - header.fields.data());
      dbf.read(prefixLength + descriptorLength * at, d, descriptorLength);
    } else {
      std::copy_n(f.name.begin(), f.name.size(), d);
      d[level7 ? 32 : 11] = static_cast<std::uint8_t>(f.type);
      d[level7 ? 33 : 16] = static_cast<std::uint8_t>(f.length);
      d[level7 ? 34 : 17] = static_cast<std::uint8_t>(f.decimals);
      if (visualFoxPro) d[18] = f.flags;
      newMemo = newMemo || isMemoType(f, header.dialect);
    }
    anyMemo = anyMemo || isMemoType(f, header.dialect);
    // FoxPro keeps the field's place in the record here; others, if
    // anything, a value no longer right.
    if (!level7) putLe32(d + 12, foxPro ? static_cast<std::uint32_t>(f.offset) : 0);
  }
  std::optional<std::filesystem::path> newMemoFile;
  if (foxPro) {
    // A table of version 0x83 keeps its .dbt (Harbour's and Clipper's CDX drivers write them so).
    if (anyMemo && header.memoStyle != MemoStyle::Dbt3 && !fileBeside(file, ".fpt"))
      newMemoFile = besideWithCase(file, ".fpt");
    if (visualFoxPro && anyMemo) out[kProductionIndexOffset] |= 0x02;  // VFP table flags: has a memo file
    if (!visualFoxPro && anyMemo && out[0] == 0x03) out[0] = 0xF5;  // FoxPro 2 with memos: 0x03 has none, and opens no .fpt
  } else if (newMemo && header.memoStyle == MemoStyle::None) {
    out[0] = 0x83;  // a dBASE III memo file is made below
    newMemoFile = besideWithCase(file, ".dbt");
    if (std::filesystem::exists(*newMemoFile)) newMemoFile.reset();
  }
  todayStamp(out.data() + kDateOffset);
  out[8] = static_cast<std::uint8_t>(headerLength);
  out[9] = static_cast<std::uint8_t>(headerLength >> 8);
  out[10] = static_cast<std::uint8_t>(recordLength);
  out[11] = static_cast<std::uint8_t>(recordLength >> 8);
  out[terminatorAt] = 0x0D;

  // A new record's template: its new fields blank (FoxPro's binary types and
  // Visual FoxPro's 4-byte memo numbers as zeros).
  std::vector<std::uint8_t> blank(recordLength, ' ');
  for (std::size_t i = kept.size(); i < fieldCount; ++i) {
    const Field& f = laidOut[i];
    const bool binary = f.type == 'I' || f.type == 'Y' || f.type == 'T' || f.type == 'B' || f.type == '0' ||
                        (isMemoType(f, header.dialect) && f.length == 4);
    if (binary) std::fill_n(blank.begin() + f.offset, f.length, 0);
  }
  const std::size_t nullFlagsAt = bits > 0 ? static_cast<std::size_t>(laidOut.back().offset) : 0;

  std::filesystem::path temporary = file;
  temporary += ".new~";
  std::error_code ec;
  storage::OsFile rewritten = createOrRefuse(temporary);
  bool ok = true;
  std::string failure;
  std::uint64_t written = 0;
  auto flush = [&](bool force) {
    if (ok && (force || out.size() >= (1 << 20))) {
      try {
        rewritten.writeAt(written, out.data(), out.size());
      } catch (const storage::OsError& e) {
        ok = false;
        failure = ": " + e.reason();
      }
      written += out.size();
      out.clear();
    }
  };
  std::vector<std::uint8_t> old(header.recordLength);
  for (std::uint64_t r = 0; r < count && ok; ++r) {
    if (dbf.read(header.headerLength + r * header.recordLength, old.data(), old.size()) != old.size()) {
      ok = false;
      break;
    }
    const std::size_t at = out.size();
    out.insert(out.end(), blank.begin(), blank.end());
    out[at] = old[0];
    for (std::size_t i = 0; i < kept.size(); ++i)
      std::copy_n(old.begin() + kept[i]->offset, kept[i]->length, out.begin() + static_cast<std::ptrdiff_t>(at) + laidOut[i].offset);
    for (const auto& [from, to] : bitMoves)
      if (old[static_cast<std::size_t>(oldNullFlags->offset + from / 8)] & (1u << (from % 8)))
        out[at + nullFlagsAt + static_cast<std::size_t>(to / 8)] |= static_cast<std::uint8_t>(1u << (to % 8));
    flush(false);
  }
  out.push_back(0x1A);
  flush(true);
  if (ok) {
    try {
      rewritten.sync();
    } catch (const storage::OsError& e) {
      ok = false;
      failure = ": " + e.reason();
    }
  }
  rewritten.close();
  std::filesystem::path cdxTemporary;
  const auto cleanUp = [&] {
    std::filesystem::remove(temporary, ec);
    if (!cdxTemporary.empty()) std::filesystem::remove(cdxTemporary, ec);
  };
  if (!ok) {
    cleanUp();
    throw TableError(TableError::Kind::IO, "cannot write " + temporary.string() + failure + " (the table is unchanged)");
  }
  try {
    if (cdxPath) cdxTemporary = writeBeside(*cdxPath, cdxBytes);
    if (newMemoFile) {
      writeFileDurably(*newMemoFile, foxPro ? newFptMemoFile() : newDbt3MemoFile(), false);
    }
  } catch (...) {
    cleanUp();
    throw;
  }
  try {
    storage::replaceFile(temporary, file);
  } catch (const storage::OsError& e) {
    cleanUp();
    throw TableError(TableError::Kind::IO, "cannot replace " + table + ": " + e.reason() + " (the table is unchanged)");
  }
  // The old .cdx holds the same keys: a crash before this rename leaves a
  // valid table.
  if (cdxPath) {
    try {
      storage::replaceFile(cdxTemporary, *cdxPath);
    } catch (const storage::OsError&) {
      std::filesystem::remove(cdxTemporary, ec);
    }
  }
  syncFolderOf(file);
}

void createDbaseTable(const std::filesystem::path& file, const std::vector<storage::Column>& columns,
                      const std::string& codePage) {
  const auto refuse = [&](const std::string& why) {
    throw TableError(TableError::Kind::NotSupported, "cannot create dBASE table " + file.string() + ": " + why);
  };
  try {
    codepage::CodePage check(codePage);
  } catch (const std::invalid_argument&) {
    refuse("unknown code page " + codePage);
  }
  if (columns.empty()) refuse("no columns");
  std::vector<Field> fields;
  for (const storage::Column& c : columns) {
    std::string why;
    const std::optional<Field> f = dbase3FieldFor(c, &why);
    if (!f) refuse(why);
    fields.push_back(*f);
  }
  std::vector<std::uint8_t> bytes = newTableHeader(fields, driverIdForCodePage(codePage));
  bytes.push_back(0x1A);
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(file, ec))) refuse("the file exists");
  // All or nothing (storage/journal.h): the files under their new-version
  // names, the table's own first, then put in place with it last.
  storage::clearForNewTable(file);
  try {
    std::vector<std::filesystem::path> others;
    writeBeside(file, bytes);
    if (bytes[0] == 0x83) {  // dBASE III with memos
      others.push_back(besideWithCase(file, ".dbt"));
      writeBeside(others.back(), newDbt3MemoFile());
    }
    storage::putNewTableInPlace(file, others);
  } catch (...) {
    storage::abandonNewTable(file);
    throw;
  }
}

void createDbaseIndex(const std::filesystem::path& file, const storage::IndexDefinition& index,
                      const storage::OpenOptions& options) {
  const std::string name = storage::asciiUpper(index.name);
  if (name.empty() || name.size() > 10 || !std::isalpha(static_cast<unsigned char>(name[0])) ||
      name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") != std::string::npos)
    throw TableError(TableError::Kind::Value, "index tag name '" + index.name + "' is not 1-10 letters, digits or _ "
                                              "starting with a letter (dBASE tag names)");
  if (isFoxPro(peekHeader(file))) return createFoxProIndex(file, index, options, name);
  changeTags(file, [&](std::vector<MdxTag>& tags, const Header& header) {
    for (const MdxTag& t : tags)
      if (storage::asciiUpper(t.name) == name)
        throw TableError(TableError::Kind::Value, "table " + file.string() + " already has an index " + name);
    if (tags.size() >= 47)
      throw TableError(TableError::Kind::NotSupported, "table " + file.string() + " has 47 index tags, dBASE's limit");
    MdxTag tag;
    tag.name = name;
    tag.expression = keyExpressionFor(file, header, index.columns);
    tag.unique = index.unique;
    tag.descending = index.descending;
    std::string why;
    const std::optional<KeyExpression> key = KeyExpression::parse(tag.expression, header, &why);
    if (!key)
      throw TableError(TableError::Kind::NotSupported,
                       "cannot make index " + name + " of " + file.string() + " on " + tag.expression + ": " + why);
    if (key->keyLength() > 100)  // dBASE IV's limit on a key
      throw TableError(TableError::Kind::NotSupported, "the key of index " + name + " on " + file.string() + " is " +
                                                           std::to_string(key->keyLength()) + " bytes; dBASE allows 100");
    tags.push_back(tag);
  });
}

void dropDbaseIndex(const std::filesystem::path& file, const std::string& indexName, const storage::OpenOptions& options) {
  if (isFoxPro(peekHeader(file))) return dropFoxProIndex(file, indexName, options);
  changeTags(file, [&](std::vector<MdxTag>& tags, const Header&) {
    for (auto it = tags.begin(); it != tags.end(); ++it)
      if (storage::asciiUpper(it->name) == storage::asciiUpper(indexName)) {
        tags.erase(it);
        return;
      }
    throw TableError(TableError::Kind::Value, "table " + file.string() + " has no index " + indexName);
  });
}

}  // namespace dbase
