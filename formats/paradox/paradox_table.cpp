#include "formats/paradox/paradox_table.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "formats/paradox/binary_file.h"
#include "formats/paradox/blob_file.h"
#include "formats/paradox/data_blocks.h"
#include "formats/paradox/encryption.h"
#include "formats/paradox/field_codec.h"
#include "formats/paradox/primary_index.h"
#include "formats/paradox/secondary_index.h"
#include "formats/paradox/table_files.h"
#include "formats/paradox/table_header.h"
#include "storage/errors.h"
#include "storage/journal.h"

namespace paradox {
namespace fs = std::filesystem;
using storage::Bytes;
using storage::Column;
using storage::ColumnKind;
using storage::RowId;
using storage::TableError;
using storage::Value;

namespace {

constexpr RowId kInsertedBase = RowId(1) << 40;
using Record = std::vector<std::uint8_t>;
using Key = std::vector<std::uint8_t>;

RowId fileRowId(int block, int index) { return (static_cast<RowId>(block) << 16) | index; }

// A row changed or added in the open transaction: its encoded record and,
// for blob fields given a new value that does not fit the record, the bytes
// to store in the blob file.
struct PendingRow {
  Record record;
  std::map<int, Bytes> newBlobs;  // field index -> stored bytes
  bool keyChanged = false;        // a table row given another key: it moves
};

class ParadoxTable;

class ParadoxCursor : public storage::Cursor {
 public:
  ParadoxCursor(ParadoxTable& table, int startBlock, Key skipBelow = {}, Key stopAfter = {}, bool bounded = false);
  bool next() override;
  RowId rowId() const override { return id_; }
  Value value(int column) override;

 private:
  ParadoxTable& table_;
  ChainWalker walker_;
  Block block_;
  int index_ = -1;
  bool inChain_ = true;
  std::size_t insertedEnd_;
  std::size_t insertedPos_ = 0;
  Key skipBelow_;  // file rows whose key prefix is smaller are passed over
  Key stopAfter_;  // the scan ends at the first file row whose key prefix is greater
  bool bounded_;
  RowId id_ = -1;
  const std::uint8_t* record_ = nullptr;
  const PendingRow* pending_ = nullptr;
};

class ParadoxTable : public storage::Table {
 public:
  ParadoxTable(const fs::path& path, const storage::OpenOptions& options) : path_(path), options_(options) {
    storage::Journal::recover(journalPath());  // an in-place write interrupted by a crash
    recoverReplace(path_);
    load();
  }

  const fs::path& path() const override { return path_; }
  const std::vector<Column>& columns() const override { return columns_; }
  int keyColumnCount() const override { return header_.fileType == kKeyedTable ? header_.keyFields : 0; }
  std::int64_t estimatedRowCount() const override {
    std::int64_t n = header_.numRecords;
    for (const auto& [id, row] : changed_)
      if (!row) --n;
    for (const auto& row : inserted_)
      if (row) ++n;
    return n;
  }

  std::unique_ptr<storage::Cursor> scan(const storage::KeyRange& range) override;
  void begin() override;
  RowId insert(const std::vector<Value>& row) override;
  void update(RowId id, const std::vector<Value>& row) override;
  void remove(RowId id) override;
  void commit() override;
  void rollback() override { endTransaction(); }

  // For cursors.
  const TableHeader& header() const { return header_; }
  const BlockReader& reader() const { return *reader_; }
  const std::map<RowId, std::optional<PendingRow>>& changed() const { return changed_; }
  const std::vector<std::optional<PendingRow>>& inserted() const { return inserted_; }
  Value decodeColumn(int column, const std::uint8_t* record, const PendingRow* pending) const;

 private:
  void load();
  void checkPassword();
  [[noreturn]] void fail(TableError::Kind kind, const std::string& what) const {
    throw TableError(kind, what);
  }
  std::string name() const { return path_.filename().string(); }
  fs::path journalPath() const { return fs::path(path_.string() + ".tsj"); }
  void requireTransaction() const;
  void requireRowSize(const std::vector<Value>& row) const;
  Key keyOf(const std::uint8_t* record) const { return Key(record, record + header_.keySize()); }
  bool keyed() const { return keyColumnCount() > 0; }

  // The record of a row as it stands in the transaction; null when deleted.
  const std::uint8_t* currentRecord(RowId id, Record& buffer, const PendingRow** pending) const;
  PendingRow encodeRow(const std::vector<Value>& row, const std::uint8_t* old, const PendingRow* oldPending);
  bool hasBlobInFile(const std::uint8_t* record) const;
  void checkUniqueKey(const Key& key, RowId self);
  [[noreturn]] void refuseNewKey() const;
  [[noreturn]] void refuseIndexChange(const SecondaryIndex& index) const;
  std::optional<RowId> findKeyInFile(const Key& key) const;
  std::string describeKey(const Key& key) const;
  void endTransaction();
  // Writes the new table (and blob file, primary index); returns the new
  // primary index tie for the secondary indexes.
  std::uint8_t writeTable(const fs::path& dbOut, const fs::path* mbOut, const fs::path* pxOut);
  void storeBlobs(Record& record, const PendingRow* pending, BlobWriter& blobs) const;
  bool canCommitInPlace() const;
  void commitInPlace();

  fs::path path_;
  storage::OpenOptions options_;
  TableFiles files_;
  BinaryFile file_;
  TableHeader header_;
  std::unique_ptr<BlockReader> reader_;
  std::optional<codepage::CodePage> page_;
  std::unique_ptr<BlobReader> blobs_;
  std::optional<PrimaryIndex> index_;
  std::vector<Column> columns_;
  mutable Block lastBlock_;  // of currentRecord()

  bool inTransaction_ = false;
  std::map<RowId, std::optional<PendingRow>> changed_;  // nullopt: deleted
  std::vector<std::optional<PendingRow>> inserted_;     // nullopt: inserted, then deleted
  std::map<Key, RowId> pendingKeys_;                    // keys of changed and inserted rows
  std::uint32_t autoIncrement_ = 0;
  bool blobsTouched_ = false;  // the blob file must be rewritten
  bool keyOrderKnown_ = true;  // new keys can be put in their place
  bool indexEntriesChanged_ = false;  // an update changed a secondary index entry
  std::vector<SecondaryIndex> secondaries_;
};

// ---------------------------------------------------------------------------

void ParadoxTable::load() {
  files_ = findTableFiles(path_);
  file_ = BinaryFile(path_, BinaryFile::Mode::Read);
  header_ = readTableHeader(file_);
  if (header_.fileType != kKeyedTable && header_.fileType != kUnkeyedTable)
    fail(TableError::Kind::Corruption, "File " + path_.string() + " is not a Paradox table (file type " +
                                           std::to_string(header_.fileType) + ")");
  checkPassword();
  reader_ = std::make_unique<BlockReader>(file_, header_);
  page_.emplace(codePageName(header_));
  columns_.clear();
  bool needsBlobs = false;
  for (const Field& f : header_.fields) {
    columns_.push_back(columnFor(f));
    needsBlobs = needsBlobs || isBlobType(f.type);
  }
  blobs_.reset();
  if (needsBlobs && !files_.blobs.empty()) blobs_ = std::make_unique<BlobReader>(files_.blobs, header_.encryptionKey);
  index_.reset();
  lastBlock_ = Block();
  if (header_.fileType == kKeyedTable) index_ = PrimaryIndex::open(files_.primaryIndex, header_);
}

void ParadoxTable::checkPassword() {
  if (header_.encryptionKey == 0) return;
  for (const std::string& password : options_.passwords)
    if (keyFromPassword(password) == header_.encryptionKey) return;
  fail(TableError::Kind::Access, "table " + path_.string() + " is password-protected");
}

Value ParadoxTable::decodeColumn(int column, const std::uint8_t* record, const PendingRow* pending) const {
  const Field& f = header_.fields.at(column);
  if (!isBlobType(f.type)) return decodeField(f, record + f.offset, *page_);
  Bytes stored;
  if (pending && pending->newBlobs.count(column)) stored = pending->newBlobs.at(column);
  else stored = readBlobField(f, record + f.offset, blobs_.get(), path_.string());
  if (stored.empty()) return Value::null();
  if (f.type == kMemo || f.type == kFormattedMemo)
    return Value::text(page_->decode(std::string_view(reinterpret_cast<const char*>(stored.data()), stored.size())));
  return Value::blob(withoutGraphicPrefix(f, std::move(stored)));
}

// ---------------------------------------------------------------------------
// Reading

ParadoxCursor::ParadoxCursor(ParadoxTable& table, int startBlock, Key skipBelow, Key stopAfter, bool bounded)
    : table_(table),
      walker_(table.reader(), startBlock),
      insertedEnd_(table.inserted().size()),
      skipBelow_(std::move(skipBelow)),
      stopAfter_(std::move(stopAfter)),
      bounded_(bounded) {}

bool ParadoxCursor::next() {
  const int recordSize = table_.header().recordSize;
  while (inChain_) {
    if (++index_ >= block_.count) {
      if (!walker_.next(block_)) {
        inChain_ = false;
        break;
      }
      index_ = -1;
      continue;
    }
    const std::uint8_t* record = block_.record(index_, recordSize);
    if (!skipBelow_.empty() && std::memcmp(record, skipBelow_.data(), skipBelow_.size()) < 0) continue;
    if (bounded_ && std::memcmp(record, stopAfter_.data(), stopAfter_.size()) > 0) {
      inChain_ = false;
      insertedEnd_ = 0;  // a bounded scan runs only without pending changes
      break;
    }
    id_ = fileRowId(block_.number, index_);
    auto it = table_.changed().find(id_);
    if (it == table_.changed().end()) {
      record_ = record;
      pending_ = nullptr;
      return true;
    }
    if (!it->second) continue;  // deleted
    pending_ = &*it->second;
    record_ = pending_->record.data();
    return true;
  }
  while (insertedPos_ < insertedEnd_) {
    const auto& row = table_.inserted()[insertedPos_++];
    if (!row) continue;
    id_ = kInsertedBase + static_cast<RowId>(insertedPos_ - 1);
    pending_ = &*row;
    record_ = pending_->record.data();
    return true;
  }
  return false;
}

Value ParadoxCursor::value(int column) {
  if (column < 0 || column >= static_cast<int>(table_.columns().size()))
    throw TableError(TableError::Kind::Value, "No column " + std::to_string(column) + " in table " +
                                                  table_.path().string());
  return table_.decodeColumn(column, record_, pending_);
}

std::unique_ptr<storage::Cursor> ParadoxTable::scan(const storage::KeyRange& range) {
  const int first = header_.firstBlock;
  if (range.empty() || !keyed() || !index_ || !changed_.empty() || !inserted_.empty())
    return std::make_unique<ParadoxCursor>(*this, first);
  // Encode the range's fixed leading key values and its bounds on the next
  // key column; a value that does not encode leaves the range unused.
  Key lower, upper;
  bool bounded = false;
  try {
    std::uint8_t buf[256];
    std::size_t k = 0;
    auto encodeKeyValue = [&](const Value& v, Key& out) {
      const Field& f = header_.fields[k];
      if (f.type == kAlpha && !header_.byteOrderSort()) return false;
      Value c = storage::coerce(v, columns_[k], name());
      if (c.isNull()) return false;
      encodeField(f, c, buf, *page_, name());
      out.insert(out.end(), buf, buf + f.size);
      return true;
    };
    for (; k < range.equal.size() && k < static_cast<std::size_t>(header_.keyFields); ++k) {
      Key part;
      if (!encodeKeyValue(range.equal[k], part)) return std::make_unique<ParadoxCursor>(*this, first);
      lower.insert(lower.end(), part.begin(), part.end());
    }
    upper = lower;
    bounded = !lower.empty();
    if (k < static_cast<std::size_t>(header_.keyFields)) {
      if (range.lower) {
        Key part;
        if (encodeKeyValue(range.lower->value, part)) lower.insert(lower.end(), part.begin(), part.end());
      }
      if (range.upper) {
        Key part;
        if (encodeKeyValue(range.upper->value, part)) {
          upper.insert(upper.end(), part.begin(), part.end());
          bounded = true;
        }
      }
    }
  } catch (const TableError&) {
    return std::make_unique<ParadoxCursor>(*this, first);
  }
  int start = lower.empty() ? first : index_->startBlock(lower);
  if (start == 0) start = first;
  return std::make_unique<ParadoxCursor>(*this, start, lower, upper, bounded);
}

// ---------------------------------------------------------------------------
// Transactions

void ParadoxTable::begin() {
  if (inTransaction_) fail(TableError::Kind::NotSupported, "Table " + path_.string() + " is already in a transaction");
  files_ = findTableFiles(path_);
  std::vector<SecondaryIndex> secondaries;
  for (const fs::path& p : files_.secondaryIndexes) {
    // Each .Xnn/.XGn goes with the .Ynn/.YGn of the same suffix.
    std::string ext = p.extension().string();
    if (std::toupper(static_cast<unsigned char>(ext[1])) != 'X') {
      std::string x = ext;
      x[1] = ext[1] == 'y' ? 'x' : 'X';
      bool paired = false;
      for (const fs::path& other : files_.secondaryIndexes)
        if (other.extension().string().size() == ext.size() && strcasecmp(other.extension().c_str(), x.c_str()) == 0)
          paired = true;
      if (!paired)
        fail(TableError::Kind::NotSupported, "The secondary index " + p.string() +
                                                 " has no .X file beside it; the table was not changed");
      continue;
    }
    fs::path y;
    for (const fs::path& other : files_.secondaryIndexes) {
      const std::string o = other.extension().string();
      if (o.size() == ext.size() && std::toupper(static_cast<unsigned char>(o[1])) == 'Y' &&
          strcasecmp(o.c_str() + 2, ext.c_str() + 2) == 0)
        y = other;
    }
    secondaries.emplace_back(p, y, header_);
  }
  // Text keys in a sort order we cannot reproduce: rows keep their places,
  // so they can change and go, but no row may take a new key.
  keyOrderKnown_ = true;
  if (keyed())
    for (int i = 0; i < header_.keyFields; ++i)
      if (header_.fields[i].type == kAlpha && !header_.byteOrderSort()) keyOrderKnown_ = false;
  if (header_.raw[0x38]) fail(TableError::Kind::Access, "Table " + path_.string() + " is marked read-only");
  const fs::path dir = path_.has_parent_path() ? path_.parent_path() : fs::path(".");
  for (const fs::path& p : {path_, files_.blobs, files_.primaryIndex})
    if (!p.empty() && ::access(p.c_str(), W_OK) != 0)
      fail(TableError::Kind::Access, "Table file " + p.string() + " is read-only");
  if (::access(dir.c_str(), W_OK) != 0)
    fail(TableError::Kind::Access, "The folder of table " + path_.string() + " is read-only");
  secondaries_ = std::move(secondaries);
  inTransaction_ = true;
  autoIncrement_ = header_.autoIncrement;
  blobsTouched_ = false;
}

void ParadoxTable::endTransaction() {
  inTransaction_ = false;
  changed_.clear();
  inserted_.clear();
  pendingKeys_.clear();
  blobsTouched_ = false;
  indexEntriesChanged_ = false;
  secondaries_.clear();
}

void ParadoxTable::requireTransaction() const {
  if (!inTransaction_)
    fail(TableError::Kind::NotSupported, "Table " + path_.string() + " is changed outside a transaction");
}

void ParadoxTable::requireRowSize(const std::vector<Value>& row) const {
  if (row.size() != columns_.size())
    fail(TableError::Kind::Value, "Table " + path_.string() + " has " + std::to_string(columns_.size()) +
                                      " columns, not " + std::to_string(row.size()));
}

const std::uint8_t* ParadoxTable::currentRecord(RowId id, Record& buffer, const PendingRow** pending) const {
  *pending = nullptr;
  if (id >= kInsertedBase) {
    const std::size_t i = static_cast<std::size_t>(id - kInsertedBase);
    if (i >= inserted_.size() || !inserted_[i]) return nullptr;
    *pending = &*inserted_[i];
    return (*pending)->record.data();
  }
  if (auto it = changed_.find(id); it != changed_.end()) {
    if (!it->second) return nullptr;
    *pending = &*it->second;
    return (*pending)->record.data();
  }
  const int block = static_cast<int>(id >> 16), index = static_cast<int>(id & 0xFFFF);
  if (id < 0 || block < 1 || block > reader_->blocksInFile()) return nullptr;
  // Updates come in scan order: keep the last block read.
  if (lastBlock_.number != block) reader_->read(block, lastBlock_);
  if (index >= lastBlock_.count) return nullptr;
  const std::uint8_t* record = lastBlock_.record(index, header_.recordSize);
  buffer.assign(record, record + header_.recordSize);
  return buffer.data();
}

bool ParadoxTable::hasBlobInFile(const std::uint8_t* record) const {
  for (const Field& f : header_.fields)
    if (isBlobType(f.type) && blobInFile(f, blobRefOf(f, record + f.offset))) return true;
  return false;
}

PendingRow ParadoxTable::encodeRow(const std::vector<Value>& row, const std::uint8_t* old,
                                   const PendingRow* oldPending) {
  PendingRow out;
  out.record.assign(header_.recordSize, 0);
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    const Field& f = header_.fields[i];
    std::uint8_t* dest = out.record.data() + f.offset;
    Value v = storage::coerce(row[i], columns_[i], name());
    if (f.type == kAutoIncrement && v.isNull() && !old) {
      v = Value::integer(static_cast<std::int64_t>(++autoIncrement_));
    }
    // An unchanged value keeps its stored bytes: nothing is lost to decoding
    // (milliseconds, BCD digits, blob addresses, trailing blanks).
    if (old && decodeColumn(static_cast<int>(i), old, oldPending) == v) {
      std::memcpy(dest, old + f.offset, f.size);
      if (oldPending && oldPending->newBlobs.count(static_cast<int>(i)))
        out.newBlobs[static_cast<int>(i)] = oldPending->newBlobs.at(static_cast<int>(i));
      continue;
    }
    if (f.type == kAutoIncrement && v.isInteger() && v.asInteger() > 0 &&
        static_cast<std::uint64_t>(v.asInteger()) > autoIncrement_ && v.asInteger() <= 2147483647)
      autoIncrement_ = static_cast<std::uint32_t>(v.asInteger());
    if (!isBlobType(f.type)) {
      encodeField(f, v, dest, *page_, name());
      continue;
    }
    if (f.type == kFormattedMemo && !v.isNull())
      fail(TableError::Kind::NotSupported, "Column " + f.name + " of table " + name() +
                                               " is a formatted memo, which this program cannot write");
    Bytes stored;
    if (v.isText()) {
      std::string bytes;
      if (!page_->encode(v.asText(), bytes))
        fail(TableError::Kind::Value, "Value for column " + f.name + " of table " + name() + " holds the character '" +
                                          codepage::firstUnencodable(*page_, v.asText()) + "' that code page " +
                                          page_->name() + " cannot store");
      stored.assign(bytes.begin(), bytes.end());
    } else if (v.isBlob()) {
      stored = withGraphicPrefix(f, v.asBlob());
    }
    if (stored.size() > 0x7FFFFFFF)
      fail(TableError::Kind::Value, "Value for column " + f.name + " of table " + name() + " is too large");
    const std::size_t leader = f.size - kBlobTrailerSize;
    if (!stored.empty() && stored.size() <= leader) {
      std::memcpy(dest, stored.data(), stored.size());
      put32(dest + leader + 4, static_cast<std::uint32_t>(stored.size()));
    } else if (!stored.empty()) {
      out.newBlobs[static_cast<int>(i)] = std::move(stored);
      blobsTouched_ = true;
    }
  }
  return out;
}

std::string ParadoxTable::describeKey(const Key& key) const {
  std::string text;
  for (int i = 0; i < header_.keyFields; ++i) {
    const Field& f = header_.fields[i];
    if (i) text += ", ";
    text += f.name + "=" + decodeField(f, key.data() + f.offset, *page_).describe();
  }
  return text;
}

std::optional<RowId> ParadoxTable::findKeyInFile(const Key& key) const {
  int start = header_.firstBlock;
  if (index_) {
    int fromIndex = index_->startBlock(key);
    if (fromIndex) start = fromIndex;
  }
  // Most keys are settled by the first block; it is often the one read last.
  if (start && lastBlock_.number != start) reader_->read(start, lastBlock_);
  ChainWalker walker(*reader_, start ? lastBlock_.next : 0);
  const Block* b = start ? &lastBlock_ : nullptr;
  Block further;
  while (b) {
    for (int i = 0; i < b->count; ++i) {
      const int c = std::memcmp(b->record(i, header_.recordSize), key.data(), key.size());
      if (c == 0) return fileRowId(b->number, i);
      if (c > 0) return std::nullopt;
    }
    b = walker.next(further) ? &further : nullptr;
  }
  return std::nullopt;
}

void ParadoxTable::refuseNewKey() const {
  fail(TableError::Kind::NotSupported,
       "Table " + path_.string() + " is keyed on text in the sort order '" + header_.sortOrderName +
           "', whose order this program cannot reproduce: rows can be changed or deleted, but not added or "
           "given another key");
}

void ParadoxTable::refuseIndexChange(const SecondaryIndex& index) const {
  fail(TableError::Kind::NotSupported,
       "The secondary index " + index.xPath().string() + " orders text in the sort order '" + header_.sortOrderName +
           "', which this program cannot reproduce: rows of " + path_.string() +
           " can be deleted, or changed in other fields, but not added or changed in the indexed field or key");
}

void ParadoxTable::checkUniqueKey(const Key& key, RowId self) {
  auto violation = [&] {
    fail(TableError::Kind::Constraint, "Key violation in " + path_.string() + ": a row with " + describeKey(key) +
                                           " already exists");
  };
  if (auto it = pendingKeys_.find(key); it != pendingKeys_.end() && it->second != self) violation();
  if (auto found = findKeyInFile(key); found && *found != self) {
    auto it = changed_.find(*found);
    const bool stillThere = it == changed_.end() || (it->second && keyOf(it->second->record.data()) == key);
    if (stillThere) violation();
  }
}

RowId ParadoxTable::insert(const std::vector<Value>& row) {
  requireTransaction();
  requireRowSize(row);
  const std::uint32_t autoBefore = autoIncrement_;
  const bool blobsBefore = blobsTouched_;
  try {
    PendingRow p = encodeRow(row, nullptr, nullptr);
    const RowId id = kInsertedBase + static_cast<RowId>(inserted_.size());
    if (keyed() && !keyOrderKnown_) refuseNewKey();
    for (const auto& index : secondaries_)
      if (!index.orderKnown()) refuseIndexChange(index);
    if (keyed()) {
      Key key = keyOf(p.record.data());
      checkUniqueKey(key, id);
      pendingKeys_[key] = id;
    }
    inserted_.push_back(std::move(p));
    return id;
  } catch (...) {
    autoIncrement_ = autoBefore;
    blobsTouched_ = blobsBefore;
    throw;
  }
}

void ParadoxTable::update(RowId id, const std::vector<Value>& row) {
  requireTransaction();
  requireRowSize(row);
  Record buffer;
  const PendingRow* oldPending = nullptr;
  const std::uint8_t* old = currentRecord(id, buffer, &oldPending);
  if (!old) fail(TableError::Kind::Value, "Row " + std::to_string(id) + " of table " + path_.string() + " does not exist");
  const bool blobsBefore = blobsTouched_;
  PendingRow p;
  try {
    p = encodeRow(row, old, oldPending);
  } catch (...) {
    blobsTouched_ = blobsBefore;
    throw;
  }
  if (!blobsTouched_) {
    // A blob of the old record that the new one no longer points at is freed.
    for (const Field& f : header_.fields)
      if (isBlobType(f.type) && blobInFile(f, blobRefOf(f, old + f.offset)) &&
          std::memcmp(old + f.offset, p.record.data() + f.offset, f.size) != 0)
        blobsTouched_ = true;
  }
  for (const auto& index : secondaries_) {
    if (!index.entryChanges(old, p.record.data())) continue;
    if (!index.orderKnown()) {
      blobsTouched_ = blobsBefore;
      refuseIndexChange(index);
    }
    indexEntriesChanged_ = true;
  }
  if (keyed()) {
    Key oldKey = keyOf(old), key = keyOf(p.record.data());
    p.keyChanged = key != oldKey || (oldPending && oldPending->keyChanged);
    if (key != oldKey) {
      try {
        if (!keyOrderKnown_) refuseNewKey();
        checkUniqueKey(key, id);
      } catch (...) {
        blobsTouched_ = blobsBefore;
        throw;
      }
      if (auto it = pendingKeys_.find(oldKey); it != pendingKeys_.end() && it->second == id) pendingKeys_.erase(it);
      pendingKeys_[key] = id;
    }
  }
  if (id >= kInsertedBase) inserted_[static_cast<std::size_t>(id - kInsertedBase)] = std::move(p);
  else changed_[id] = std::move(p);
}

void ParadoxTable::remove(RowId id) {
  requireTransaction();
  Record buffer;
  const PendingRow* pending = nullptr;
  const std::uint8_t* old = currentRecord(id, buffer, &pending);
  if (!old) fail(TableError::Kind::Value, "Row " + std::to_string(id) + " of table " + path_.string() + " does not exist");
  if (keyed()) {
    if (auto it = pendingKeys_.find(keyOf(old)); it != pendingKeys_.end() && it->second == id) pendingKeys_.erase(it);
  }
  if (id < kInsertedBase && hasBlobInFile(old)) blobsTouched_ = true;
  if (id >= kInsertedBase) inserted_[static_cast<std::size_t>(id - kInsertedBase)].reset();
  else changed_[id] = std::nullopt;
}

// ---------------------------------------------------------------------------
// Commit: the table is written anew beside the old files (records in key
// order, full blocks, a fresh index and, when blobs changed, a fresh blob
// file), then the new files replace the old ones in one step.

void ParadoxTable::storeBlobs(Record& record, const PendingRow* pending, BlobWriter& blobs) const {
  for (std::size_t i = 0; i < header_.fields.size(); ++i) {
    const Field& f = header_.fields[i];
    if (!isBlobType(f.type)) continue;
    std::uint8_t* field = record.data() + f.offset;
    if (pending && pending->newBlobs.count(static_cast<int>(i))) {
      blobs.put(f, pending->newBlobs.at(static_cast<int>(i)), 1, field);
      continue;
    }
    const BlobRef ref = blobRefOf(f, field);
    if (!blobInFile(f, ref)) continue;
    Bytes stored = readBlobField(f, field, blobs_.get(), path_.string());
    // Keep the leader as it was: some programs store a different leader copy.
    Record leader(field, field + f.size - kBlobTrailerSize);
    blobs.put(f, stored, ref.modNumber, field);
    std::memcpy(field, leader.data(), leader.size());
  }
}

std::uint8_t ParadoxTable::writeTable(const fs::path& dbOut, const fs::path* mbOut, const fs::path* pxOut) {
  BinaryFile out(dbOut, BinaryFile::Mode::CreateNew);
  std::optional<BlobWriter> blobs;
  if (mbOut) blobs.emplace(*mbOut, header_.encryptionKey);
  const int keySize = header_.keySize();
  BlockWriter writer(out, header_.headerSize, header_.blockSize, header_.recordSize, keySize, header_.encryptionKey);
  const bool isKeyed = keyed();

  Key lastKey;
  bool haveLast = false;
  auto emit = [&](Record record, const PendingRow* pending) {
    if (isKeyed) {
      Key key = keyOf(record.data());
      if (haveLast) {
        const int c = std::memcmp(lastKey.data(), key.data(), keySize);
        if (c == 0)
          fail(TableError::Kind::Constraint, "Key violation in " + path_.string() + ": a row with " +
                                                 describeKey(key) + " already exists");
        if (c > 0 && keyOrderKnown_)
          fail(TableError::Kind::Corruption, "Damaged Paradox file " + path_.string() +
                                                 ": its rows are not in key order; the table was not changed");
      }
      lastKey = std::move(key);
      haveLast = true;
    }
    if (blobs) storeBlobs(record, pending, *blobs);
    const int block = writer.add(record.data());
    for (auto& index : secondaries_) index.add(record.data(), block);
  };

  // Keyed tables: rows with a new key go in key order among the others.
  std::vector<std::pair<Key, const PendingRow*>> moved;
  if (isKeyed) {
    for (const auto& [id, row] : changed_)
      if (row && row->keyChanged) moved.emplace_back(keyOf(row->record.data()), &*row);
    for (const auto& row : inserted_)
      if (row) moved.emplace_back(keyOf(row->record.data()), &*row);
    std::sort(moved.begin(), moved.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  std::size_t nextMoved = 0;
  auto emitMovedBefore = [&](const Key* key) {
    while (nextMoved < moved.size() && (!key || moved[nextMoved].first < *key)) {
      emit(moved[nextMoved].second->record, moved[nextMoved].second);
      ++nextMoved;
    }
  };

  ChainWalker walker(*reader_, header_.firstBlock);
  Block b;
  std::uint64_t fileRows = 0;
  while (walker.next(b)) {
    for (int i = 0; i < b.count; ++i) {
      ++fileRows;
      const std::uint8_t* rec = b.record(i, header_.recordSize);
      auto it = changed_.find(fileRowId(b.number, i));
      if (isKeyed) {
        if (it != changed_.end() && (!it->second || it->second->keyChanged)) continue;  // deleted, or moved
        Key key = keyOf(rec);
        emitMovedBefore(&key);
        if (it == changed_.end()) emit(Record(rec, rec + header_.recordSize), nullptr);
        else emit(it->second->record, &*it->second);
        continue;
      }
      if (it == changed_.end()) emit(Record(rec, rec + header_.recordSize), nullptr);
      else if (it->second) emit(it->second->record, &*it->second);
    }
  }
  if (fileRows != header_.numRecords)
    fail(TableError::Kind::Corruption, "Damaged Paradox file " + path_.string() + ": the header counts " +
                                           std::to_string(header_.numRecords) + " rows but the blocks hold " +
                                           std::to_string(fileRows) + "; the table was not changed");
  if (isKeyed) emitMovedBefore(nullptr);
  else
    for (const auto& row : inserted_)
      if (row) emit(row->record, &*row);

  const auto& written = writer.finish();
  const int blocks = static_cast<int>(written.size());
  Record raw = header_.raw;
  std::uint8_t* r = raw.data();
  put32(r + hdr::kNumRecords, writer.records());
  put16(r + hdr::kUsedBlocks, blocks);
  put16(r + hdr::kFileBlocks, blocks);
  put16(r + hdr::kFirstBlock, blocks ? 1 : 0);
  put16(r + hdr::kLastBlock, blocks);
  put16(r + hdr::kMaxBlocks, blocks);
  put16(r + hdr::kFirstFreeBlock, 0);
  if (header_.version >= 0x0A) put32(r + hdr::kAutoIncrement, autoIncrement_);
  const std::uint8_t oldCount = r[hdr::kChangeCount1];
  r[hdr::kChangeCount1] = static_cast<std::uint8_t>(oldCount == 255 ? 1 : oldCount + 1);
  out.writeAt(0, raw.data(), raw.size());
  out.sync();

  if (blobs) blobs->finish();
  // Keep the old distance between the index's tie byte and the table's counter.
  const TableHeader* previous = index_ ? &index_->header() : nullptr;
  const int offset = previous ? previous->raw[hdr::kIndexTie] - oldCount : 0;
  const auto tie = static_cast<std::uint8_t>(r[hdr::kChangeCount1] + offset);
  if (pxOut) {
    BinaryFile px(*pxOut, BinaryFile::Mode::CreateNew);
    writePrimaryIndex(px, header_, written, previous, tie, path_.filename().string());
  }
  return tie;
}

// Changes that leave every record where it is (updates that keep keys,
// index entries and blob references; rows added to the end of an unkeyed
// table) are written in place: a journal of the original bytes beside the
// table puts them back after a failure or a crash.
bool ParadoxTable::canCommitInPlace() const {
  if (blobsTouched_ || indexEntriesChanged_) return false;
  for (const auto& [id, row] : changed_)
    if (!row || row->keyChanged || !row->newBlobs.empty()) return false;
  bool inserts = false;
  for (const auto& row : inserted_)
    if (row) inserts = true;
  return !inserts || (!keyed() && secondaries_.empty());
}

void ParadoxTable::commitInPlace() {
  storage::JournaledFile db(path_, true);
  if (!db.writable()) fail(TableError::Kind::Access, "Table file " + path_.string() + " is read-only");
  storage::Journal journal(journalPath());
  journal.begin({&db});
  std::map<int, Block> blocks;  // changed blocks, decrypted
  auto blockFor = [&](int number) -> Block& {
    auto it = blocks.find(number);
    if (it != blocks.end()) return it->second;
    Block b;
    reader_->read(number, b);
    return blocks.emplace(number, std::move(b)).first->second;
  };
  for (const auto& [id, row] : changed_) {
    Block& b = blockFor(static_cast<int>(id >> 16));
    std::memcpy(b.bytes.data() + kBlockHeaderSize + (id & 0xFFFF) * header_.recordSize, row->record.data(),
                header_.recordSize);
  }
  Record raw = header_.raw;
  std::uint8_t* r = raw.data();
  std::uint32_t records = header_.numRecords;
  int last = header_.lastBlock, used = header_.usedBlocks, fileBlocks = reader_->blocksInFile();
  const int capacity = reader_->capacity();
  for (const auto& row : inserted_) {
    if (!row) continue;
    Block* b = last ? &blockFor(last) : nullptr;
    if (!b || b->count == capacity) {
      const int number = ++fileBlocks;
      Block fresh;
      fresh.number = number;
      fresh.prev = last;
      fresh.bytes.assign(header_.blockSize, 0);
      if (b) b->next = number;
      else put16(r + hdr::kFirstBlock, number);
      last = number;
      ++used;
      b = &blocks.emplace(number, std::move(fresh)).first->second;
    }
    std::memcpy(b->bytes.data() + kBlockHeaderSize + b->count * header_.recordSize, row->record.data(),
                header_.recordSize);
    ++b->count;
    ++records;
  }
  for (auto& [number, b] : blocks) {
    put16(b.bytes.data(), b.next);
    put16(b.bytes.data() + 2, b.prev);
    put16(b.bytes.data() + 4, static_cast<std::uint16_t>((b.count - 1) * header_.recordSize));
    if (header_.encryptionKey) encryptDataBlock(b.bytes.data(), b.bytes.size(), header_.encryptionKey, number);
    db.write(header_.blockOffset(number), b.bytes.data(), b.bytes.size());
  }
  put32(r + hdr::kNumRecords, records);
  put16(r + hdr::kUsedBlocks, used);
  put16(r + hdr::kFileBlocks, fileBlocks);
  put16(r + hdr::kMaxBlocks, fileBlocks);
  put16(r + hdr::kLastBlock, last);
  if (header_.version >= 0x0A) put32(r + hdr::kAutoIncrement, autoIncrement_);
  db.write(0, raw.data(), raw.size());
  journal.commit();
}

void ParadoxTable::commit() {
  requireTransaction();
  if (changed_.empty() && inserted_.empty()) {
    endTransaction();
    return;
  }
  if (canCommitInPlace()) {
    commitInPlace();
    endTransaction();
    load();
    return;
  }
  const fs::path dbOut = newVersionPath(path_);
  const fs::path mbTarget = files_.blobs.empty() ? files_.sibling(".MB") : files_.blobs;
  const fs::path pxTarget = files_.primaryIndex.empty() ? files_.sibling(".PX") : files_.primaryIndex;
  const fs::path mbOut = newVersionPath(mbTarget), pxOut = newVersionPath(pxTarget);
  std::vector<std::pair<fs::path, fs::path>> renames{{dbOut, path_}};
  if (blobsTouched_) renames.emplace_back(mbOut, mbTarget);
  if (keyed()) renames.emplace_back(pxOut, pxTarget);
  for (const auto& index : secondaries_) {
    renames.emplace_back(newVersionPath(index.xPath()), index.xPath());
    renames.emplace_back(newVersionPath(index.yPath()), index.yPath());
  }
  std::error_code ec;
  for (const auto& [temp, target] : renames) fs::remove(temp, ec);
  try {
    const std::uint8_t tie = writeTable(dbOut, blobsTouched_ ? &mbOut : nullptr, keyed() ? &pxOut : nullptr);
    for (auto& index : secondaries_)
      index.write(newVersionPath(index.xPath()), newVersionPath(index.yPath()), tie, header_.raw[hdr::kChangeCount2],
                  autoIncrement_);
    for (const auto& [temp, target] : renames) {
      const fs::path& model = fs::exists(target, ec) ? target : path_;
      fs::permissions(temp, fs::status(model, ec).permissions(), ec);
    }
    replaceFiles(path_, renames);
  } catch (...) {
    for (const auto& [temp, target] : renames) fs::remove(temp, ec);
    throw;
  }
  endTransaction();
  load();
}

// ---------------------------------------------------------------------------
// New tables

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

}  // namespace

std::unique_ptr<storage::Table> openParadoxTable(const fs::path& file, const storage::OpenOptions& options) {
  return std::make_unique<ParadoxTable>(file, options);
}

void createParadoxTable(const fs::path& file, const std::vector<Column>& columns, int keyFieldCount, int level,
                        int codePage) {
  const int version = level >= 7 ? 0x0C : level >= 5 ? 0x0B : 0x09;
  if (level != 4 && level != 5 && level != 7)
    throw TableError(TableError::Kind::NotSupported,
                     "Cannot create table " + file.string() + ": Paradox level " + std::to_string(level) +
                         " is not 4, 5 or 7");
  if (columns.empty() || keyFieldCount < 0 || keyFieldCount > static_cast<int>(columns.size()))
    throw TableError(TableError::Kind::Value, "Cannot create table " + file.string() + ": invalid columns or key");
  NewTable t;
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
  if (fs::exists(file, ec))
    throw TableError(TableError::Kind::IO, "Cannot create table " + file.string() + ": the file exists");
  const codepage::CodePage page("cp" + std::to_string(codePage));
  const std::vector<std::uint8_t> header = buildTableHeader(t, page);
  {
    BinaryFile out(file, BinaryFile::Mode::CreateNew);
    out.writeAt(0, header.data(), header.size());
    out.sync();
  }
  if (keyFieldCount > 0) {
    BinaryFile in(file, BinaryFile::Mode::Read);
    const TableHeader h = readTableHeader(in);
    TableFiles files = findTableFiles(file);
    BinaryFile px(files.sibling(".PX"), BinaryFile::Mode::CreateNew);
    writePrimaryIndex(px, h, {}, nullptr, h.raw[hdr::kChangeCount1], t.tableName);
  }
}

}  // namespace paradox
