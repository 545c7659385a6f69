// An in-memory storage::Table for engine tests: rows in a vector, a
// transaction that snapshots and restores them, an optional failure on the
// n-th write, and a record of the key ranges scans were given.
#pragma once

#include <map>
#include <optional>
#include <stdexcept>

#include "storage/errors.h"
#include "storage/table.h"

namespace engine::testing {

struct MemoryTableData {
  std::vector<storage::Column> columns;
  int keyColumns = 0;
  std::vector<std::optional<std::vector<storage::Value>>> rows;  // nullopt: deleted
  int failOnWrite = 0;      // 1-based write number that throws; 0: never
  int writes = 0;
  int begins = 0, commits = 0, rollbacks = 0;
  std::vector<storage::KeyRange> ranges;  // what scans were given
  std::string refuseWrites;              // begin() throws this when set
};

class MemoryTable : public storage::Table {
 public:
  MemoryTable(std::filesystem::path path, MemoryTableData& data) : path_(std::move(path)), d_(data) {}

  const std::filesystem::path& path() const override { return path_; }
  const std::vector<storage::Column>& columns() const override { return d_.columns; }
  int keyColumnCount() const override { return d_.keyColumns; }
  std::int64_t estimatedRowCount() const override { return static_cast<std::int64_t>(d_.rows.size()); }

  std::unique_ptr<storage::Cursor> scan(const storage::KeyRange& range) override {
    d_.ranges.push_back(range);
    return std::make_unique<MemoryCursor>(d_);
  }

  void begin() override {
    if (!d_.refuseWrites.empty()) throw storage::TableError(storage::TableError::Kind::NotSupported, d_.refuseWrites);
    ++d_.begins;
    snapshot_ = d_.rows;
  }
  storage::RowId insert(const std::vector<storage::Value>& row) override {
    countWrite();
    d_.rows.push_back(coerced(row));
    return static_cast<storage::RowId>(d_.rows.size());
  }
  void update(storage::RowId id, const std::vector<storage::Value>& row,
              const std::vector<bool>& unchanged = {}) override {
    countWrite();
    auto& stored = d_.rows.at(static_cast<size_t>(id - 1));
    std::vector<storage::Value> next = row;
    for (size_t i = 0; i < unchanged.size() && i < next.size(); ++i)
      if (unchanged[i]) next[i] = stored->at(i);
    stored = coerced(next);
  }
  void remove(storage::RowId id) override {
    countWrite();
    d_.rows.at(static_cast<size_t>(id - 1)).reset();
  }
  void commit() override { ++d_.commits; }
  void rollback() override {
    ++d_.rollbacks;
    d_.rows = snapshot_;
  }

 private:
  class MemoryCursor : public storage::Cursor {
   public:
    explicit MemoryCursor(MemoryTableData& d) : d_(d) {}
    bool next() override {
      while (++index_ < d_.rows.size())
        if (d_.rows[index_]) return true;
      return false;
    }
    storage::RowId rowId() const override { return static_cast<storage::RowId>(index_ + 1); }
    storage::Value value(int column) override { return (*d_.rows[index_])[static_cast<size_t>(column)]; }

   private:
    MemoryTableData& d_;
    size_t index_ = static_cast<size_t>(-1);
  };

  void countWrite() {
    if (++d_.writes == d_.failOnWrite) {
      throw storage::TableError(storage::TableError::Kind::Value, "write " + std::to_string(d_.writes) + " refused");
    }
  }
  std::vector<storage::Value> coerced(const std::vector<storage::Value>& row) const {
    std::vector<storage::Value> out;
    for (size_t i = 0; i < row.size(); ++i) out.push_back(storage::coerce(row[i], d_.columns[i], path_.filename().string()));
    return out;
  }

  std::filesystem::path path_;
  MemoryTableData& d_;
  std::vector<std::optional<std::vector<storage::Value>>> snapshot_;
};

}  // namespace engine::testing
