#include <algorithm>
#include <cstring>

#include "formats/paradox/encryption.h"
#include "formats/paradox/paradox_table_impl.h"
#include "storage/byte_coding.h"
#include "storage/errors.h"
#include "storage/journal.h"
#include "storage/value.h"

namespace paradox::internal {

using namespace storage::bytes;

// The rows a keyed table takes in place are held in memory while they go in.
constexpr std::uint64_t kKeyedInPlaceMemory = 16 << 20;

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
        const int c = keyOrder_.compare(lastKey.data(), key.data(), keySize);
        if (c == 0)
          fail(TableError::Kind::Constraint, "Key violation in " + path_.string() + ": a row with " +
                                                 describeKey(key) + " already exists");
        if (c > 0 && keyOrderKnown_)
          fail(TableError::Kind::Corruption,
               "Damaged Paradox file " + path_.string() + ": its rows are not in key order" +
                   (keyOrder_.sortOrderName().empty() ? "" : " (sort order " + storage::printable(keyOrder_.sortOrderName()) + ")") +
                   "; the table was not changed");
      }
      lastKey = std::move(key);
      haveLast = true;
    }
    if (blobs) storeBlobs(record, pending, *blobs);
    const int block = writer.add(record.data());
    for (auto& index : secondaries_) index.add(record.data(), block, writer.records(), writer.lastSlot());
  };

  // Keyed tables: rows with a new key, and added rows, go in key order
  // among the others; there may be as many as the table holds, so they are
  // sorted through a scratch file.
  PendingRow buffer;
  std::optional<SortedRecords> moved;
  if (isKeyed) {
    moved.emplace(folder(), name(), header_.recordSize, [&](const std::uint8_t* a, const std::uint8_t* b) {
      return keyOrder_.compare(a, b, keySize) < 0;
    });
    changed_.forEach([&](RowId id, ChangedRows::State state, bool keyChanged) {
      if (state == ChangedRows::State::Changed && (keyChanged || id >= kInsertedBase))
        moved->add(id, changed_.get(id, buffer)->record.data());
    });
  }
  auto emitMovedBefore = [&](const std::uint8_t* key) {
    for (const std::uint8_t* next; (next = moved->peek()) && (!key || keyOrder_.compare(next, key, keySize) < 0);) {
      RowId id;
      const std::uint8_t* rec;
      moved->next(id, rec);
      emit(Record(rec, rec + header_.recordSize), changed_.hasNewBlobs(id) ? changed_.get(id, buffer) : nullptr);
    }
  };

  ChainWalker walker(*reader_, header_.firstBlock);
  Block b;
  std::uint64_t fileRows = 0;
  while (walker.next(b)) {
    for (int i = 0; i < b.count; ++i) {
      ++fileRows;
      const std::uint8_t* rec = b.record(i, header_.recordSize);
      const RowId id = fileRowId(b.number, i);
      bool keyChanged = false;
      const ChangedRows::State state = changed_.state(id, &keyChanged);
      if (state == ChangedRows::State::Deleted || keyChanged) continue;  // moved rows come in key order
      if (isKeyed) emitMovedBefore(rec);
      if (state == ChangedRows::State::Unchanged) emit(Record(rec, rec + header_.recordSize), nullptr);
      else emit(changed_.get(id, buffer)->record, &buffer);
    }
  }
  if (fileRows != header_.numRecords)
    fail(TableError::Kind::Corruption, "Damaged Paradox file " + path_.string() + ": the header counts " +
                                           std::to_string(header_.numRecords) + " rows but the blocks hold " +
                                           std::to_string(fileRows) + "; the table was not changed");
  if (isKeyed) {
    emitMovedBefore(nullptr);
  } else {
    changed_.forEach(
        [&](RowId id, ChangedRows::State state, bool) {
          if (state == ChangedRows::State::Changed) emit(changed_.get(id, buffer)->record, &buffer);
        },
        kInsertedBase);
  }

  const auto& written = writer.finish();
  const int blocks = static_cast<int>(written.size());
  Record raw = header_.raw;
  std::uint8_t* r = raw.data();
  setWrittenCounts(r, writer.records(), blocks);
  if (header_.version >= 0x0A) putLe32(r + hdr::kAutoIncrement, autoIncrement_);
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
  if (blobsTouched_ || indexEntriesChanged_ || changed_.hasNewBlobs()) return false;
  bool moves = false, inserts = false;
  changed_.forEach([&](RowId id, ChangedRows::State state, bool keyChanged) {
    if (id >= kInsertedBase) inserts = inserts || state == ChangedRows::State::Changed;
    else moves = moves || state == ChangedRows::State::Deleted || keyChanged;
  });
  if (moves) return false;
  return !inserts || (!keyed() && secondaries_.empty());
}

void ParadoxTable::commitInPlace() {
  storage::JournaledFile db(path_, true);
  if (!db.writable()) fail(TableError::Kind::Access, "Table file " + path_.string() + " " + db.readOnlyReason());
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
  auto writeBlock = [&](Block& b) {
    putLe16(b.bytes.data(), b.next);
    putLe16(b.bytes.data() + 2, b.prev);
    putLe16(b.bytes.data() + 4, static_cast<std::uint16_t>((b.count - 1) * header_.recordSize));
    if (header_.encryptionKey) encryptDataBlock(b.bytes.data(), b.bytes.size(), header_.encryptionKey, b.number);
    db.write(header_.blockOffset(b.number), b.bytes.data(), b.bytes.size());
  };
  // Changed rows come in block order: each block is written once the rows
  // move past it, so that only one is held (and the last, which may take
  // added rows).
  PendingRow buffer;
  changed_.forEachRecord([&](RowId id, const std::uint8_t* record) {
    const int number = static_cast<int>(id >> 16);
    for (auto it = blocks.begin(); it != blocks.end();)
      if (it->first != number && it->first != header_.lastBlock) {
        writeBlock(it->second);
        it = blocks.erase(it);
      } else {
        ++it;
      }
    Block& b = blockFor(number);
    std::memcpy(b.bytes.data() + kBlockHeaderSize + (id & 0xFFFF) * header_.recordSize, record, header_.recordSize);
  }, 0, kInsertedBase);
  Record raw = header_.raw;
  std::uint8_t* r = raw.data();
  std::uint32_t records = header_.numRecords;
  int last = header_.lastBlock, used = header_.usedBlocks, fileBlocks = reader_->blocksInFile();
  const int capacity = reader_->capacity();
  changed_.forEach([&](RowId id, ChangedRows::State state, bool) {
    if (state != ChangedRows::State::Changed) return;
    const PendingRow* row = changed_.get(id, buffer);
    Block* b = last ? &blockFor(last) : nullptr;
    if (!b || b->count == capacity) {
      if (static_cast<std::size_t>(fileBlocks) >= kMaxBlocks)
        fail(TableError::Kind::NotSupported, "Table " + path_.string() + " would need more than " +
                                                 std::to_string(kMaxBlocks) + " blocks, the most a Paradox file can have");
      const int number = ++fileBlocks;
      Block fresh;
      fresh.number = number;
      fresh.prev = last;
      fresh.bytes.assign(header_.blockSize, 0);
      if (b) b->next = number;
      else putLe16(r + hdr::kFirstBlock, number);
      last = number;
      ++used;
      b = &blocks.emplace(number, std::move(fresh)).first->second;
    }
    std::memcpy(b->bytes.data() + kBlockHeaderSize + b->count * header_.recordSize, row->record.data(),
                header_.recordSize);
    ++b->count;
    ++records;
  }, kInsertedBase);
  for (auto& [number, b] : blocks) writeBlock(b);
  putLe32(r + hdr::kNumRecords, records);
  putLe16(r + hdr::kUsedBlocks, used);
  putLe16(r + hdr::kFileBlocks, fileBlocks);
  putLe16(r + hdr::kMaxBlocks, fileBlocks);
  putLe16(r + hdr::kLastBlock, last);
  if (header_.version >= 0x0A) putLe32(r + hdr::kAutoIncrement, autoIncrement_);
  db.write(0, raw.data(), raw.size());
  journal.commit();
}

// Keyed tables take added and deleted rows in place too, the way Paradox
// itself is documented to (and its sample tables' half-full blocks show): a
// row goes into the block where its key belongs, a full block splits in two,
// an emptied block leaves the chain for the free list (the first block stays
// first), and the primary index changes only along the paths to the blocks
// touched. Large changes, tables with
// secondary indexes (rebuilt from every row anyway) and indexes that do not
// fit their table are written anew instead.
bool ParadoxTable::canCommitKeyedInPlace() const {
  if (!keyed() || !index_ || !secondaries_.empty() || blobsTouched_ || indexEntriesChanged_ || header_.firstBlock == 0)
    return false;
  if (changed_.hasNewBlobs()) return false;
  std::uint64_t moved = 0, added = 0;  // rows that change places; those held in memory to be put back
  changed_.forEach([&](RowId id, ChangedRows::State state, bool keyChanged) {
    const bool deleted = state == ChangedRows::State::Deleted;
    if (id >= kInsertedBase ? !deleted : deleted || keyChanged) ++moved;
    if (!deleted && (keyChanged || id >= kInsertedBase)) ++added;
  });
  // Past a quarter of the table, one sequential pass is cheaper and leaves
  // full blocks; it also sorts any number of rows in little memory.
  return moved * 4 <= header_.numRecords && added * header_.recordSize <= kKeyedInPlaceMemory;
}

namespace {

// Thrown when the table turns out to need the full rewrite after all.
struct RewriteInstead {};

}  // namespace

void ParadoxTable::commitKeyedInPlace() {
  storage::JournaledFile db(path_, true), px(files_.primaryIndex, true);
  if (!db.writable()) fail(TableError::Kind::Access, "Table file " + path_.string() + " " + db.readOnlyReason());
  if (!px.writable()) fail(TableError::Kind::Access, "Table file " + px.path().string() + " " + px.readOnlyReason());
  storage::Journal journal(journalPath());
  journal.begin({&db, &px});
  JournaledBlocks data(db, header_);
  PrimaryIndexEditor index(px, index_->header(), header_.keySize(), keyOrder_);
  const int recordSize = header_.recordSize, keySize = header_.keySize(), capacity = data.capacity();
  int lastBlock = header_.lastBlock, usedBlocks = header_.usedBlocks;
  std::int64_t records = header_.numRecords;

  auto recordAt = [&](Block& b, int i) { return b.bytes.data() + kBlockHeaderSize + i * recordSize; };
  auto firstKey = [&](Block& b) { return Key(recordAt(b, 0), recordAt(b, 0) + keySize); };
  auto entryOf = [&](Block& b) { return PrimaryIndexEditor::Entry{firstKey(b), b.number, b.count}; };
  // The index path to a block of the chain, found by its first key.
  auto pathTo = [&](Block& b) {
    if (b.count == 0) throw IndexOutOfStep("empty block in the chain");
    auto path = index.find(firstKey(b));
    if (index.entry(path).child != b.number) throw IndexOutOfStep("block not indexed under its first key");
    return path;
  };
  auto setPrev = [&](int number, int prev) {
    if (!number) {
      lastBlock = prev;
      return;
    }
    Block b = data.read(number);
    b.prev = prev;
    data.write(b);
  };

  // Rows changed where they are, and rows gone, block by block: row ids
  // name positions in the blocks as loaded, so each block is done at once.
  std::vector<Record> added;
  PendingRow buffer;
  auto changeBlock = [&](int number, const std::vector<RowId>& rows) {
    Block b = data.read(number);
    const auto path = pathTo(b);
    const Key oldFirst = firstKey(b);
    std::vector<std::uint8_t> kept;
    std::size_t next = 0;
    for (int i = 0; i < b.count; ++i) {
      const std::uint8_t* rec = recordAt(b, i);
      if (next < rows.size() && static_cast<int>(rows[next] & 0xFFFF) == i) {
        const PendingRow* row = changed_.get(rows[next++], buffer);
        if (!row) continue;  // deleted
        if (row->keyChanged) {
          added.push_back(row->record);
          continue;
        }
        rec = row->record.data();
      }
      kept.insert(kept.end(), rec, rec + recordSize);
    }
    if (next != rows.size()) throw RewriteInstead{};  // rows the block no longer holds
    const int count = static_cast<int>(kept.size()) / recordSize;
    records -= b.count - count;
    std::copy(kept.begin(), kept.end(), b.bytes.begin() + kBlockHeaderSize);
    b.count = count;
    if (count > 0) {
      data.write(b);
      index.replace(path, {entryOf(b)});
    } else if (b.prev) {  // an emptied block leaves the chain
      Block prev = data.read(b.prev);
      prev.next = b.next;
      data.write(prev);
      setPrev(b.next, b.prev);
      index.replace(path, {});
      data.release(b);
      --usedBlocks;
    } else {
      // The first block stays first: the records of the next one move into it.
      if (!b.next) throw RewriteInstead{};  // the table is left empty
      Block second = data.read(b.next);
      index.replace(pathTo(second), {});
      std::copy_n(second.bytes.begin() + kBlockHeaderSize, second.count * recordSize, b.bytes.begin() + kBlockHeaderSize);
      b.count = second.count;
      b.next = second.next;
      setPrev(b.next, b.number);
      data.write(b);
      data.release(second);
      --usedBlocks;
      const auto headPath = index.find(oldFirst);
      if (index.entry(headPath).child != b.number) throw IndexOutOfStep("first block not indexed");
      index.replace(headPath, {entryOf(b)});
    }
  };
  std::vector<RowId> rows;
  changed_.forEach(
      [&](RowId id, ChangedRows::State, bool) {
        if (!rows.empty() && (rows.back() >> 16) != (id >> 16)) {
          changeBlock(static_cast<int>(rows.back() >> 16), rows);
          rows.clear();
        }
        rows.push_back(id);
      },
      0, kInsertedBase);
  if (!rows.empty()) changeBlock(static_cast<int>(rows.back() >> 16), rows);

  // Rows added, and rows given another key, in key order.
  changed_.forEach(
      [&](RowId id, ChangedRows::State state, bool) {
        if (state == ChangedRows::State::Changed) added.push_back(changed_.get(id, buffer)->record);
      },
      kInsertedBase);
  std::sort(added.begin(), added.end(),
            [&](const Record& a, const Record& b) { return keyOrder_.compare(a.data(), b.data(), keySize) < 0; });
  for (const Record& row : added) {
    const std::uint8_t* rec = row.data();
    const Key key(rec, rec + keySize);
    const auto path = index.find(key);
    const PrimaryIndexEditor::Entry entry = index.entry(path);
    Block b = data.read(entry.child);
    if (b.count == 0 || firstKey(b) != entry.key || (b.prev && keyOrder_.compare(rec, entry.key.data(), keySize) < 0))
      throw IndexOutOfStep("block not indexed under its first key");
    int at = b.count;  // the first record with a greater key
    while (at > 0 && keyOrder_.compare(recordAt(b, at - 1), rec, keySize) >= 0) --at;
    if (at < b.count && keyOrder_.compare(recordAt(b, at), rec, keySize) == 0)
      fail(TableError::Kind::Constraint, "Key violation in " + path_.string() + ": a row with " + describeKey(key) +
                                             " already exists");
    ++records;
    if (b.count < capacity) {
      std::uint8_t* slot = recordAt(b, at);
      std::memmove(slot + recordSize, slot, static_cast<std::size_t>(b.count - at) * recordSize);
      std::memcpy(slot, rec, recordSize);
      ++b.count;
      data.write(b);
      index.replace(path, {entryOf(b)});
      continue;
    }
    // A full block splits: half of its records go to a new block after it.
    // Past the end of the last block the new record starts the new block alone.
    std::vector<std::uint8_t> all(recordAt(b, 0), recordAt(b, b.count));
    all.insert(all.begin() + static_cast<std::ptrdiff_t>(at) * recordSize, rec, rec + recordSize);
    const int total = b.count + 1;
    const int keep = (!b.next && at == b.count) ? b.count : total / 2;
    Block fresh = data.allocate();
    std::copy(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(keep) * recordSize,
              b.bytes.begin() + kBlockHeaderSize);
    std::copy(all.begin() + static_cast<std::ptrdiff_t>(keep) * recordSize, all.end(),
              fresh.bytes.begin() + kBlockHeaderSize);
    b.count = keep;
    fresh.count = total - keep;
    fresh.prev = b.number;
    fresh.next = b.next;
    setPrev(b.next, fresh.number);
    b.next = fresh.number;
    data.write(b);
    data.write(fresh);
    ++usedBlocks;
    index.replace(path, {entryOf(b), entryOf(fresh)});
  }

  index.finish();
  Record raw = header_.raw;
  std::uint8_t* r = raw.data();
  putLe32(r + hdr::kNumRecords, static_cast<std::uint32_t>(records));
  putLe16(r + hdr::kUsedBlocks, usedBlocks);
  putLe16(r + hdr::kFileBlocks, data.fileBlocks());
  putLe16(r + hdr::kMaxBlocks, data.fileBlocks());
  putLe16(r + hdr::kLastBlock, lastBlock);
  putLe16(r + hdr::kFirstFreeBlock, data.firstFree());
  if (header_.version >= 0x0A) putLe32(r + hdr::kAutoIncrement, autoIncrement_);
  db.write(0, raw.data(), raw.size());
  journal.commit();
}

bool ParadoxTable::canUpdateInPlace(const std::vector<bool>& unchanged) const {
  if (header_.encryptionKey || unchanged.size() != columns_.size()) return false;
  for (std::size_t i = 0; i < unchanged.size(); ++i) {
    if (unchanged[i]) continue;
    const int type = header_.fields[i].type;
    if (static_cast<int>(i) < keyColumnCount() || isBlobType(type) || type == kAutoIncrement) return false;
    for (const SecondaryIndex& index : secondaries_)
      for (int field : index.indexedFields())
        if (field == static_cast<int>(i)) return false;
  }
  return true;
}

void ParadoxTable::beginUpdateScan(const std::vector<bool>& unchanged) {
  begin();
  if (!canUpdateInPlace(unchanged)) return;
  try {
    inPlace_ = std::make_unique<UpdateInPlace>(path_);
    if (!inPlace_->db.writable())
      fail(TableError::Kind::Access, "Table file " + path_.string() + " " + inPlace_->db.readOnlyReason());
    inPlace_->journal.begin({&inPlace_->db});
  } catch (...) {
    inPlace_.reset();
    endTransaction();
    throw;
  }
}

// The row is read from the scan's block and written over itself: only its
// bytes, so the rest of the block, which the scan has read or will read
// from its own copy, is left as it is.
void ParadoxTable::updateInPlace(RowId id, const std::vector<Value>& row, const std::vector<bool>& unchanged) {
  const PendingRow* pending = nullptr;
  const std::uint8_t* old = id < kInsertedBase ? currentRecord(id, updateOld_, &pending) : nullptr;
  if (!old) fail(TableError::Kind::Value, "Row " + std::to_string(id) + " of table " + path_.string() + " does not exist");
  encodeRow(row, old, nullptr, updateNew_, unchanged);
  const std::uint8_t* now = updateNew_.record.data();
  const auto size = static_cast<std::size_t>(header_.recordSize);
  if (std::memcmp(old, now, size) == 0) return;
  const int block = static_cast<int>(id >> 16), slot = static_cast<int>(id & 0xFFFF);
  inPlace_->db.write(header_.blockOffset(block) + kBlockHeaderSize + static_cast<std::uint64_t>(slot) * size, now, size);
  inPlace_->wrote = true;
}

// Either way the table is loaded again: what was read ahead of the scan may
// hold pages that went to the file and, on a rollback, came back.
void ParadoxTable::endUpdateInPlace(bool commit) {
  std::unique_ptr<UpdateInPlace> inPlace = std::move(inPlace_);
  const bool wrote = inPlace->wrote;
  endTransaction();
  if (wrote) ++generation_;
  std::exception_ptr failure;
  try {
    if (commit) inPlace->journal.commit();
    else inPlace->journal.rollback();
  } catch (...) {
    failure = std::current_exception();
  }
  inPlace.reset();  // a journal that could not be committed is put back
  if (wrote) {
    try {
      load();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

void ParadoxTable::rollback() {
  if (inPlace_) endUpdateInPlace(false);
  else endTransaction();
}

void ParadoxTable::commit() {
  requireTransaction();
  if (inPlace_) {
    endUpdateInPlace(true);
    return;
  }
  if (changed_.empty()) {
    endTransaction();
    return;
  }
  if (canCommitInPlace()) {
    commitInPlace();
    endTransaction();
    load();
    return;
  }
  if (canCommitKeyedInPlace()) {
    try {
      commitKeyedInPlace();
      endTransaction();
      load();
      return;
    } catch (const IndexOutOfStep&) {
    } catch (const RewriteInstead&) {
    }
    // The journal put every byte back: the table is written anew below.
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
    // Once the renames have begun, the next open finishes them.
    if (!replaceInProgress(path_))
      for (const auto& [temp, target] : renames) fs::remove(temp, ec);
    throw;
  }
  endTransaction();
  load();
}

}  // namespace paradox::internal
