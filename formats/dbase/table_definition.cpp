// Data definition on existing tables: ALTER TABLE, CREATE INDEX, DROP INDEX.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <algorithm>
#include <functional>
#include <optional>

#include "formats/dbase/byte_order.h"
#include "formats/dbase/dbase_table.h"
#include "formats/dbase/dbf_header.h"
#include "formats/dbase/field_codec.h"
#include "formats/dbase/memo_file.h"
#include "formats/dbase/mdx_file.h"
#include "storage/ascii_case.h"
#include "storage/errors.h"
#include "storage/journal.h"

namespace dbase {

namespace {

using storage::TableError;

constexpr int kProductionIndexOffset = 28;  // header byte 28: a production .MDX belongs to the table
constexpr int kFieldTaggedOffset = 31;      // descriptor byte 31: the field has a tag (dBASE IV/5)
constexpr int kLevel7FieldTaggedOffset = 37;  // byte 37 of level 7's 48-byte descriptor (dbase.md 2.2)

// A rename or a new file is durable once its folder is synced.
void syncFolderOf(const std::filesystem::path& file) {
  const int dir = ::open(file.parent_path().empty() ? "." : file.parent_path().c_str(), O_RDONLY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

// The family a table we do not change belongs to, for messages.
std::string familyOf(const Header& header) {
  if (header.dialect == Dialect::DBase7) return "dBASE level 7";
  if (header.dialect == Dialect::FoxPro || header.dialect == Dialect::VisualFoxPro) return "FoxPro";
  return "dBASE version " + hexByte(header.version);
}

// Writes `bytes` as a new file `target`, durably, or not at all.
void createFileDurably(const std::filesystem::path& target, const std::vector<std::uint8_t>& bytes) {
  std::filesystem::path temporary = target;
  temporary += ".new~";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw TableError(TableError::Kind::IO, "cannot create " + temporary.string());
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok && !std::filesystem::exists(target)) ok = std::rename(temporary.c_str(), target.c_str()) == 0;
  else ok = false;
  if (!ok) {
    std::filesystem::remove(temporary);
    throw TableError(TableError::Kind::IO, "cannot write index file " + target.string());
  }
  syncFolderOf(target);
}

// Replaces the tags of `file`'s production index by what `change` makes of
// them: the .MDX rebuilt from the records (created when missing), header
// byte 28 and the descriptors' tag bytes set to match, all through the
// table's journal. With no tag left the flag is cleared and the file removed.
void changeTags(const std::filesystem::path& file, const std::function<void(std::vector<MdxTag>&, const Header&)>& change) {
  const std::string table = file.string();
  storage::Journal::recover(journalPathFor(file));
  storage::JournaledFile dbf(file, true);
  const Header header = readHeader(dbf);
  const bool level7 = header.dialect == Dialect::DBase7;
  if (header.version != 0x03 && header.version != 0x83 && header.version != 0x8B && !level7) {
    const std::string family = familyOf(header);
    throw TableError(TableError::Kind::NotSupported, "index tags on " + family + " tables are not supported yet: " + table);
  }
  if (header.transactionFlag || header.encryptedFlag)
    throw TableError(TableError::Kind::NotSupported, "table " + table + " is inside an unfinished dBASE transaction or encrypted");
  if (!dbf.writable()) throw TableError(TableError::Kind::Access, "table file " + table + " is read-only");
  const std::uint64_t recordCount = std::min<std::uint64_t>(header.storedRecordCount, header.recordsIn(dbf.size()));

  std::optional<std::filesystem::path> mdxPath = mdxBeside(file);
  const bool flagged = header.tableFlags == 1;
  if (flagged && !mdxPath)
    throw TableError(TableError::Kind::NotSupported, "indexes of table " + table + " are not changed: " + missingMdxReason(file));
  if (!flagged && mdxPath)
    throw TableError(TableError::Kind::NotSupported, "table " + table + " has index file " + mdxPath->filename().string() +
                                                         " that its header does not claim; its indexes are not changed");
  std::unique_ptr<storage::JournaledFile> mdx;
  std::vector<MdxTag> tags;
  if (mdxPath) {
    mdx = std::make_unique<storage::JournaledFile>(*mdxPath, true);
    if (!mdx->writable()) throw TableError(TableError::Kind::Access, "index file " + mdxPath->string() + " is read-only");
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

  if (!mdx && !tags.empty()) {  // a new file first: a crash before the flag is set leaves it unclaimed, the table as it was
    const std::string ext = file.extension().string();
    const bool upper = !ext.empty() && std::isupper(static_cast<unsigned char>(ext.back()));
    mdxPath = file.parent_path() / (file.stem().string() + (upper ? ".MDX" : ".mdx"));
    createFileDurably(*mdxPath, bytes);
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
    throw;
  }
  if (mdx && tags.empty()) {  // the flag is cleared: the file is no one's now
    mdx.reset();
    std::filesystem::remove(*mdxPath);
  }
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
    }
    expression += (expression.empty() ? "" : "+") + part;
  }
  return expression;
}

}  // namespace

// The whole .dbf is written anew beside the table (new header, every record
// with its kept fields' exact bytes and blank new fields) and renamed over
// it: one step a crash cannot leave half done. Record numbers and the
// values of the fields indexes use do not change, so the .MDX stays valid
// as it is, and so do the memo file and the block numbers in the records.
void alterDbaseTable(const std::filesystem::path& file, const storage::TableAlteration& change,
                     const storage::OpenOptions&) {
  const std::string table = file.string();
  auto refuse = [&](TableError::Kind kind, const std::string& why) {
    throw TableError(kind, "cannot alter table " + table + ": " + why);
  };
  storage::Journal::recover(journalPathFor(file));
  storage::JournaledFile dbf(file, true);
  const Header header = readHeader(dbf);
  const bool level7 = header.dialect == Dialect::DBase7;
  if (header.version != 0x03 && header.version != 0x83 && header.version != 0x8B && !level7)
    refuse(TableError::Kind::NotSupported,
           familyOf(header) +
               " tables are not altered yet");
  // Level 7: a 68-byte header, 48-byte descriptors, and after the 0x0D an
  // optional field-properties block that numbers the fields (dbase.md 1.3, 2.3).
  const std::size_t prefixLength = level7 ? 68 : 32, descriptorLength = level7 ? 48 : 32;
  const std::size_t propertiesAt = prefixLength + descriptorLength * header.fields.size() + 1;
  const std::size_t propertiesLength = header.headerLength > propertiesAt ? header.headerLength - propertiesAt : 0;
  if (level7 && propertiesLength > 0 && !change.dropped.empty())
    refuse(TableError::Kind::NotSupported, "its field properties (dBASE level 7) number the fields, so no column is dropped");
  if (header.transactionFlag) refuse(TableError::Kind::NotSupported, "it is inside an unfinished dBASE transaction");
  if (!dbf.writable()) refuse(TableError::Kind::Access, "the file is read-only");

  std::vector<const Field*> kept;
  for (const Field& f : header.fields) {
    bool drop = false;
    for (const std::string& d : change.dropped) drop = drop || storage::asciiUpper(d) == storage::asciiUpper(f.name);
    if (!drop) kept.push_back(&f);
  }
  for (const std::string& d : change.dropped) {
    bool found = false;
    for (const Field& f : header.fields) found = found || storage::asciiUpper(d) == storage::asciiUpper(f.name);
    if (!found) refuse(TableError::Kind::Value, "it has no column " + d);
  }
  std::vector<Field> added;
  for (const storage::Column& c : change.added) {
    std::string why;
    const std::optional<Field> f = dbase3FieldFor(c, &why);
    if (!f) refuse(TableError::Kind::Value, why);
    if (level7 && f->type == 'M' && header.memoStyle == MemoStyle::None)
      refuse(TableError::Kind::NotSupported, "a memo column needs a dBASE level 7 memo file, which it does not have");
    bool clash = false;
    for (const Field* k : kept) clash = clash || storage::asciiUpper(k->name) == storage::asciiUpper(c.name);
    for (const Field& a : added) clash = clash || storage::asciiUpper(a.name) == storage::asciiUpper(c.name);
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
  const std::optional<std::filesystem::path> mdxPath = mdxBeside(file);
  if (header.tableFlags == 1 && !mdxPath)
    refuse(TableError::Kind::NotSupported, missingMdxReason(file));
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
  std::error_code ec;
  // The new header: the old one's first 32 (level 7: 68) bytes (version,
  // driver, flags), the kept descriptors as they are, then the new ones and
  // any field-properties block.
  const std::size_t fieldCount = kept.size() + added.size();
  std::size_t keptLength = 1;  // with the flag byte
  for (const Field* f : kept) keptLength += static_cast<std::size_t>(f->length);
  std::size_t recordLength = keptLength;
  for (const Field& f : added) recordLength += static_cast<std::size_t>(f.length);
  if (fieldCount > 255 || recordLength > 4000)  // dBASE IV's limits
    refuse(TableError::Kind::NotSupported, "it would have " + std::to_string(fieldCount) + " fields and " +
                                               std::to_string(recordLength) + "-byte records (dBASE: 255, 4000)");
  const std::size_t terminatorAt = prefixLength + descriptorLength * fieldCount;
  const std::size_t headerLength = terminatorAt + 1 + propertiesLength;
  if (headerLength > 0xFFFF) refuse(TableError::Kind::NotSupported, "its header would be too long");
  std::vector<std::uint8_t> out(headerLength, 0);
  if (dbf.read(0, out.data(), prefixLength) != prefixLength ||
      dbf.read(propertiesAt, out.data() + terminatorAt + 1, propertiesLength) != propertiesLength)
    refuse(TableError::Kind::Corruption, "its header is cut short");
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const std::size_t at = static_cast<std::size_t>(kept[i] - header.fields.data());
    std::uint8_t* d = out.data() + prefixLength + descriptorLength * i;
    dbf.read(prefixLength + descriptorLength * at, d, descriptorLength);
    if (!level7) putLe32(d + 12, 0);  // the offset some writers keep here is no longer right
  }
  bool newMemo = false;
  for (std::size_t i = 0; i < added.size(); ++i) {
    std::uint8_t* d = out.data() + prefixLength + descriptorLength * (kept.size() + i);
    std::copy_n(added[i].name.begin(), added[i].name.size(), d);
    d[level7 ? 32 : 11] = static_cast<std::uint8_t>(added[i].type);
    d[level7 ? 33 : 16] = static_cast<std::uint8_t>(added[i].length);
    d[level7 ? 34 : 17] = static_cast<std::uint8_t>(added[i].decimals);
    newMemo = newMemo || added[i].type == 'M';
  }
  const bool needsMemoFile = newMemo && header.memoStyle == MemoStyle::None;
  if (needsMemoFile) out[0] = 0x83;  // a dBASE III memo file is made below
  todayStamp(out.data() + kDateOffset);
  out[8] = static_cast<std::uint8_t>(headerLength);
  out[9] = static_cast<std::uint8_t>(headerLength >> 8);
  out[10] = static_cast<std::uint8_t>(recordLength);
  out[11] = static_cast<std::uint8_t>(recordLength >> 8);
  out[terminatorAt] = 0x0D;

  const std::uint64_t count = std::min<std::uint64_t>(header.storedRecordCount, header.recordsIn(dbf.size()));
  std::filesystem::path temporary = file;
  temporary += ".new~";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) throw TableError(TableError::Kind::IO, "cannot create " + temporary.string());
  bool ok = true;
  auto flush = [&](bool force) {
    if (ok && (force || out.size() >= (1 << 20))) {
      ok = ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
      out.clear();
    }
  };
  std::vector<std::uint8_t> old(header.recordLength);
  for (std::uint64_t r = 0; r < count && ok; ++r) {
    if (dbf.read(header.headerLength + r * header.recordLength, old.data(), old.size()) != old.size()) {
      ok = false;
      break;
    }
    out.push_back(old[0]);
    for (const Field* f : kept) out.insert(out.end(), old.begin() + f->offset, old.begin() + f->offset + f->length);
    out.insert(out.end(), recordLength - keptLength, ' ');  // new fields blank
    flush(false);
  }
  out.push_back(0x1A);
  flush(true);
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    std::filesystem::remove(temporary, ec);
    throw TableError(TableError::Kind::IO, "cannot write " + temporary.string() + " (the table is unchanged)");
  }
  try {
    if (needsMemoFile) {
      const std::string ext = file.extension().string();
      const bool upper = !ext.empty() && std::isupper(static_cast<unsigned char>(ext.back()));
      const std::filesystem::path memo = file.parent_path() / (file.stem().string() + (upper ? ".DBT" : ".dbt"));
      if (!std::filesystem::exists(memo)) createDbt3MemoFile(memo);
    }
  } catch (...) {
    std::filesystem::remove(temporary, ec);
    throw;
  }
  if (std::rename(temporary.c_str(), file.c_str()) != 0) {
    std::filesystem::remove(temporary, ec);
    throw TableError(TableError::Kind::IO, "cannot replace " + table + " (the table is unchanged)");
  }
  syncFolderOf(file);
}

void createDbaseIndex(const std::filesystem::path& file, const storage::IndexDefinition& index, const storage::OpenOptions&) {
  const std::string name = storage::asciiUpper(index.name);
  if (name.empty() || name.size() > 10 || !std::isalpha(static_cast<unsigned char>(name[0])) ||
      name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") != std::string::npos)
    throw TableError(TableError::Kind::Value, "index tag name '" + index.name + "' is not 1-10 letters, digits or _ "
                                              "starting with a letter (dBASE tag names)");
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

void dropDbaseIndex(const std::filesystem::path& file, const std::string& indexName, const storage::OpenOptions&) {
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
