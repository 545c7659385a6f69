#include "formats/dbase/dbase_table.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "storage/folder_listing.h"
#include "storage/script_transaction.h"
#include "storage/ascii_case.h"
#include "codepage/codepage.h"
#include "formats/dbase/compound_index.h"
#include "formats/dbase/dbf_header.h"
#include "formats/dbase/field_codec.h"
#include "formats/dbase/foxpro_fields.h"
#include "formats/dbase/language_driver.h"
#include "formats/dbase/mdx_file.h"
#include "formats/dbase/ndx_file.h"
#include "formats/dbase/idx_file.h"
#include "formats/dbase/index_locks.h"
#include "formats/dbase/index_ownership.h"
#include "formats/dbase/ntx_file.h"
#include "formats/dbase/ntx_lookup.h"
#include "formats/dbase/other_index_lookup.h"
#include "formats/dbase/production_index_lookup.h"
#include "formats/dbase/unkept_index.h"
#include "formats/dbase/memo_file.h"
#include "storage/byte_coding.h"
#include "storage/column_names.h"
#include "storage/errors.h"
#include "storage/os_file.h"
#include "storage/journal.h"
#include "storage/value.h"

namespace dbase {

using namespace storage::bytes;

namespace {

using storage::ColumnKind;
using storage::RowId;
using storage::TableError;
using storage::Value;

constexpr std::size_t kScanChunk = 64 * 1024;

// The file named like `file` with extension `extension` (".dbt"), in any
// case: upper-case family files beside a lower-case table are common.
std::optional<std::filesystem::path> findBeside(const std::filesystem::path& file, const std::string& extension) {
  const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
  const std::string wanted = storage::asciiLower(file.stem().string() + extension);
  std::optional<std::filesystem::path> found;
  for (const std::string& name : *storage::folderNames(folder)) {
    if (storage::asciiLower(name) != wanted) continue;
    if (!found || name == file.stem().string() + extension) found = file.parent_path() / storage::pathFromUtf8(name);
  }
  return found;
}

[[noreturn]] void refuse(TableError::Kind kind, const std::string& message) { throw TableError(kind, message); }

class DbaseTable;

class DbaseCursor : public storage::Cursor {
 public:
  // `withDeleted`: deleted records too (deleted() tells them).
  explicit DbaseCursor(DbaseTable& table, bool withDeleted = false);
  ~DbaseCursor() override;
  bool deleted() const override { return record_ && record_[0] == '*'; }
  bool next() override;
  RowId rowId() const override { return static_cast<RowId>(current_) + 1; }
  Value value(int column) override;

  // Keeps the buffered copy of a record the table just rewrote up to date.
  void recordWritten(std::uint64_t index, const std::uint8_t* bytes);
  // Record `index` as the file holds it now, when the buffer is the file's
  // window and holds it; else null.
  const std::uint8_t* heldRecord(std::uint64_t index) const;
  void forgetBuffer() {
    dropWindow();
    bufferCount_ = 0;
  }

 private:
  // The buffer is the table file's window (storage::JournaledFile::setWindow)
  // while it is the last one read: the write path takes the pages of the
  // records it changes from it instead of reading them again.
  void dropWindow();
  DbaseTable& table_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t bufferFirst_ = 0;
  std::uint64_t bufferCount_ = 0;
  std::uint64_t end_;
  std::int64_t current_ = -1;
  const std::uint8_t* record_ = nullptr;
  bool withDeleted_;
};

class DbaseTable : public storage::Table {
 public:
  DbaseTable(const std::filesystem::path& file, const std::string& fallbackCodePage);
  ~DbaseTable() override;

  const std::filesystem::path& path() const override { return path_; }
  const std::vector<storage::Column>& columns() const override { return columns_; }
  std::int64_t estimatedRowCount() const override { return static_cast<std::int64_t>(recordCount_); }
  storage::TextOrder textOrder() const override { return textOrder_; }
  std::unique_ptr<storage::Cursor> scan(const storage::KeyRange&) override {
    if (!journal_.active() && cursors_.empty()) reopenMemoIfChanged();  // a statement starts to read
    return std::make_unique<DbaseCursor>(*this);
  }
  std::unique_ptr<storage::Cursor> scanWithDeleted() override {
    if (!journal_.active() && cursors_.empty()) reopenMemoIfChanged();
    return std::make_unique<DbaseCursor>(*this, true);
  }
  std::vector<storage::SecondaryIndexInfo> secondaryIndexes() const override {
    std::vector<storage::SecondaryIndexInfo> found = productionLookups_->indexes();
    for (storage::SecondaryIndexInfo& ntx : ntxLookups_->indexes()) found.push_back(std::move(ntx));
    for (storage::SecondaryIndexInfo& other : otherLookups_->indexes()) found.push_back(std::move(other));
    return found;
  }
  std::unique_ptr<storage::Cursor> scanIndex(const storage::SecondaryIndexInfo& index,
                                             const storage::KeyRange& range) override;
  // The index files openIndexesForWrite and openIndexFilesOfAnyName write.
  std::vector<std::filesystem::path> indexFilesOfOtherNames() const override {
    std::vector<std::filesystem::path> files;
    for (const OwnedIndexFiles& owned :
         {ndxFilesOf(path_, header_), ntxFilesOf(path_, header_), cdxFilesOf(path_, header_), idxFilesOf(path_, header_)})
      files.insert(files.end(), owned.files.begin(), owned.files.end());
    return files;
  }

  void begin() override;
  void beginUpdateScan(const std::vector<bool>& unchanged) override;
  RowId insert(const std::vector<Value>& row) override;
  void update(RowId id, const std::vector<Value>& row, const std::vector<bool>& unchanged = {}) override;
  void remove(RowId id) override;
  void commit() override;
  void rollback() override;

 private:
  friend class DbaseCursor;
  friend class RecordListCursor;

  std::size_t readRecords(std::uint64_t first, std::uint64_t count, std::uint8_t* out) const;
  Value fieldValue(int column, const std::uint8_t* record, std::int64_t row) const;
  void openMemo();
  void reopenMemoIfChanged();
  std::uint32_t nextMemoStart(std::uint32_t block) const;
  void refuseWritesIfUnsafe() const;
  void openIndexesForWrite();
  // Only the memo columns need the memo file: the others read and write without it.
  [[noreturn]] void refuseMissingMemo(const Field& field, const char* verb) const;
  void requireTransaction(const char* what) const;
  const std::uint8_t* liveRecord(RowId id, std::uint64_t& index);
  const std::vector<std::size_t>& changedColumns(bool update, const std::vector<bool>& unchanged);
  void encodeRow(const std::vector<Value>& row, std::vector<std::uint8_t>& record, const std::uint8_t* old,
                 const std::vector<bool>& unchanged, std::int64_t rowNumber);
  // Writes the first `length` bytes of record `index`.
  void writeRecord(std::uint64_t index, const std::uint8_t* bytes, std::size_t length);
  void stampHeader();
  void reloadRecordCount();
  bool foxPro() const { return header_.dialect == Dialect::FoxPro || header_.dialect == Dialect::VisualFoxPro; }
  void assignAutoIncrements(std::uint8_t* record);
  void openCompoundIndex();
  void openIndexFilesOfAnyName();
  const std::string& tableName() const { return name_; }

  std::filesystem::path path_;
  std::string name_;  // path_ as text, for messages
  Header header_;
  std::vector<storage::Column> columns_;
  std::vector<int> columnField_;  // field index of each column (system fields have none)
  // What writing each column's field involves, known once per table.
  struct ColumnWrite {
    bool memo = false;           // the field holds a memo block number
    bool autoIncrement = false;  // the table assigns its values
    // Encoding the field writes its own bytes and nothing else (no
    // _NullFlags bit), so an update may encode first and compare bytes
    // before it decodes the stored value.
    bool bytesFirst = false;
  };
  std::vector<ColumnWrite> columnWrite_;
  std::unique_ptr<codepage::CodePage> page_;
  storage::TextOrder textOrder_;
  std::unique_ptr<storage::JournaledFile> dbf_;
  std::unique_ptr<storage::JournaledFile> memoStore_;
  std::unique_ptr<MemoFile> memo_;
  // A FoxPro table's structural .cdx, rebuilt when a write commits.
  std::unique_ptr<storage::JournaledFile> indexStore_;
  std::unique_ptr<CompoundIndex> index_;
  std::unique_ptr<storage::JournaledFile> mdx_;  // the production index while a write runs
  std::vector<MdxTag> mdxTags_;
  // The Clipper indexes (.ntx) of the table while a write runs, rebuilt when it commits.
  struct OpenNtx {
    std::unique_ptr<storage::JournaledFile> file;
    std::unique_ptr<NtxFile> ntx;
    KeyExpression key;
  };
  std::vector<OpenNtx> ntx_;
  // The table's dBASE III indexes (.NDX) while a write runs, likewise.
  struct OpenNdx {
    std::unique_ptr<storage::JournaledFile> file;
    std::unique_ptr<NdxIndex> ndx;
    NdxKey key;
  };
  std::vector<OpenNdx> ndx_;
  // Compound indexes of the table not named after it, and compact .idx files, likewise.
  struct OpenCdx {
    std::unique_ptr<storage::JournaledFile> file;
    std::unique_ptr<CompoundIndex> index;
  };
  std::vector<OpenCdx> otherCdx_;
  struct OpenIdx {
    std::unique_ptr<storage::JournaledFile> file;
    std::unique_ptr<NonCompactIdx> index;
  };
  std::vector<OpenIdx> nonCompactIdx_;
  // Held while commit() puts the index files of any name anew.
  IndexLocks indexLocks_;
  std::string missingMemo_;  // the memo file this table needs but lacks
  std::filesystem::path memoPath_;   // where it is, or would be
  storage::FileIdentity memoSeen_;   // that file when opened
  // Blocks where memos of the table's records start, sorted; read when a
  // memo without an end mark must be bounded by the next one.
  mutable std::optional<std::vector<std::uint32_t>> memoStarts_;
  std::uint64_t recordCount_ = 0;
  std::vector<DbaseCursor*> cursors_;
  std::unique_ptr<IndexLookups> productionLookups_;
  std::unique_ptr<IndexLookups> ntxLookups_;
  std::unique_ptr<IndexLookups> otherLookups_;
  bool stamped_ = false;
  // Reused by every row an update or insert writes: a statement that changes
  // a million rows need not allocate for each.
  std::vector<std::uint8_t> oldRecord_, newRecord_;
  std::vector<const Value*> rowValues_;
  std::vector<Value> coercedValues_;
  std::vector<std::size_t> changedColumns_;
  // In a transaction begun by beginUpdateScan, the columns every update changes.
  std::optional<std::vector<std::size_t>> scanColumns_;
  // Declared last so that it is destroyed first: it rolls back through the files.
  storage::Journal journal_;
};

// ---------------------------------------------------------------------------

DbaseCursor::DbaseCursor(DbaseTable& table, bool withDeleted)
    : table_(table), end_(table.recordCount_), withDeleted_(withDeleted) {
  const std::size_t recordLength = table.header_.recordLength;
  buffer_.resize(std::max<std::size_t>(1, kScanChunk / recordLength) * recordLength);
  table_.cursors_.push_back(this);
}

DbaseCursor::~DbaseCursor() {
  dropWindow();
  std::erase(table_.cursors_, this);
}

void DbaseCursor::dropWindow() {
  if (table_.dbf_->window() == buffer_.data()) table_.dbf_->setWindow(0, nullptr, 0);
}

bool DbaseCursor::next() {
  const std::size_t recordLength = table_.header_.recordLength;
  while (true) {
    ++current_;
    const auto index = static_cast<std::uint64_t>(current_);
    if (index >= end_) {
      record_ = nullptr;
      return false;
    }
    if (index < bufferFirst_ || index >= bufferFirst_ + bufferCount_) {
      dropWindow();  // the read below overwrites it
      bufferFirst_ = index;
      const std::uint64_t wanted = std::min<std::uint64_t>(buffer_.size() / recordLength, end_ - index);
      bufferCount_ = table_.readRecords(index, wanted, buffer_.data());
      table_.dbf_->setWindow(table_.header_.headerLength + bufferFirst_ * recordLength, buffer_.data(),
                             bufferCount_ * recordLength);
      if (bufferCount_ == 0) {  // the file shrank under us
        end_ = index;
        record_ = nullptr;
        return false;
      }
    }
    record_ = buffer_.data() + (index - bufferFirst_) * recordLength;
    if (record_[0] != '*' || withDeleted_) return true;  // '*' marks a deleted record
  }
}

Value DbaseCursor::value(int column) {
  if (!record_) throw TableError(TableError::Kind::IO, "internal error: no current row in " + table_.tableName());
  return table_.fieldValue(column, record_, current_ + 1);
}

const std::uint8_t* DbaseCursor::heldRecord(std::uint64_t index) const {
  if (table_.dbf_->window() != buffer_.data() || index < bufferFirst_ || index >= bufferFirst_ + bufferCount_)
    return nullptr;
  return buffer_.data() + (index - bufferFirst_) * table_.header_.recordLength;
}

void DbaseCursor::recordWritten(std::uint64_t index, const std::uint8_t* bytes) {
  if (index < bufferFirst_ || index >= bufferFirst_ + bufferCount_) return;
  const std::size_t recordLength = table_.header_.recordLength;
  std::memcpy(buffer_.data() + (index - bufferFirst_) * recordLength, bytes, recordLength);
}

// ---------------------------------------------------------------------------

DbaseTable::DbaseTable(const std::filesystem::path& file, const std::string& fallbackCodePage)
    : path_(file), name_(file.string()), journal_(journalPathFor(file)) {
  recoverInterruptedWrite(file);
  dbf_ = std::make_unique<storage::JournaledFile>(file, true);
  header_ = readHeader(*dbf_);
  if (header_.encryptedFlag)
    throw TableError(TableError::Kind::NotSupported, "encrypted dBASE tables are not supported: " + tableName());

  const std::string pageName = tableCodePage(file, header_, fallbackCodePage);
  try {
    page_ = std::make_unique<codepage::CodePage>(pageName);
  } catch (const std::invalid_argument&) {
    throw TableError(TableError::Kind::NotSupported,
                     "code page " + storage::printable(pageName) + " (language driver " + hexByte(header_.driverId) +
                         ") of table " + tableName() + " is not supported");
  }
  for (std::size_t i = 0; i < header_.fields.size(); ++i) {
    if (header_.fields[i].hidden()) continue;
    storage::Column& column = columns_.emplace_back(columnFor(header_.fields[i], header_.dialect));
    // Names with letters beyond ASCII are in the table's code page, as its text is.
    if (std::any_of(column.name.begin(), column.name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
      column.name = page_->decode(column.name);
    columnField_.push_back(static_cast<int>(i));
  }
  storage::nameRepeatedColumns(columns_);
  for (int f : columnField_) {
    const Field& field = header_.fields[static_cast<std::size_t>(f)];
    ColumnWrite& write = columnWrite_.emplace_back();
    write.memo = isMemoType(field, header_.dialect);
    write.autoIncrement = isAutoIncrement(header_, field);
    write.bytesFirst = !write.memo && !write.autoIncrement && field.nullBit < 0 && field.varLengthBit < 0;
  }

  if (header_.hasMemoFields()) {
    if (header_.memoStyle == MemoStyle::None) {  // memo fields in a table marked as having none: go by what is there
      if (findBeside(file, ".fpt"))
        header_.memoStyle = MemoStyle::Fpt;
      else if (findBeside(file, ".dbt"))
        header_.memoStyle = header_.dialect == Dialect::DBase3 ? MemoStyle::Dbt3 : MemoStyle::Dbt4;
    }
    openMemo();
  }

  // The language driver names the order (level 7 by name, others by byte).
  const std::string language = header_.driverName.empty() ? dictionaryOrderForDriverId(header_.driverId)
                                                          : dictionaryOrderForDriverName(header_.driverName);
  textOrder_ = {language, language.empty() ? page_->name() : ""};
  const LookupTable lookupTable{path_, header_, columns_, columnField_, *page_, language.empty()};
  productionLookups_ = std::make_unique<ProductionIndexLookups>(lookupTable);
  ntxLookups_ = std::make_unique<NtxLookups>(lookupTable);
  otherLookups_ = std::make_unique<OtherIndexLookups>(lookupTable);
  reloadRecordCount();
}

DbaseTable::~DbaseTable() = default;

void DbaseTable::openMemo() {
  memo_.reset();
  memoStore_.reset();
  memoStarts_.reset();
  const std::string extension = header_.memoStyle == MemoStyle::Fpt ? ".fpt" : ".dbt";
  const std::optional<std::filesystem::path> found = findBeside(path_, extension);
  memoPath_ = found ? *found : std::filesystem::path(path_).replace_extension(extension);
  memoSeen_ = storage::FileIdentity::of(memoPath_);  // before opening: a change after it shows
  missingMemo_ = memoPath_.filename().string();
  if (!found) return;
  try {
    memoStore_ = std::make_unique<storage::JournaledFile>(memoPath_, true);
    memo_ = std::make_unique<MemoFile>(*memoStore_, header_.memoStyle);
  } catch (...) {
    memoStore_.reset();
    memoSeen_ = {};  // tried again, and reported again, at the next statement
    throw;
  }
  missingMemo_.clear();
}

// Another program may have deleted, replaced or shortened the memo file
// since the last statement; the one held open would then be stale (a deleted
// file takes memos no one else sees, a shortened one reads as blanks). It is
// opened again as it is now, and a file that no longer fits the table's
// pointers is reported as on a first open.
void DbaseTable::reopenMemoIfChanged() {
  if (header_.hasMemoFields() && storage::FileIdentity::of(memoPath_) != memoSeen_) openMemo();
}

std::uint32_t DbaseTable::nextMemoStart(std::uint32_t block) const {
  if (!memoStarts_) {
    // Deleted records count too: their memos still hold their blocks.
    std::vector<std::uint32_t> starts;
    const std::size_t recordLength = header_.recordLength;
    std::vector<std::uint8_t> buffer(std::max<std::size_t>(1, kScanChunk / recordLength) * recordLength);
    for (std::uint64_t first = 0; first < recordCount_;) {
      const std::uint64_t wanted = std::min<std::uint64_t>(buffer.size() / recordLength, recordCount_ - first);
      const std::size_t n = readRecords(first, wanted, buffer.data());
      if (n == 0) break;
      for (std::size_t r = 0; r < n; ++r) {
        for (const Field& field : header_.fields) {
          if (!isMemoType(field, header_.dialect)) continue;
          try {
            const std::uint32_t start = memoBlock(header_, field, buffer.data() + r * recordLength,
                                                  RowContext{path_, static_cast<std::int64_t>(first + r + 1)});
            if (start) starts.push_back(start);
          } catch (const TableError&) {
            // A pointer that does not read bounds nothing.
          }
        }
      }
      first += n;
    }
    std::sort(starts.begin(), starts.end());
    memoStarts_ = std::move(starts);
  }
  auto it = std::upper_bound(memoStarts_->begin(), memoStarts_->end(), block);
  return it == memoStarts_->end() ? 0 : *it;
}

std::size_t DbaseTable::readRecords(std::uint64_t first, std::uint64_t count, std::uint8_t* out) const {
  const std::size_t recordLength = header_.recordLength;
  const std::size_t n = dbf_->read(header_.headerLength + first * recordLength, out, count * recordLength);
  return n / recordLength;
}

Value DbaseTable::fieldValue(int column, const std::uint8_t* record, std::int64_t row) const {
  if (column < 0 || column >= static_cast<int>(columns_.size()))
    throw TableError(TableError::Kind::IO, "internal error: no column " + std::to_string(column) + " in " + tableName());
  const Field& field = header_.fields[static_cast<std::size_t>(columnField_[static_cast<std::size_t>(column)])];
  const storage::Column& col = columns_[static_cast<std::size_t>(column)];
  const RowContext where{path_, row};
  if (!columnWrite_[static_cast<std::size_t>(column)].memo) return decodeField(header_, field, col, record, *page_, where);
  const std::uint32_t block = memoBlock(header_, field, record, where);
  if (block == 0) return Value::null();
  if (!memo_) refuseMissingMemo(field, "read");
  return memoValue(col, memo_->read(block, [this](std::uint32_t b) { return nextMemoStart(b); }), *page_);
}

// Rows found through an index tag, read by record number as the running
// transaction sees them.
class RecordListCursor : public storage::Cursor {
 public:
  RecordListCursor(DbaseTable& table, std::vector<std::uint32_t> records)
      : table_(table), records_(std::move(records)), record_(table.header_.recordLength) {}
  bool next() override {
    while (++at_ < records_.size())
      if (table_.readRecords(records_[at_] - 1, 1, record_.data()) == 1 && record_[0] != '*') return true;
    return false;
  }
  RowId rowId() const override { return records_[at_]; }
  // Read again: the statement may have rewritten the row since next().
  Value value(int column) override {
    if (table_.readRecords(records_[at_] - 1, 1, record_.data()) != 1)
      throw TableError(TableError::Kind::IO, "record " + std::to_string(records_[at_]) + " of " + table_.tableName() +
                                                 " cannot be read");
    return table_.fieldValue(column, record_.data(), records_[at_]);
  }

 private:
  DbaseTable& table_;
  std::vector<std::uint32_t> records_;
  std::vector<std::uint8_t> record_;
  std::size_t at_ = static_cast<std::size_t>(-1);
};

std::unique_ptr<storage::Cursor> DbaseTable::scanIndex(const storage::SecondaryIndexInfo& index,
                                                       const storage::KeyRange& range) {
  // The index is rebuilt when a write commits: until then it lags the records.
  if (!stamped_ || !journal_.active()) {
    if (!journal_.active() && cursors_.empty()) reopenMemoIfChanged();
    const auto read = [this](std::uint64_t first, std::uint64_t count, std::uint8_t* out) {
      return readRecords(first, count, out);
    };
    // Tags of the production index have bare names; index files of other names are named by their file.
    const std::string file = storage::asciiUpper(std::filesystem::path(index.name.substr(0, index.name.find(':'))).extension().string());
    IndexLookups& lookups = file == ".NTX" ? *ntxLookups_ : !file.empty() ? *otherLookups_ : *productionLookups_;
    auto records = lookups.records(index, range, recordCount_, read);
    if (records) return std::make_unique<RecordListCursor>(*this, std::move(*records));
  }
  return scan({});
}

// ---------------------------------------------------------------------------
// Writing

void DbaseTable::refuseMissingMemo(const Field& field, const char* verb) const {
  throw TableError(TableError::Kind::Corruption, "memo file " + missingMemo_ + " of table " + tableName() +
                                                     " is missing: cannot " + verb + " field " + field.name);
}

void DbaseTable::refuseWritesIfUnsafe() const {
  switch (header_.version) {
    case 0x03:
    case 0x83:
    case 0x8B:
    case 0xF5:  // FoxPro 2
    case 0x30:  // Visual FoxPro
    case 0x31:
    case 0x32:
      break;
    case 0x04:  // dBASE level 7
    case 0x8C:
      break;
    default:
      if (header_.dialect == Dialect::FoxPro || header_.dialect == Dialect::VisualFoxPro)
        refuse(TableError::Kind::NotSupported, "writing FoxPro tables is not supported yet: " + tableName());
      refuse(TableError::Kind::NotSupported, "writing dBASE tables of version " + hexByte(header_.version) +
                                                 " is not supported yet: " + tableName());
  }
  if (header_.transactionFlag)
    refuse(TableError::Kind::NotSupported,
           "table " + tableName() + " is marked as inside an unfinished dBASE transaction; it is not written");
  if (!dbf_->writable()) refuse(TableError::Kind::Access, "table file " + tableName() + " " + dbf_->readOnlyReason());
  if (memo_) {
    if (!memoStore_->writable())
      refuse(TableError::Kind::Access, "memo file " + memoStore_->path().string() + " " + memoStore_->readOnlyReason());
    memo_->checkNextFree();
  }
}

// A production index (.MDX, header byte 28) is rebuilt when the statement
// commits, so every tag must be one we can evaluate: refused, naming the tag,
// before anything changes. A table does not record its .NDX files (format
// notes): those that are its own (index_ownership.h) are rebuilt too; one
// whose key names a field of this table but that is not known to be its
// own is refused, as it may go stale.
void DbaseTable::openIndexesForWrite() {
  mdx_.reset();
  mdxTags_.clear();
  ndx_.clear();
  const OwnedIndexFiles owned = ndxFilesOf(path_, header_);
  if (!owned.unclear.empty()) refuse(TableError::Kind::NotSupported, "table " + tableName() + " is not written: " + owned.unclear[0].why);
  for (const NdxFile& ndx : ndxFilesBeside(path_)) {
    if (std::find(owned.files.begin(), owned.files.end(), ndx.path) != owned.files.end()) continue;
    if (findBeside(ndx.path, ".dbf")) continue;  // named after another table: that table's
    if (expressionNamesAField(ndx.key, header_))
      refuse(TableError::Kind::NotSupported,
             "table " + tableName() + " may be indexed by " + ndx.path.filename().string() +
                 (ndx.key.empty() ? "" : " (key " + storage::printable(ndx.key) + ")") +
                 ", an .NDX index that would become stale; writing it is not supported");
  }
  for (const std::filesystem::path& path : owned.files) {
    auto file = std::make_unique<storage::JournaledFile>(path, true);
    if (!file->writable()) refuse(TableError::Kind::Access, "index file " + path.string() + " is read-only");
    auto ndx = std::make_unique<NdxIndex>(*file);
    try {
      NdxKey key(*ndx, header_);
      if (const std::string why = ndxOrderProblem(*ndx, ndx->walk()); !why.empty()) refuse(TableError::Kind::NotSupported, why);
      ndx_.push_back({std::move(file), std::move(ndx), std::move(key)});
    } catch (const TableError& e) {
      refuse(e.kind(), std::string(e.what()) + "; table " + tableName() + " is not written");
    }
  }
  const std::optional<std::filesystem::path> found = findBeside(path_, ".mdx");
  if (header_.bothIndexFamilies)
    refuse(TableError::Kind::NotSupported, "table " + tableName() + " is not written: " + bothIndexFamiliesReason(path_, header_));
  // A .cdx beside a dBASE table: its program keeps it, we could not.
  if (!foxPro()) {
    if (const auto cdx = findBeside(path_, ".cdx"))
      refuse(TableError::Kind::NotSupported, "table " + tableName() + " has index file " + cdx->filename().string() +
                                                 " that would become stale; writing it is not supported");
  }
  // Byte 28 is the production MDX flag of dBASE, table flags in FoxPro
  // (docs/formats/dbase.md §1.2).
  const bool production = header_.tableFlags == 1 && !foxPro();
  if (production && !found)
    refuse(TableError::Kind::NotSupported, "table " + tableName() + " is not written: " + missingMdxReason(path_, header_));
  if (!found) return;
  if (!production)
    refuse(TableError::Kind::NotSupported, "table " + tableName() + " has index file " + found->filename().string() +
                                               " that its header does not claim; it would become stale, so the "
                                               "table is not written");
  mdx_ = std::make_unique<storage::JournaledFile>(*found, true);
  if (!mdx_->writable()) refuse(TableError::Kind::Access, "index file " + found->string() + " " + mdx_->readOnlyReason());
  const MdxFile mdx(*mdx_);
  // A level 7 table's index is rebuilt only in the dBASE IV layout we write.
  if (header_.dialect == Dialect::DBase7)
    if (const std::string why = unverifiedLevel7Layout(mdx); !why.empty())
      refuse(TableError::Kind::NotSupported, "table " + tableName() + " is not written: " + why);
  mdxTags_ = mdx.tags();
  for (const MdxTag& tag : mdxTags_) {
    std::string why;
    const std::optional<KeyExpression> key = KeyExpression::parse(tag.expression, header_, &why);
    if (!tag.forExpression.empty())
      why = "it has a FOR clause (" + storage::printable(tag.forExpression) + ")";
    else if (key && (key->keyType() != tag.keyType || key->keyLength() != tag.keyLength))
      why = "its keys do not have the type and length the expression gives";
    else if (key)
      continue;
    refuse(TableError::Kind::NotSupported, "index tag " + storage::printable(tag.name) + " (" +
                                               storage::printable(tag.expression) + ") in " +
                                               found->filename().string() + " cannot be kept current: " + why +
                                               "; table " + tableName() + " is not written");
  }
}

void DbaseTable::reloadRecordCount() {
  std::uint8_t count[4];
  if (dbf_->read(kCountOffset, count, 4) == 4)
    header_.storedRecordCount = le32(count);
  recordCount_ = header_.recordsIn(dbf_->size());
  // Fewer records than the header counts: the file was cut short, and rows
  // would go missing without a word.
  if (recordCount_ < header_.storedRecordCount)
    throw TableError(TableError::Kind::Corruption,
                     "damaged dBASE table " + tableName() + ": the header counts " +
                         std::to_string(header_.storedRecordCount) + " records but the file holds " +
                         std::to_string(recordCount_) + " (it was cut short)");
}

void DbaseTable::begin() {
  if (journal_.active()) throw TableError(TableError::Kind::IO, "a transaction is already open on " + tableName());
  reopenMemoIfChanged();
  refuseWritesIfUnsafe();
  openIndexesForWrite();
  openCompoundIndex();
  openIndexFilesOfAnyName();
  std::vector<storage::JournaledFile*> files{dbf_.get()};
  if (memoStore_) files.push_back(memoStore_.get());
  if (mdx_) files.push_back(mdx_.get());
  if (indexStore_) files.push_back(indexStore_.get());
  for (const OpenNtx& n : ntx_) files.push_back(n.file.get());
  for (const OpenNdx& n : ndx_) files.push_back(n.file.get());
  for (const OpenCdx& c : otherCdx_) files.push_back(c.file.get());
  for (const OpenIdx& i : nonCompactIdx_) files.push_back(i.file.get());
  if (const std::size_t others = ntx_.size() + ndx_.size() + otherCdx_.size() + nonCompactIdx_.size();
      files.size() > storage::kMostJournaledFiles)
    refuse(TableError::Kind::NotSupported, "table " + tableName() + " has " + std::to_string(others) +
                                                " index files of other names (.ntx, .NDX, .idx, .cdx), more than one write "
                                               "can keep (" +
                                               std::to_string(storage::kMostJournaledFiles - (files.size() - others)) +
                                               "); it is not written");
  journal_.begin(files);
  try {
    reloadRecordCount();  // another program may have appended since we opened
  } catch (...) {
    journal_.rollback();
    throw;
  }
  stamped_ = false;
  scanColumns_.reset();
}

// Every update of the transaction changes the same columns: they are listed
// once, not for each row.
void DbaseTable::beginUpdateScan(const std::vector<bool>& unchanged) {
  begin();
  scanColumns_ = changedColumns(true, unchanged);
}

// The index files of any name that are the table's (index_ownership.h),
// other than .NDX (openIndexesForWrite): .ntx files whose keys we compute
// as Clipper does and that are in byte order, .cdx files not named after a
// table and .idx files whose keys we compute as FoxPro does. Anything else
// stops the write before it starts, naming the file and its key. Read
// afresh for every transaction.
void DbaseTable::openIndexFilesOfAnyName() {
  ntx_.clear();
  const OwnedIndexFiles found = ntxFilesOf(path_, header_);
  if (!found.unclear.empty()) refuse(TableError::Kind::NotSupported, "table " + tableName() + " is not written: " + found.unclear[0].why);
  for (const std::filesystem::path& path : found.files) {
    auto file = std::make_unique<storage::JournaledFile>(path, true);
    if (!file->writable()) refuse(TableError::Kind::Access, "index file " + path.string() + " is read-only");
    auto ntx = std::make_unique<NtxFile>(*file);
    try {
      KeyExpression key = ntxKeyExpression(*ntx, header_);
      if (const std::string why = ntx->orderProblem(); !why.empty()) refuse(TableError::Kind::NotSupported, why);
      if (const std::string why = ntxCaseProblem(*ntx, key, header_, recordCount_,
                                                 [this](std::uint64_t first, std::uint64_t count, std::uint8_t* out) {
                                                   return readRecords(first, count, out);
                                                 });
          !why.empty())
        refuse(TableError::Kind::NotSupported, why);
      ntx_.push_back({std::move(file), std::move(ntx), std::move(key)});
    } catch (const TableError& e) {
      refuse(e.kind(), std::string(e.what()) + "; table " + tableName() + " is not written");
    }
  }
  // Harbour's .nsx and a non-production .MDX: not written by this program.
  if (const std::vector<UnkeptIndex> unkept = unkeptIndexesOf(path_, header_); !unkept.empty())
    refuse(TableError::Kind::NotSupported, "table " + tableName() + " may be indexed by " +
                                               unkept[0].path.filename().string() + " (key " + unkept[0].keys +
                                               "), an index this program does not keep current; it would go stale, "
                                               "so the table is not written");
  // Compound indexes (.cdx) not named after a table, whose keys name this
  // table's fields: rebuilt at commit as a structural one is.
  otherCdx_.clear();
  const OwnedIndexFiles compound = cdxFilesOf(path_, header_);
  if (!compound.unclear.empty())
    refuse(TableError::Kind::NotSupported, "table " + tableName() + " is not written: " + compound.unclear[0].why);
  for (const std::filesystem::path& path : compound.files) {
    auto file = std::make_unique<storage::JournaledFile>(path, true);
    if (!file->writable()) refuse(TableError::Kind::Access, "index file " + path.string() + " is read-only");
    auto index = std::make_unique<CompoundIndex>(*file, header_, *page_);  // refuses, naming the tag, what it cannot rebuild
    otherCdx_.push_back({std::move(file), std::move(index)});
  }
  // FoxPro's .idx files: a compact one is rebuilt as the one tag of a
  // compound index, a non-compact one by NonCompactIdx (idx_file.h).
  nonCompactIdx_.clear();
  const OwnedIndexFiles idx = idxFilesOf(path_, header_);
  if (!idx.unclear.empty()) refuse(TableError::Kind::NotSupported, "table " + tableName() + " is not written: " + idx.unclear[0].why);
  for (const std::filesystem::path& path : idx.files) {
    auto file = std::make_unique<storage::JournaledFile>(path, true);
    if (!file->writable()) refuse(TableError::Kind::Access, "index file " + path.string() + " is read-only");
    if (idxIsCompact(path)) {
      auto index = std::make_unique<CompoundIndex>(*file, header_, *page_, CompoundIndex::SingleTag{});  // refuses, naming the tag, what it cannot rebuild
      otherCdx_.push_back({std::move(file), std::move(index)});
      continue;
    }
    try {
      auto index = std::make_unique<NonCompactIdx>(*file, header_, *page_);
      nonCompactIdx_.push_back({std::move(file), std::move(index)});
    } catch (const TableError& e) {
      refuse(e.kind(), std::string(e.what()) + "; table " + tableName() + " is not written");
    }
  }
}

// Read afresh for every transaction: another program may have changed it.
void DbaseTable::openCompoundIndex() {
  index_.reset();
  indexStore_.reset();
  const std::optional<std::filesystem::path> found = foxPro() ? findBeside(path_, ".cdx") : std::nullopt;
  if (!found) return;
  indexStore_ = std::make_unique<storage::JournaledFile>(*found, true);
  if (!indexStore_->writable())
    refuse(TableError::Kind::Access, "index file " + found->string() + " " + indexStore_->readOnlyReason());
  index_ = std::make_unique<CompoundIndex>(*indexStore_, header_, *page_);
}

void DbaseTable::requireTransaction(const char* what) const {
  if (!journal_.active())
    throw TableError(TableError::Kind::IO, std::string("internal error: ") + what + " outside a transaction on " + tableName());
}

// Record `id`, which must exist and be live, and its index. An update run
// as a scan finds it in the scan's buffer; else it is read into oldRecord_.
const std::uint8_t* DbaseTable::liveRecord(RowId id, std::uint64_t& index) {
  const bool exists = id >= 1 && static_cast<std::uint64_t>(id) <= recordCount_;
  index = exists ? static_cast<std::uint64_t>(id - 1) : 0;
  const std::uint8_t* record = nullptr;
  if (exists)
    for (const DbaseCursor* c : cursors_)
      if ((record = c->heldRecord(index))) break;
  if (exists && !record) {
    oldRecord_.resize(header_.recordLength);
    if (readRecords(index, 1, oldRecord_.data()) == 1) record = oldRecord_.data();
  }
  if (!record || record[0] == '*')
    throw TableError(TableError::Kind::Value, "record " + std::to_string(id) + " of table " + tableName() +
                                                  " does not exist or was deleted");
  return record;
}

// Fills `record` from `row`. With `old`, a column marked unchanged, or whose
// new value equals the one stored, keeps its bytes exactly (padding, '?'
// logicals, memo blocks); a column marked unchanged is not even decoded.
void DbaseTable::encodeRow(const std::vector<Value>& row, std::vector<std::uint8_t>& record, const std::uint8_t* old,
                           const std::vector<bool>& unchanged, std::int64_t rowNumber) {
  if (row.size() != columns_.size())
    throw TableError(TableError::Kind::Value, "table " + tableName() + " has " + std::to_string(columns_.size()) +
                                                  " columns, the row has " + std::to_string(row.size()));
  // Only the columns the row changes are looked at: an update of one field
  // of a wide table costs that field, not the record.
  const std::size_t columnCount = row.size();
  const std::vector<std::size_t>& todo = changedColumns(old != nullptr, unchanged);
  std::vector<const Value*>& values = rowValues_;  // the changed columns' values in their columns' forms
  values.resize(columnCount);
  coercedValues_.resize(columnCount);
  for (std::size_t i : todo) values[i] = &storage::coerce(row[i], columns_[i], tableName(), coercedValues_[i]);
  const auto storedValueIs = [&](std::size_t i) {
    try {
      return fieldValue(static_cast<int>(i), old, rowNumber) == *values[i];
    } catch (const TableError&) {
      return false;  // bytes that do not decode are replaced by the new value
    }
  };
  // Plain fields first, so that a value that does not fit stops the row
  // before any memo is appended.
  bool memoToWrite = false;
  for (std::size_t i : todo) {
    const ColumnWrite& write = columnWrite_[i];
    if (write.memo) {
      memoToWrite = true;
      continue;
    }
    const Field& field = header_.fields[static_cast<std::size_t>(columnField_[i])];
    if (old && !write.bytesFirst && storedValueIs(i)) continue;
    if (write.autoIncrement && (old || !values[i]->isNull()))
      throw TableError(TableError::Kind::Value, "field " + field.name + " of table " + tableName() +
                                                    " is an autoincrement: the table assigns its values");
    const auto encode = [&] {
      // FoxPro's binary types are written as FoxPro writes them in any table
      // but a level 7 one (whose I and @ differ).
      if (header_.dialect != Dialect::DBase7)
        encodeFoxProField(header_, field, *values[i], *page_, record.data(), tableName());
      else
        encodeField(field, *values[i], *page_, record.data(), tableName());
    };
    if (!old || !write.bytesFirst) {
      encode();
      continue;
    }
    // Encoded first, then compared: stored bytes as we write an integer
    // stand for it alone, so an integer's new bytes differ from them
    // exactly when its value does; the same bytes change nothing. Else the
    // stored value decides, as above.
    const auto at = static_cast<std::size_t>(field.offset), length = static_cast<std::size_t>(field.length);
    try {
      encode();
    } catch (const TableError&) {
      if (!storedValueIs(i)) throw;
      std::memcpy(record.data() + at, old + at, length);
      continue;
    }
    if (values[i]->isInteger() && holdsEncodedInteger(field, old)) continue;
    if (std::memcmp(record.data() + at, old + at, length) == 0) continue;
    if (storedValueIs(i)) std::memcpy(record.data() + at, old + at, length);
  }
  if (!memoToWrite) return;
  std::vector<std::size_t> memoColumns;
  for (std::size_t i : todo)
    if (columnWrite_[i].memo && !(old && storedValueIs(i))) memoColumns.push_back(i);
  std::vector<std::string> memos(columns_.size());
  for (std::size_t i : memoColumns) {
    const Field& field = header_.fields[static_cast<std::size_t>(columnField_[i])];
    if (!memo_ && (old || !values[i]->isNull())) refuseMissingMemo(field, "write");
    if (field.length < 10 && !(header_.dialect == Dialect::VisualFoxPro && field.length == 4))
      throw TableError(TableError::Kind::NotSupported, "memo field " + field.name + " of table " + tableName() +
                                                           " is narrower than 10 characters; it is not written");
    memos[i] = memoBytes(field, columns_[i], *values[i], *page_, header_.memoStyle, tableName());
  }
  for (std::size_t i : memoColumns) {
    const Field& field = header_.fields[static_cast<std::size_t>(columnField_[i])];
    const std::uint32_t block = memos[i].empty() ? 0 : memo_->append(memos[i], fptBlockType(field));
    // A new memo bounds the one before it. Kept in order rather than found
    // again: a statement writing memos would scan the table once a row.
    if (block && memoStarts_) memoStarts_->insert(std::upper_bound(memoStarts_->begin(), memoStarts_->end(), block), block);
    if (foxPro())
      encodeFoxProMemoBlock(header_, field, block, values[i]->isNull(), record.data());
    else
      encodeMemoBlock(field, block, record.data(), header_.dialect);
  }
}

// The columns a row changes: all for an insert, those not marked unchanged
// for an update.
const std::vector<std::size_t>& DbaseTable::changedColumns(bool update, const std::vector<bool>& unchanged) {
  if (update && scanColumns_) return *scanColumns_;
  changedColumns_.clear();
  const std::size_t flagged = update ? std::min(unchanged.size(), columns_.size()) : 0;
  auto isUnchanged = unchanged.begin();  // walked, not indexed: one bit test per column
  for (std::size_t i = 0; i < columns_.size(); ++i)
    if (!(i < flagged && *isUnchanged++)) changedColumns_.push_back(i);
  return changedColumns_;
}

void DbaseTable::writeRecord(std::uint64_t index, const std::uint8_t* bytes, std::size_t length) {
  dbf_->write(header_.headerLength + index * header_.recordLength, bytes, length);
  if (cursors_.empty()) return;
  if (length == header_.recordLength) {
    for (DbaseCursor* c : cursors_) c->recordWritten(index, bytes);
    return;
  }
  std::vector<std::uint8_t> record(header_.recordLength);
  readRecords(index, 1, record.data());
  for (DbaseCursor* c : cursors_) c->recordWritten(index, record.data());
}

void DbaseTable::stampHeader() {
  if (stamped_) return;
  std::uint8_t date[3];
  todayStamp(date);
  dbf_->write(kDateOffset, date, 3);
  stamped_ = true;
}

// Visual FoxPro hands out the next value of an autoincrement field's
// descriptor and advances it by the step stored beside it
// (docs/formats/dbase.md §2.1); level 7 by one.
void DbaseTable::assignAutoIncrements(std::uint8_t* record) {
  const bool level7 = header_.dialect == Dialect::DBase7;
  for (std::size_t i = 0; i < header_.fields.size(); ++i) {
    const Field& field = header_.fields[i];
    if (!isAutoIncrement(header_, field)) continue;
    const std::uint64_t at = level7 ? level7AutoIncrementOffset(i) : autoIncrementOffset(i);
    std::uint8_t counter[5];
    if (dbf_->read(at, counter, 5) != 5)
      throw TableError(TableError::Kind::Corruption, "damaged table " + tableName() + ": the header is cut short");
    const std::uint32_t next = le32(counter);
    if (level7) {
      if (next > INT32_MAX)
        throw TableError(TableError::Kind::Value, "autoincrement field " + field.name + " of table " + tableName() +
                                                      " has no values left");
      encodeField(field, Value::integer(next), *page_, record, tableName());
    } else {
      putLe32(record + field.offset, next);
    }
    putLe32(counter, next + (level7 ? 1 : counter[4]));
    dbf_->write(at, counter, 4);
  }
}

RowId DbaseTable::insert(const std::vector<Value>& row) {
  requireTransaction("insert");
  if (recordCount_ >= 0xFFFFFFFFull)
    throw TableError(TableError::Kind::Value, "table " + tableName() + " cannot hold more records");
  std::vector<std::uint8_t> record(header_.recordLength, ' ');
  for (const Field& field : header_.fields)  // _NullFlags starts with no bit set
    if (field.hidden()) std::fill_n(record.begin() + field.offset, field.length, 0);
  encodeRow(row, record, nullptr, {}, static_cast<std::int64_t>(recordCount_) + 1);
  assignAutoIncrements(record.data());
  record[0] = ' ';
  const std::uint64_t index = recordCount_;
  record.push_back(0x1A);  // end-of-data marker after the last record
  dbf_->write(header_.headerLength + index * header_.recordLength, record.data(), record.size());
  ++recordCount_;
  header_.storedRecordCount = static_cast<std::uint32_t>(recordCount_);
  std::uint8_t count[4];
  putLe32(count, header_.storedRecordCount);
  dbf_->write(kCountOffset, count, 4);
  stampHeader();
  return static_cast<RowId>(index) + 1;
}

void DbaseTable::update(RowId id, const std::vector<Value>& row, const std::vector<bool>& unchanged) {
  requireTransaction("update");
  std::uint64_t index;
  // Encoded into a copy: the old bytes may be the file's window, which
  // must hold them until the write below takes them.
  const std::uint8_t* old = liveRecord(id, index);
  std::vector<std::uint8_t>& record = newRecord_;
  record.assign(old, old + header_.recordLength);
  encodeRow(row, record, old, unchanged, id);
  if (std::memcmp(record.data(), old, record.size()) == 0) return;
  writeRecord(index, record.data(), record.size());
  stampHeader();
}

void DbaseTable::remove(RowId id) {
  requireTransaction("delete");
  std::uint64_t index;
  liveRecord(id, index);
  const std::uint8_t deleted = '*';
  writeRecord(index, &deleted, 1);
  stampHeader();
}

void DbaseTable::commit() {
  if (stamped_) {  // something was written: every index is built again from the records
    try {
      // Clipper's and Harbour's readers lock an index to seek in it: none
      // reads one of these half written.
      std::vector<std::filesystem::path> others;
      for (const OpenNtx& n : ntx_) others.push_back(n.file->path());
      for (const OpenNdx& n : ndx_) others.push_back(n.file->path());
      for (const OpenCdx& c : otherCdx_) others.push_back(c.file->path());
      for (const OpenIdx& i : nonCompactIdx_) others.push_back(i.file->path());
      if (indexStore_) others.push_back(indexStore_->path());
      indexLocks_.acquire(others);
      if (index_) {
        index_->rebuild(recordCount_, [this](std::uint64_t first, std::size_t count, std::uint8_t* records) {
          if (readRecords(first, count, records) != count)
            throw TableError(TableError::Kind::IO, "records " + std::to_string(first + 1) + "-" +
                                                       std::to_string(first + count) + " of " + tableName() +
                                                       " cannot be read");
        });
      }
      if (mdx_) {
        const std::vector<std::uint8_t> bytes =
            buildMdx(storage::asciiUpper(path_.stem().string()), header_, mdxTags_, recordCount_,
                     [this](std::uint64_t first, std::uint64_t count, std::uint8_t* out) {
                       return readRecords(first, count, out);
                     },
                     tableName());
        mdx_->write(0, bytes.data(), bytes.size());
      }
      for (const OpenNtx& n : ntx_) {
        std::vector<std::uint8_t> bytes = n.ntx->build(ntxEntriesOf(
            *n.ntx, n.key, recordCount_, header_.recordLength,
            [this](std::uint64_t first, std::uint64_t count, std::uint8_t* out) { return readRecords(first, count, out); }));
        // The file cannot shrink inside a transaction: pages past the new tree are zeroed.
        if (bytes.size() < n.file->size()) bytes.resize(static_cast<std::size_t>(n.file->size()), 0);
        n.file->write(0, bytes.data(), bytes.size());
      }
      const auto readAll = [this](std::uint64_t first, std::size_t count, std::uint8_t* records) {
        if (readRecords(first, count, records) != count)
          throw TableError(TableError::Kind::IO, "records " + std::to_string(first + 1) + "-" +
                                                     std::to_string(first + count) + " of " + tableName() + " cannot be read");
      };
      for (const OpenCdx& c : otherCdx_) c.index->rebuild(recordCount_, readAll);
      for (const OpenIdx& i : nonCompactIdx_) i.index->rebuild(recordCount_, readAll);
      for (const OpenNdx& n : ndx_) {
        std::vector<std::uint8_t> bytes = n.ndx->build(ndxEntriesOf(
            *n.ndx, n.key, recordCount_, header_.recordLength,
            [this](std::uint64_t first, std::uint64_t count, std::uint8_t* out) { return readRecords(first, count, out); }));
        if (bytes.size() < n.file->size()) bytes.resize(static_cast<std::size_t>(n.file->size()), 0);
        n.file->write(0, bytes.data(), bytes.size());
      }
    } catch (...) {
      rollback();
      throw;
    }
  }
  journal_.commit();
  indexLocks_.release();
  if ((foxPro() ? bool(index_) : bool(mdx_)) && stamped_) productionLookups_->rebuilt();
  if (!ntx_.empty() && stamped_) ntxLookups_->rebuilt();
  if ((!ndx_.empty() || !otherCdx_.empty() || !nonCompactIdx_.empty()) && stamped_) otherLookups_->rebuilt();
  mdx_.reset();
  ntx_.clear();
  ndx_.clear();
  otherCdx_.clear();
  nonCompactIdx_.clear();
  if (memoStore_) memoSeen_ = storage::FileIdentity::of(memoPath_);  // our own change
}

void DbaseTable::rollback() {
  journal_.rollback();
  indexLocks_.release();
  mdx_.reset();
  memoStarts_.reset();  // the memos the transaction added are gone
  ntx_.clear();
  ndx_.clear();
  otherCdx_.clear();
  nonCompactIdx_.clear();
  for (DbaseCursor* c : cursors_) c->forgetBuffer();
  if (memoStore_) memoSeen_ = storage::FileIdentity::of(memoPath_);
  reloadRecordCount();
}

}  // namespace

std::filesystem::path journalPathFor(const std::filesystem::path& file) {
  std::filesystem::path journal = file;
  journal += storage::kJournalSuffix;
  return journal;
}

bool hasInterruptedWrite(const std::filesystem::path& file) {
  std::error_code ec;
  return std::filesystem::symlink_status(journalPathFor(file), ec).type() != std::filesystem::file_type::not_found ||
         storage::hasLeftoverNewVersions(file) || storage::hasScriptLeftovers(file);
}

namespace {

// While the header comes to claim a new index file, or stops claiming one
// that goes, that file also has the name `<index>.new~` (see
// table_definition.cpp). Both names on one file after a crash are this
// program's unfinished step, settled by the header, the journal's work
// done: an index it claims stays, one it does not goes; the second name
// goes either way (removeLeftoverNewVersions).
void settleIndexClaim(const std::filesystem::path& file) {
  const Header header = [&] {
    storage::JournaledFile dbf(file, false);
    return readHeader(dbf);
  }();
  const bool foxPro = header.dialect == Dialect::FoxPro || header.dialect == Dialect::VisualFoxPro;
  // Byte 28: bit 0x01 a structural .cdx (FoxPro), 1 a production .MDX (dBASE IV on).
  const std::optional<std::filesystem::path> index = findBeside(file, foxPro ? ".cdx" : ".mdx");
  if (!index || (foxPro ? (header.tableFlags & 0x01) != 0 : header.tableFlags == 1)) return;
  const std::filesystem::path secondName = std::filesystem::path(*index) += ".new~";
  if (storage::entryType(*index) != storage::EntryType::File || storage::entryType(secondName) != storage::EntryType::File ||
      !storage::FileIdentity::of(*index).sameFileAs(storage::FileIdentity::of(secondName)))
    return;
  try {
    storage::removeFile(*index);
  } catch (const storage::OsError& e) {
    throw TableError(TableError::Kind::IO, "cannot remove " + index->string() + ", left unclaimed by an interrupted write: " +
                                               e.reason());
  }
}

}  // namespace

void recoverInterruptedWrite(const std::filesystem::path& file) {
  storage::Journal::recover(journalPathFor(file));
  if (storage::hasLeftoverNewVersions(file)) settleIndexClaim(file);
  storage::removeLeftoverNewVersions(file);
}

std::string tableCodePage(const std::filesystem::path& file, const Header& header, const std::string& fallbackCodePage) {
  return tableCodePage(findBeside(file, ".cpg"), header.driverName, header.driverId, fallbackCodePage);
}

std::unique_ptr<storage::Table> openDbaseTable(const std::filesystem::path& file, const storage::OpenOptions&,
                                              const std::string& fallbackCodePage) {
  return std::make_unique<DbaseTable>(file, fallbackCodePage);
}

}  // namespace dbase
