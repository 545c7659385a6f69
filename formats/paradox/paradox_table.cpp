#include "formats/paradox/paradox_table.h"

#include <algorithm>
#include <cstring>

#include "formats/paradox/encryption.h"
#include "formats/paradox/paradox_table_impl.h"
#include "storage/ascii_case.h"
#include "storage/byte_coding.h"
#include "storage/script_transaction.h"
#include "storage/column_names.h"
#include "storage/errors.h"
#include "storage/journal.h"
#include "storage/os_file.h"

namespace paradox {

using namespace storage::bytes;
namespace internal {

namespace {

// A record into a reused buffer: for a few dozen bytes, one per row of an
// update, vector::assign costs more than the copy.
void copyRecord(std::vector<std::uint8_t>& to, const std::uint8_t* from, std::size_t size) {
  to.resize(size);
  std::memcpy(to.data(), from, size);
}

}  // namespace

ParadoxTable::ParadoxTable(const fs::path& path, const storage::OpenOptions& options)
    : path_(path), name_(path.filename().string()), options_(options) {
  storage::Journal::recover(journalPath());  // an in-place write interrupted by a crash
  recoverReplace(path_);
  load();
}

void ParadoxTable::load() {
  ++generation_;
  files_ = findTableFiles(path_);
  // Taken before the files are opened, so that any later change shows; kept
  // only once all is loaded, so that a load that failed halfway is tried
  // (and reported) again at the next statement.
  loadedFiles_.clear();
  std::vector<std::pair<fs::path, storage::FileIdentity>> seen;
  for (const fs::path& p : {path_, files_.blobs.empty() ? files_.sibling(".MB") : files_.blobs,
                            files_.primaryIndex.empty() ? files_.sibling(".PX") : files_.primaryIndex})
    seen.emplace_back(p, storage::FileIdentity::of(p));
  file_ = BinaryFile(path_, BinaryFile::Mode::Read);
  header_ = readTableHeader(file_);
  if (header_.fileType != kKeyedTable && header_.fileType != kUnkeyedTable)
    fail(TableError::Kind::Corruption, "File " + path_.string() + " is not a Paradox table (file type " +
                                           std::to_string(header_.fileType) + ")");
  keyOrder_ = KeyOrder(header_);
  checkPassword();
  reader_ = std::make_unique<BlockReader>(file_, header_);
  page_.emplace(codePageName(header_));
  columns_.clear();
  bool needsBlobs = false;
  for (const Field& f : header_.fields) {
    columns_.push_back(columnFor(f));
    needsBlobs = needsBlobs || isBlobType(f.type);
  }
  storage::nameRepeatedColumns(columns_);
  blobs_.reset();
  if (needsBlobs && !files_.blobs.empty()) blobs_ = std::make_unique<BlobReader>(files_.blobs, header_.encryptionKey);
  index_.reset();
  lastBlock_ = Block();
  keyBlock_ = Block();
  checkedStart_ = CheckedStart();
  scanBlock_ = nullptr;
  if (header_.fileType == kKeyedTable) index_ = PrimaryIndex::open(files_.primaryIndex, header_);
  findLookups();
  loadedFiles_ = std::move(seen);
}

bool ParadoxTable::filesChanged() const {
  return loadedFiles_.empty() ||
         std::any_of(loadedFiles_.begin(), loadedFiles_.end(),
                     [](const auto& file) { return storage::FileIdentity::of(file.first) != file.second; });
}

// Another program may have replaced, rewritten, shortened or deleted a file
// of the table since it was loaded (between two statements): what is loaded
// would then be stale, so it is loaded again, and a file that no longer makes
// sense is reported as it would be on a first open.
void ParadoxTable::reloadIfChanged() {
  if (inTransaction_ || !filesChanged()) return;
  if (openCursors_ > 0)
    fail(TableError::Kind::IO, "The files of table " + path_.string() +
                                   " were changed by another program during the statement; it was not run");
  load();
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
      insertedEnd_(table.insertedCount()),
      skipBelow_(std::move(skipBelow)),
      stopAfter_(std::move(stopAfter)),
      bounded_(bounded),
      generation_(table.generation()) {
  table_.cursorOpened();
}

ParadoxCursor::~ParadoxCursor() {
  if (table_.scanBlock() == &block_) table_.scanBlock(nullptr);
  table_.cursorClosed();
}

// A scan cannot go on over a table written since it began: its blocks and
// pending rows are gone.
void ParadoxCursor::checkGeneration() const {
  if (generation_ != table_.generation())
    throw TableError(TableError::Kind::NotSupported,
                     "A scan of table " + table_.path().string() + " was used after the table was written");
}

bool ParadoxCursor::next() {
  checkGeneration();
  const int recordSize = table_.header().recordSize;
  while (inChain_) {
    if (++index_ >= block_.count) {
      if (table_.scanBlock() == &block_) table_.scanBlock(nullptr);
      if (!walker_.next(block_)) {
        inChain_ = false;
        break;
      }
      table_.scanBlock(&block_);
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
    const ChangedRows::State state = table_.changed().state(id_);
    if (state == ChangedRows::State::Deleted) continue;
    record_ = state == ChangedRows::State::Unchanged ? record : nullptr;
    return true;
  }
  while (insertedPos_ < insertedEnd_) {
    const RowId id = kInsertedBase + static_cast<RowId>(insertedPos_++);
    if (table_.changed().state(id) == ChangedRows::State::Deleted) continue;
    id_ = id;
    record_ = nullptr;
    return true;
  }
  return false;
}

Value ParadoxCursor::value(int column) {
  if (column < 0 || column >= static_cast<int>(table_.columns().size()))
    throw TableError(TableError::Kind::Value, "No column " + std::to_string(column) + " in table " +
                                                  table_.path().string());
  checkGeneration();
  if (record_) return table_.decodeColumn(column, record_, nullptr);
  // A pending row is looked up each time: it may have changed or gone since.
  PendingRow buffer;
  const PendingRow* pending = nullptr;
  const std::uint8_t* record = table_.currentRecord(id_, buffer, &pending);
  return record ? table_.decodeColumn(column, record, pending) : Value::null();
}

std::unique_ptr<storage::Cursor> ParadoxTable::scan(const storage::KeyRange& range) {
  if (openCursors_ == 0) reloadIfChanged();  // a statement starts to read
  const int first = header_.firstBlock;
  if (range.empty() || !keyed() || !index_ || !changed_.empty())
    return std::make_unique<ParadoxCursor>(*this, first);
  Key lower, upper;
  bool bounded = false;
  std::vector<int> keyFields(header_.keyFields);
  for (int k = 0; k < header_.keyFields; ++k) keyFields[k] = k;
  if (!encodeRange(keyFields, range, lower, upper, bounded)) return std::make_unique<ParadoxCursor>(*this, first);
  const int start = lower.empty() ? first : indexedStart(lower);
  return std::make_unique<ParadoxCursor>(*this, start, lower, upper, bounded);
}

// ---------------------------------------------------------------------------
// Transactions

void ParadoxTable::begin() {
  if (inTransaction_) fail(TableError::Kind::NotSupported, "Table " + path_.string() + " is already in a transaction");
  reloadIfChanged();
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
        if (other.extension().string().size() == ext.size() && storage::asciiUpper(other.extension().string()) == storage::asciiUpper(x))
          paired = true;
      if (!paired)
        fail(TableError::Kind::NotSupported, "The secondary index " + p.string() +
                                                 " has no .X file beside it; the table was not changed");
      continue;
    }
    secondaries.emplace_back(p, files_.pairedIndex(p), header_);
  }
  // Text keys in a sort order we cannot reproduce: rows keep their places,
  // so they can change and go, but no row may take a new key.
  keyOrderKnown_ = !keyed() || keyOrder_.known();
  if (header_.raw[0x38]) fail(TableError::Kind::Access, "Table " + path_.string() + " is marked read-only");
  const fs::path dir = folder();
  // A commit may replace any of these files: each must be writable, and
  // marked so, since root may write a read-only file the user meant to keep.
  std::vector<fs::path> family{path_, files_.blobs, files_.primaryIndex};
  family.insert(family.end(), files_.secondaryIndexes.begin(), files_.secondaryIndexes.end());
  // A link or a file with a second name is refused the same way, before any
  // byte changes: writing through it would change a file elsewhere.
  for (const fs::path& p : family)
    if (const std::string why = p.empty() ? "" : storage::whyNotWritable(p); !why.empty())
      fail(TableError::Kind::Access, "Table file " + p.string() + " " + why);
  if (!storage::folderWritable(dir))
    fail(TableError::Kind::Access, "The folder of table " + path_.string() + " is read-only");
  secondaries_ = std::move(secondaries);
  inTransaction_ = true;
  autoIncrement_ = header_.autoIncrement;
  blobsTouched_ = false;
  std::vector<int> blobFields;
  for (std::size_t i = 0; i < header_.fields.size(); ++i)
    if (isBlobType(header_.fields[i].type)) blobFields.push_back(static_cast<int>(i));
  changed_.reset(dir, name(), header_.recordSize, std::move(blobFields));
}

void ParadoxTable::endTransaction() {
  if (!changed_.empty()) ++generation_;
  inTransaction_ = false;
  changed_.clear();
  insertedCount_ = 0;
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

const std::uint8_t* ParadoxTable::currentRecord(RowId id, PendingRow& buffer, const PendingRow** pending) const {
  *pending = nullptr;
  if (id >= kInsertedBase && static_cast<std::size_t>(id - kInsertedBase) >= insertedCount_) return nullptr;
  switch (changed_.state(id)) {
    case ChangedRows::State::Deleted:
      return nullptr;
    case ChangedRows::State::Changed:
      *pending = changed_.get(id, buffer);
      return buffer.record.data();
    case ChangedRows::State::Unchanged:
      break;
  }
  const int block = static_cast<int>(id >> 16), index = static_cast<int>(id & 0xFFFF);
  if (id < 0 || block < 1 || block > reader_->blocksInFile()) return nullptr;
  // Updates come in scan order: the scan's block, else the last block read.
  const Block* held = scanBlock_ && scanBlock_->number == block ? scanBlock_ : &lastBlock_;
  if (held == &lastBlock_ && lastBlock_.number != block) reader_->read(block, lastBlock_);
  if (index >= held->count) return nullptr;
  copyRecord(buffer.record, held->record(index, header_.recordSize), static_cast<std::size_t>(header_.recordSize));
  return buffer.record.data();
}

bool ParadoxTable::hasBlobInFile(const std::uint8_t* record) const {
  for (const Field& f : header_.fields)
    if (isBlobType(f.type) && blobInFile(f, blobRefOf(f, record + f.offset))) return true;
  return false;
}

void ParadoxTable::encodeRow(const std::vector<Value>& row, const std::uint8_t* old, const PendingRow* oldPending,
                             PendingRow& out, const std::vector<bool>& unchanged) {
  // An update starts from the stored record, so that a value that does not
  // change keeps its bytes exactly: nothing is lost to decoding
  // (milliseconds, BCD digits, blob addresses, trailing blanks).
  if (old)
    copyRecord(out.record, old, static_cast<std::size_t>(header_.recordSize));
  else
    out.record.assign(header_.recordSize, 0);
  if (!out.newBlobs.empty()) out.newBlobs.clear();  // clearing an empty map still walks it
  out.keyChanged = false;
  auto isUnchanged = unchanged.begin();  // walked, not indexed: one bit test per column
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    const bool flagged = i < unchanged.size() && *isUnchanged++;
    const Field& f = header_.fields[i];
    std::uint8_t* dest = out.record.data() + f.offset;
    // A blob written earlier in the transaction goes with the bytes kept.
    auto keepOld = [&] {
      if (oldPending && oldPending->newBlobs.count(static_cast<int>(i)))
        out.newBlobs[static_cast<int>(i)] = oldPending->newBlobs.at(static_cast<int>(i));
    };
    // A column the caller marks unchanged is not decoded at all, so its
    // blob is not read.
    if (old && flagged) {
      keepOld();
      continue;
    }
    Value converted;
    const Value* value = &storage::coerce(row[i], columns_[i], name(), converted);
    // Autoincrement values are handed out here and never blanked.
    if (f.type == kAutoIncrement && value->isNull()) {
      converted = old ? decodeColumn(static_cast<int>(i), old, oldPending)
                      : Value::integer(static_cast<std::int64_t>(++autoIncrement_));
      value = &converted;
    }
    const Value& v = *value;
    // A short or long integer has one stored form for each value (and for
    // NULL): bytes that differ from the stored ones are another value, and
    // equal ones are the same, so nothing needs decoding.
    if (old && (f.type == kShort || f.type == kLong)) {
      encodeField(f, v, dest, *page_, name());
      continue;
    }
    if (old && decodeColumn(static_cast<int>(i), old, oldPending) == v) {
      keepOld();
      continue;
    }
    if (f.type == kAutoIncrement && v.isInteger() && v.asInteger() > 0 &&
        static_cast<std::uint64_t>(v.asInteger()) > autoIncrement_ && v.asInteger() <= 2147483647)
      autoIncrement_ = static_cast<std::uint32_t>(v.asInteger());
    if (!isBlobType(f.type)) {
      encodeField(f, v, dest, *page_, name());
      continue;
    }
    std::memset(dest, 0, f.size);  // a new blob's address is filled in at commit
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
      putLe32(dest + leader + 4, static_cast<std::uint32_t>(stored.size()));
    } else if (!stored.empty()) {
      out.newBlobs[static_cast<int>(i)] = std::move(stored);
      blobsTouched_ = true;
    }
  }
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

// The data block to look for `key` from: the one the primary index names,
// unless rows at or past `key` could lie before it. A stale or damaged index
// must not hide rows from a lookup, nor a duplicate from the key check, so
// the block before it has to end below `key`; otherwise the walk starts at
// the first block.
int ParadoxTable::indexedStart(const Key& key) const {
  const int first = header_.firstBlock;
  const int start = index_ ? index_->startBlock(key) : 0;
  if (start == 0 || start == first) return first;
  if (checkedStart_.block != start) {
    checkedStart_ = CheckedStart{start, false, {}};
    try {
      Block at, before;
      reader_->read(start, at);
      if (at.prev >= 1) reader_->read(at.prev, before);
      if (at.prev >= 1 && before.next == start && before.count >= 1) {
        const std::uint8_t* last = before.record(before.count - 1, header_.recordSize);
        checkedStart_.lastBefore.assign(last, last + header_.keySize());
        checkedStart_.usable = true;
      }
    } catch (const TableError&) {
    }
  }
  if (!checkedStart_.usable) return first;
  return keyOrder_.compare(checkedStart_.lastBefore.data(), key.data(), key.size()) < 0 ? start : first;
}

std::optional<RowId> ParadoxTable::findKeyInFile(const Key& key) const {
  const int start = indexedStart(key);
  // Most keys are settled by the first block; it is often the one read last.
  if (start && keyBlock_.number != start) reader_->read(start, keyBlock_);
  ChainWalker walker(*reader_, start ? keyBlock_.next : 0);
  const Block* b = start ? &keyBlock_ : nullptr;
  Block further;
  while (b) {
    for (int i = 0; i < b->count; ++i) {
      const int c = keyOrder_.compare(b->record(i, header_.recordSize), key.data(), key.size());
      if (c == 0) return fileRowId(b->number, i);
      if (c > 0) return std::nullopt;
    }
    b = walker.next(further) ? &further : nullptr;
  }
  return std::nullopt;
}

void ParadoxTable::refuseNewKey() const {
  fail(TableError::Kind::NotSupported,
       "Table " + path_.string() + " is keyed on text in the sort order '" +
           storage::printable(keyOrder_.sortOrderName()) +
           "', whose order this program cannot reproduce: rows can be changed or deleted, but not added or given "
           "another key");
}

void ParadoxTable::refuseIndexChange(const SecondaryIndex& index) const {
  fail(TableError::Kind::NotSupported,
       "The secondary index " + index.xPath().string() + " orders text in the sort order '" +
           storage::printable(header_.sortOrderName) + "', which this program cannot reproduce: rows of " +
           path_.string() +
           (keyed() ? " can be deleted, or changed in other fields, but not added or changed in the indexed field or key"
                    // Its entries give the rows' places, which a delete changes.
                    : " can be changed in other fields, but not added, deleted or changed in the indexed field"));
}

void ParadoxTable::checkUniqueKey(const Key& key, RowId self) {
  auto violation = [&] {
    fail(TableError::Kind::Constraint, "Key violation in " + path_.string() + ": a row with " + describeKey(key) +
                                           " already exists");
  };
  // Only against the rows of the file: a key repeated among changed and
  // added rows meets its twin when they are put in key order at commit.
  if (auto found = findKeyInFile(key); found && *found != self) {
    PendingRow buffer;
    const ChangedRows::State state = changed_.state(*found);
    const bool stillThere = state == ChangedRows::State::Unchanged ||
                            (state == ChangedRows::State::Changed && keyOf(changed_.get(*found, buffer)->record.data()) == key);
    if (stillThere) violation();
  }
}

RowId ParadoxTable::insert(const std::vector<Value>& row) {
  requireTransaction();
  requireRowSize(row);
  const std::uint32_t autoBefore = autoIncrement_;
  const bool blobsBefore = blobsTouched_;
  try {
    PendingRow p;
    encodeRow(row, nullptr, nullptr, p);
    const RowId id = kInsertedBase + static_cast<RowId>(insertedCount_);
    if (keyed() && !keyOrderKnown_) refuseNewKey();
    for (const auto& index : secondaries_)
      if (!index.orderKnown()) refuseIndexChange(index);
    if (keyed()) checkUniqueKey(keyOf(p.record.data()), id);
    changed_.put(id, &p);
    ++insertedCount_;
    return id;
  } catch (...) {
    autoIncrement_ = autoBefore;
    blobsTouched_ = blobsBefore;
    throw;
  }
}

void ParadoxTable::update(RowId id, const std::vector<Value>& row, const std::vector<bool>& unchanged) {
  requireTransaction();
  requireRowSize(row);
  if (inPlace_) {
    updateInPlace(id, row, unchanged);
    return;
  }
  // Reused by every row: a statement may update millions.
  PendingRow& buffer = updateOld_;
  PendingRow& p = updateNew_;
  const PendingRow* oldPending = nullptr;
  const std::uint8_t* old = currentRecord(id, buffer, &oldPending);
  if (!old) fail(TableError::Kind::Value, "Row " + std::to_string(id) + " of table " + path_.string() + " does not exist");
  const bool blobsBefore = blobsTouched_;
  try {
    encodeRow(row, old, oldPending, p, unchanged);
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
    const bool keyMoved = std::memcmp(old, p.record.data(), static_cast<std::size_t>(header_.keySize())) != 0;
    p.keyChanged = keyMoved || (oldPending && oldPending->keyChanged);
    if (keyMoved) {
      try {
        if (!keyOrderKnown_) refuseNewKey();
        checkUniqueKey(keyOf(p.record.data()), id);
      } catch (...) {
        blobsTouched_ = blobsBefore;
        throw;
      }
    }
  }
  changed_.put(id, &p);
}

void ParadoxTable::remove(RowId id) {
  requireTransaction();
  PendingRow buffer;
  const PendingRow* pending = nullptr;
  const std::uint8_t* old = currentRecord(id, buffer, &pending);
  if (!old) fail(TableError::Kind::Value, "Row " + std::to_string(id) + " of table " + path_.string() + " does not exist");
  if (!keyed())
    for (const auto& index : secondaries_)
      if (!index.orderKnown()) refuseIndexChange(index);
  if (id < kInsertedBase && hasBlobInFile(old)) blobsTouched_ = true;
  changed_.put(id, nullptr);
}

}  // namespace internal

std::filesystem::path journalPathFor(const std::filesystem::path& file) {
  return std::filesystem::path(file) += storage::kJournalSuffix;
}

bool hasInterruptedWrite(const std::filesystem::path& file) {
  std::error_code ec;
  return std::filesystem::symlink_status(journalPathFor(file), ec).type() != std::filesystem::file_type::not_found ||
         replaceInProgress(file) || storage::hasLeftoverNewVersions(file) || storage::hasScriptLeftovers(file);
}

std::unique_ptr<storage::Table> openParadoxTable(const std::filesystem::path& file,
                                              const storage::OpenOptions& options) {
  return std::make_unique<internal::ParadoxTable>(file, options);
}

}  // namespace paradox
