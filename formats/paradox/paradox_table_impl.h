// The open Paradox table behind openParadoxTable(): its reading side in
// paradox_table.cpp, the writing of a transaction in table_commit.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "formats/paradox/binary_file.h"
#include "formats/paradox/blob_file.h"
#include "formats/paradox/changed_rows.h"
#include "formats/paradox/data_blocks.h"
#include "formats/paradox/field_codec.h"
#include "formats/paradox/paradox_table.h"
#include "formats/paradox/primary_index.h"
#include "formats/paradox/secondary_index.h"
#include "formats/paradox/sort_order.h"
#include "formats/paradox/table_files.h"
#include "formats/paradox/table_header.h"
#include "storage/errors.h"
#include "storage/os_file.h"
#include "storage/journal.h"
#include "storage/table.h"

namespace paradox::internal {

namespace fs = std::filesystem;
using storage::Bytes;
using storage::Column;
using storage::ColumnKind;
using storage::RowId;
using storage::TableError;
using storage::Value;

// Row ids: block << 16 | position for the rows in the file, which do not
// move during a transaction; rows added in it count from kInsertedBase.
constexpr RowId kInsertedBase = RowId(1) << 40;
using Key = std::vector<std::uint8_t>;

inline RowId fileRowId(int block, int index) { return (static_cast<RowId>(block) << 16) | index; }

class ParadoxTable;

class ParadoxCursor : public storage::Cursor {
 public:
  ParadoxCursor(ParadoxTable& table, int startBlock, Key skipBelow = {}, Key stopAfter = {}, bool bounded = false);
  ~ParadoxCursor() override;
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
  std::uint64_t generation_;  // of the table when the scan began
  RowId id_ = -1;
  const std::uint8_t* record_ = nullptr;  // of a row of the file; null for a pending row
  void checkGeneration() const;
};

class ParadoxTable : public storage::Table {
 public:
  ParadoxTable(const fs::path& path, const storage::OpenOptions& options);

  const fs::path& path() const override { return path_; }
  const std::vector<Column>& columns() const override { return columns_; }
  int keyColumnCount() const override { return header_.fileType == kKeyedTable ? header_.keyFields : 0; }
  storage::TextOrder textOrder() const override {
    const std::string language = dictionaryOrder(header_);
    return {language, language.empty() && page_ ? page_->name() : ""};
  }
  std::int64_t estimatedRowCount() const override {
    return static_cast<std::int64_t>(header_.numRecords + insertedCount_ - changed_.deletedCount());
  }

  std::unique_ptr<storage::Cursor> scan(const storage::KeyRange& range) override;
  std::vector<storage::SecondaryIndexInfo> secondaryIndexes() const override;
  std::vector<storage::DeclaredIndex> declaredIndexes() const override;
  std::unique_ptr<storage::Cursor> scanIndex(const storage::SecondaryIndexInfo& index,
                                             const storage::KeyRange& range) override;
  void begin() override;
  void beginUpdateScan(const std::vector<bool>& unchanged) override;
  RowId insert(const std::vector<Value>& row) override;
  void update(RowId id, const std::vector<Value>& row, const std::vector<bool>& unchanged = {}) override;
  void remove(RowId id) override;
  void commit() override;
  void rollback() override;

  // For cursors.
  const TableHeader& header() const { return header_; }
  const BlockReader& reader() const { return *reader_; }
  const ChangedRows& changed() const { return changed_; }
  std::size_t insertedCount() const { return insertedCount_; }
  std::uint64_t generation() const { return generation_; }
  void cursorOpened() { ++openCursors_; }
  void cursorClosed() { --openCursors_; }
  // The block a scan has just read, or null when that scan leaves it: the
  // rows a statement changes are read from it rather than from the file
  // again (blocks do not change before the commit).
  void scanBlock(const Block* block) { scanBlock_ = block; }
  const Block* scanBlock() const { return scanBlock_; }
  // The record of a row as it stands in the transaction, perhaps in
  // `buffer`; null when deleted.
  const std::uint8_t* currentRecord(RowId id, PendingRow& buffer, const PendingRow** pending) const;
  Value decodeColumn(int column, const std::uint8_t* record, const PendingRow* pending) const;

 private:
  void load();
  bool filesChanged() const;
  void reloadIfChanged();
  void checkPassword();
  [[noreturn]] void fail(TableError::Kind kind, const std::string& what) const {
    throw TableError(kind, what);
  }
  const std::string& name() const { return name_; }
  fs::path journalPath() const { return journalPathFor(path_); }
  fs::path folder() const { return path_.has_parent_path() ? path_.parent_path() : fs::path("."); }
  void requireTransaction() const;
  void requireRowSize(const std::vector<Value>& row) const;
  Key keyOf(const std::uint8_t* record) const { return Key(record, record + header_.keySize()); }
  bool keyed() const { return keyColumnCount() > 0; }

  // Fills `out` (its buffers reused) with `row` encoded over `old`.
  void encodeRow(const std::vector<Value>& row, const std::uint8_t* old, const PendingRow* oldPending, PendingRow& out,
                 const std::vector<bool>& unchanged = {});
  bool hasBlobInFile(const std::uint8_t* record) const;
  void checkUniqueKey(const Key& key, RowId self);
  [[noreturn]] void refuseNewKey() const;
  [[noreturn]] void refuseIndexChange(const SecondaryIndex& index) const;
  std::optional<RowId> findKeyInFile(const Key& key) const;
  int indexedStart(const Key& key) const;
  std::string describeKey(const Key& key) const;
  void endTransaction();
  // Writes the new table (and blob file, primary index); returns the new
  // primary index tie for the secondary indexes.
  std::uint8_t writeTable(const fs::path& dbOut, const fs::path* mbOut, const fs::path* pxOut);
  void storeBlobs(Record& record, const PendingRow* pending, BlobWriter& blobs) const;
  bool canCommitInPlace() const;
  void commitInPlace();
  bool canCommitKeyedInPlace() const;
  void commitKeyedInPlace();
  // An update scan (beginUpdateScan) whose rows stay where they are, with
  // their keys, index entries and blobs, is written to the table as it goes,
  // through the journal: no changed row is held, and the commit has only
  // the journal's last pages to write.
  struct UpdateInPlace {
    explicit UpdateInPlace(const fs::path& table)
        : db(table, true), journal(journalPathFor(table)) {}
    storage::JournaledFile db;
    storage::Journal journal;
    bool wrote = false;
  };
  std::unique_ptr<UpdateInPlace> inPlace_;
  bool canUpdateInPlace(const std::vector<bool>& unchanged) const;
  void updateInPlace(RowId id, const std::vector<Value>& row, const std::vector<bool>& unchanged);
  void endUpdateInPlace(bool commit);

  fs::path path_;
  std::string name_;  // the file name, for messages
  storage::OpenOptions options_;
  TableFiles files_;
  BinaryFile file_;
  TableHeader header_;
  KeyOrder keyOrder_;
  std::unique_ptr<BlockReader> reader_;
  std::optional<codepage::CodePage> page_;
  std::unique_ptr<BlobReader> blobs_;
  std::optional<PrimaryIndex> index_;
  std::vector<Column> columns_;
  mutable Block lastBlock_;  // of currentRecord()
  // findKeyInFile's: the block a search starts in, and what indexedStart
  // learnt of the block the index names (many keys in a row, rows renumbered
  // say, land there). Both stay good until the files change (load()).
  mutable Block keyBlock_;
  struct CheckedStart {
    int block = 0;            // 0: none yet
    bool usable = false;      // its chain link back checks out
    Key lastBefore;           // the last key of the block before it
  };
  mutable CheckedStart checkedStart_;
  PendingRow updateOld_, updateNew_;  // update()'s, kept for their buffers
  const Block* scanBlock_ = nullptr;

  bool inTransaction_ = false;
  // Rows changed, deleted and added; those added have ids kInsertedBase + 0 .. insertedCount_ - 1.
  ChangedRows changed_;
  std::size_t insertedCount_ = 0;
  std::uint64_t generation_ = 0;  // moves when the file is rewritten or pending rows go
  std::uint32_t autoIncrement_ = 0;
  bool blobsTouched_ = false;  // the blob file must be rewritten
  bool keyOrderKnown_ = true;  // new keys can be put in their place
  bool indexEntriesChanged_ = false;  // an update changed a secondary index entry
  std::vector<SecondaryIndex> secondaries_;
  // Secondary indexes a lookup can use (index_scan.cpp), found at load.
  struct Lookup {
    storage::SecondaryIndexInfo info;
    fs::path x, y;
  };
  std::vector<Lookup> lookups_;
  void findLookups();
  // Encodes the range's fixed leading values and its bounds on the next of
  // `fields` (as stored: the prefix of a key or index entry): rows from
  // `lower` on, up to `upper` when `bounded`, hold it. False when an
  // equality does not encode: the range cannot be used.
  bool encodeRange(const std::vector<int>& fields, const storage::KeyRange& range, Key& lower, Key& upper,
                   bool& bounded) const;
  std::optional<std::vector<RowId>> rowsThrough(const Lookup& lookup, const storage::KeyRange& range);
  // The .DB, .MB and .PX as they were when loaded (an absent one included).
  std::vector<std::pair<fs::path, storage::FileIdentity>> loadedFiles_;
  int openCursors_ = 0;
};

}  // namespace paradox::internal
