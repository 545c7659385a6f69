// The rows of a table's file changed or deleted in the open transaction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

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

// A statement may change every row of a large table, so memory holds only
// 16 bytes a row (id, where its record is, two flags): the records go to an
// unnamed scratch file in the table's folder once they pass a few megabytes.
// Updates come in row id order, which keeps the index a sorted vector; ids
// that come out of order go to a small map beside it.
class ChangedRows {
 public:
  enum class State { Unchanged, Deleted, Changed };

  ChangedRows() = default;
  ~ChangedRows();
  ChangedRows(const ChangedRows&) = delete;
  ChangedRows& operator=(const ChangedRows&) = delete;

  // Empties the set for a table whose records have `recordSize` bytes; the
  // scratch file, if needed, goes in `folder`; `table` names it in messages.
  void reset(std::filesystem::path folder, std::string table, int recordSize);
  void clear() { reset(folder_, table_, recordSize_); }

  bool empty() const { return size() == 0; }
  std::size_t size() const { return ordered_.size() + others_.size(); }
  std::size_t deletedCount() const { return deleted_; }
  bool hasNewBlobs() const { return !blobs_.empty(); }
  State state(RowId id, bool* keyChanged = nullptr) const;
  // The row as changed, read into `buffer`; null when unchanged or deleted.
  const PendingRow* get(RowId id, PendingRow& buffer) const;
  // nullopt: the row is deleted. Throws TableError (IO) when the scratch
  // file cannot be written.
  void put(RowId id, const std::optional<PendingRow>& row);

  // Calls f(id, state, keyChanged) for every row, in id order.
  template <class F>
  void forEach(F f) const {
    auto o = others_.begin();
    for (const Entry& e : ordered_) {
      for (; o != others_.end() && o->first < e.id; ++o) call(f, o->first, o->second);
      call(f, e.id, e.slot);
    }
    for (; o != others_.end(); ++o) call(f, o->first, o->second);
  }

 private:
  // slot: record number << 2 | keyChanged << 1 | deleted.
  struct Entry {
    RowId id;
    std::uint64_t slot;
  };
  static constexpr std::uint64_t kDeleted = 1, kKeyChanged = 2;
  template <class F>
  static void call(F& f, RowId id, std::uint64_t slot) {
    f(id, (slot & kDeleted) ? State::Deleted : State::Changed, (slot & kKeyChanged) != 0);
  }
  const std::uint64_t* find(RowId id) const;
  std::uint64_t append(const Record& record);
  void readRecord(std::uint64_t number, Record& out) const;
  void spill();
  [[noreturn]] void ioError(const std::string& what) const;

  std::filesystem::path folder_;
  std::string table_;
  int recordSize_ = 0;
  std::vector<Entry> ordered_;
  std::map<RowId, std::uint64_t> others_;
  std::map<RowId, std::map<int, storage::Bytes>> blobs_;  // rows with new blob values
  std::size_t deleted_ = 0;
  // Records 0 .. spilled_-1 are in the scratch file, the rest in memory_.
  std::vector<std::uint8_t> memory_;
  std::uint64_t spilled_ = 0;
  int fd_ = -1;
  mutable std::vector<std::uint8_t> cache_;  // a run of the file, read ahead
  mutable std::uint64_t cacheFirst_ = 0, cacheCount_ = 0;
};

}  // namespace paradox::internal
