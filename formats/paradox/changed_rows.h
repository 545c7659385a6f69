// The rows of a table's file changed, deleted or added in the open
// transaction, and the sorting of many records with little memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "storage/os_file.h"
#include "storage/table.h"

namespace paradox::internal {

using Record = std::vector<std::uint8_t>;
using storage::RowId;

// A row changed or added in the open transaction: its encoded record and,
// for blob fields given a new value that does not fit the record, the bytes
// to store in the blob file.
struct PendingRow {
  Record record;
  std::map<int, storage::Bytes> newBlobs;  // field index -> stored bytes
  bool keyChanged = false;                 // a table row given another key: it moves
};

// A scratch file in `folder`, unnamed so that nothing is left behind
// whatever happens (named `<table>.tsr-*` and unlinked at once where the
// file system has no unnamed files). Throws TableError (IO) naming `table`.
storage::OsFile openScratchFile(const std::filesystem::path& folder, const std::string& table);

// A statement may change or add every row of a large table, so memory holds
// a few bits a row: row ids are grouped in pages of 65,536 (a data block's
// rows, or a run of added rows), each with bitmaps of the rows present,
// deleted, given another key or new blob values. The records go to a scratch
// file in the table's folder once they pass a few megabytes, a page's in one
// run in position order, so that a row's place in the file is the count of
// rows before it in its page's run. Rows that come out of that order (rare:
// a scan goes through a block in order) are listed apart. New blob values go
// to a second scratch file; each record is followed there by where its
// blob fields' new values are.
class ChangedRows {
 public:
  enum class State { Unchanged, Deleted, Changed };

  ChangedRows() = default;
  ~ChangedRows();
  ChangedRows(const ChangedRows&) = delete;
  ChangedRows& operator=(const ChangedRows&) = delete;

  // Empties the set for a table whose records have `recordSize` bytes and
  // whose blob fields are `blobFields` (field indexes); the scratch files,
  // if needed, go in `folder`; `table` names them in messages.
  void reset(std::filesystem::path folder, std::string table, int recordSize, std::vector<int> blobFields = {});
  void clear() { reset(folder_, table_, recordSize_, blobFields_); }

  bool empty() const { return size() == 0; }
  std::size_t size() const { return count_; }
  std::size_t deletedCount() const { return deleted_; }
  bool hasNewBlobs() const { return blobRows_ > 0; }
  bool hasNewBlobs(RowId id) const;
  State state(RowId id, bool* keyChanged = nullptr) const;
  // The row as changed, read into `buffer`; null when unchanged or deleted.
  const PendingRow* get(RowId id, PendingRow& buffer) const;
  // Null `row`: the row is deleted. Throws TableError (IO) when the scratch
  // file cannot be written.
  void put(RowId id, const PendingRow* row);

  // Calls f(id, state, keyChanged) for every row of ids [from, to), in id order.
  void forEach(const std::function<void(RowId, State, bool)>& f, RowId from = 0,
               RowId to = INT64_MAX) const;
  // Calls f(id, record) for every changed (not deleted) row of ids [from,
  // to), in id order, reading the records in one pass; `record` (the
  // encoded record only) holds until the next call.
  void forEachRecord(const std::function<void(RowId, const std::uint8_t*)>& f, RowId from, RowId to) const;

 private:
  // Per 64 positions of a page, a word for each: rows present, rows whose
  // record is in the page's run, rows deleted, rows given another key, rows
  // with new blob values.
  enum Bit { kPresent, kInRun, kDeleted, kKeyChanged, kNewBlobs, kBits };
  struct Page {
    RowId number;                   // id >> 16
    std::uint64_t firstRecord = 0;  // of its run
    std::uint32_t runCount = 0;
    int runLast = -1;  // the highest position in the run
    std::vector<std::uint64_t> bits;
    bool bit(int position, Bit b) const {
      const std::size_t word = static_cast<std::size_t>(position / 64) * kBits + b;
      return word < bits.size() && (bits[word] >> (position % 64) & 1);
    }
    // The kBits words of the 64 positions `position` is among, made when missing.
    std::uint64_t* words(int position);
    std::uint64_t rank(int position) const;  // rows in the run before `position`
  };
  const Page* findPage(RowId number) const;
  Page& pageFor(RowId number);
  std::optional<std::uint64_t> recordNumber(const Page& page, RowId id) const;
  void encodeSlot(const PendingRow& row);  // into slot_
  std::uint64_t append();
  void overwrite(std::uint64_t number);
  void readSlot(std::uint64_t number) const;  // into slot_
  const std::uint8_t* slotAt(std::uint64_t number) const;  // until the next call
  std::uint64_t appendBlob(const storage::Bytes& bytes);
  void readBlob(std::uint64_t offset, std::size_t length, storage::Bytes& out) const;
  void spill();

  std::filesystem::path folder_;
  std::string table_;
  int recordSize_ = 0;
  std::vector<int> blobFields_;
  std::size_t slotSize_ = 0;  // a record, then per blob field its new value's offset + 1 (0: none) and length
  std::vector<Page> pages_;                  // in page order
  mutable std::size_t lastFound_ = 0;        // the index findPage found last
  std::map<RowId, std::uint64_t> others_;    // rows out of their page's run -> record number
  std::size_t count_ = 0, deleted_ = 0, blobRows_ = 0;
  std::uint64_t records_ = 0;  // records written
  // Records 0 .. spilled_-1 are in the scratch file, the rest in memory_.
  std::vector<std::uint8_t> memory_;
  std::uint64_t spilled_ = 0;
  storage::OsFile file_;
  mutable std::vector<std::uint8_t> cache_;  // a run of the file, read ahead
  mutable std::uint64_t cacheFirst_ = 0, cacheCount_ = 0;
  mutable std::vector<std::uint8_t> slot_;
  // New blob values: those before blobsWritten_ in the file blobFile_, the rest in blobMemory_.
  std::vector<std::uint8_t> blobMemory_;
  std::uint64_t blobsWritten_ = 0;
  storage::OsFile blobFile_;
};

// Sorts records of a fixed size, each with a row id, with bounded memory:
// runs sorted in memory go to a scratch file and are merged as they are
// read back.
class SortedRecords {
 public:
  using Less = std::function<bool(const std::uint8_t*, const std::uint8_t*)>;
  SortedRecords(std::filesystem::path folder, std::string table, int recordSize, Less less);
  ~SortedRecords();
  SortedRecords(const SortedRecords&) = delete;
  SortedRecords& operator=(const SortedRecords&) = delete;

  void add(RowId id, const std::uint8_t* record);
  // After the last add(): the records in order, one a call; false at the end.
  bool next(RowId& id, const std::uint8_t*& record);
  // The record next() would return, without taking it; null at the end.
  const std::uint8_t* peek();

 private:
  struct Run {
    std::uint64_t offset, count;  // in entries
    std::vector<std::uint8_t> buffer;
    std::size_t at = 0, held = 0;  // entries in buffer
  };
  void sortMemory();
  void writeRun();
  void startMerge();
  bool fill(Run& run);
  const std::uint8_t* head(std::size_t run) const;

  std::filesystem::path folder_;
  std::string table_;
  std::size_t entrySize_;
  Less less_;
  std::vector<std::uint8_t> memory_;
  std::vector<std::size_t> order_;  // of the entries in memory_, while merging
  std::size_t memoryAt_ = 0;
  std::vector<Run> runs_;
  std::vector<std::size_t> heap_;  // runs by their head, smallest first; memory is run runs_.size()
  std::vector<std::uint8_t> current_;  // the entry next() returned
  bool merging_ = false;
  storage::OsFile file_;
  std::uint64_t written_ = 0;  // entries in the file
};

}  // namespace paradox::internal
