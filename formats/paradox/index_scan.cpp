// Lookups through secondary indexes: the .Xnn/.XGn entries in a range give
// the key and block of each row, which is then read from its data block.
#include <cstring>

#include "formats/paradox/paradox_table_impl.h"
#include "storage/ascii_case.h"

namespace paradox::internal {

namespace {

// Rows found through an index, in index order, read as the transaction
// sees them.
class RowListCursor : public storage::Cursor {
 public:
  RowListCursor(ParadoxTable& table, std::vector<RowId> rows)
      : table_(table), rows_(std::move(rows)), generation_(table.generation()) {
    table_.cursorOpened();
  }
  ~RowListCursor() override { table_.cursorClosed(); }
  bool next() override {
    check();
    return ++at_ < rows_.size();
  }
  RowId rowId() const override { return rows_[at_]; }
  Value value(int column) override {
    check();
    if (column < 0 || column >= static_cast<int>(table_.columns().size()))
      throw TableError(TableError::Kind::Value,
                       "No column " + std::to_string(column) + " in table " + table_.path().string());
    PendingRow buffer;
    const PendingRow* pending = nullptr;
    const std::uint8_t* record = table_.currentRecord(rows_[at_], buffer, &pending);
    return record ? table_.decodeColumn(column, record, pending) : Value::null();
  }

 private:
  void check() const {
    if (generation_ != table_.generation())
      throw TableError(TableError::Kind::NotSupported,
                       "A scan of table " + table_.path().string() + " was used after the table was written");
  }
  ParadoxTable& table_;
  std::vector<RowId> rows_;
  std::size_t at_ = static_cast<std::size_t>(-1);
  std::uint64_t generation_;
};

}  // namespace

bool ParadoxTable::encodeRange(const std::vector<int>& fields, const storage::KeyRange& range, Key& lower, Key& upper,
                               bool& bounded) const {
  std::uint8_t buf[256];
  // Text is only used in byte order, which is also the order the engine
  // compares this table's text in (textOrder()).
  auto encode = [&](int field, const Value& v, Key& out) {
    const Field& f = header_.fields[field];
    if (f.type == kAlpha && !header_.byteOrderSort()) return false;
    Value c = storage::coerce(v, columns_[field], name());
    if (c.isNull()) return false;
    encodeField(f, c, buf, *page_, name());
    out.insert(out.end(), buf, buf + f.size);
    return true;
  };
  lower.clear();
  bounded = false;
  try {
    std::size_t k = 0;
    for (; k < range.equal.size() && k < fields.size(); ++k)
      if (!encode(fields[k], range.equal[k], lower)) return false;
    upper = lower;
    bounded = !lower.empty();
    if (k < fields.size()) {
      Key part;
      if (range.lower && encode(fields[k], range.lower->value, part)) lower.insert(lower.end(), part.begin(), part.end());
      part.clear();
      if (range.upper && encode(fields[k], range.upper->value, part)) {
        upper.insert(upper.end(), part.begin(), part.end());
        bounded = true;
      }
    }
  } catch (const TableError&) {
    return false;
  }
  return true;
}

// Only indexes whose order we rebuild exactly (and so can search):
// maintained, ascending, over a keyed table, not named over text (which may
// hold its text in capitals).
void ParadoxTable::findLookups() {
  lookups_.clear();
  if (header_.fileType != kKeyedTable) return;
  for (const fs::path& x : files_.secondaryIndexes) {
    const std::string ext = storage::asciiUpper(x.extension().string());
    if (ext[1] != 'X') continue;
    const fs::path y = files_.pairedIndex(x);
    try {
      SecondaryIndex index(x, y, header_);
      const int type = index.xHeader().fileType;
      if (!index.orderKnown() || index.namedOverText() || !index.ascending() || (type != 5 && type != 8)) continue;
      std::string name = storedIndexName(index.xHeader());
      if (ext[2] != 'G') name = header_.fields[index.indexedFields().front()].name;
      lookups_.push_back({{name, index.indexedFields()}, x, y});
    } catch (const TableError&) {
      // An index we cannot read is not used; writes report it.
    }
  }
}

// Every .Xnn/.XGn with its .Ynn/.YGn, whatever its order or state: only its
// fields, name and direction are read.
std::vector<storage::DeclaredIndex> ParadoxTable::declaredIndexes() const {
  std::vector<storage::DeclaredIndex> declared;
  for (const fs::path& x : files_.secondaryIndexes) {
    const std::string ext = storage::asciiUpper(x.extension().string());
    if (ext[1] != 'X') continue;
    try {
      const SecondaryIndex index(x, files_.pairedIndex(x), header_);
      std::string name = ext[2] == 'G' ? storedIndexName(index.xHeader())
                                       : header_.fields[index.indexedFields().front()].name;
      declared.push_back({std::move(name), index.indexedFields(), !index.ascending()});
    } catch (const TableError&) {
      // An index file we cannot read declares nothing we could copy.
    }
  }
  return declared;
}

std::vector<storage::SecondaryIndexInfo> ParadoxTable::secondaryIndexes() const {
  std::vector<storage::SecondaryIndexInfo> result;
  for (const Lookup& l : lookups_) result.push_back(l.info);
  return result;
}

std::unique_ptr<storage::Cursor> ParadoxTable::scanIndex(const storage::SecondaryIndexInfo& index,
                                                         const storage::KeyRange& range) {
  if (openCursors_ == 0) reloadIfChanged();
  if (changed_.empty())
    for (const Lookup& l : lookups_)
      if (l.info == index)
        if (auto rows = rowsThrough(l, range)) return std::make_unique<RowListCursor>(*this, std::move(*rows));
  return scan({});
}

// The rows whose entries fall in the range; nullopt when the index does not
// match the table as it is now (another program changed one and not the
// other), and the whole table must be read instead.
std::optional<std::vector<RowId>> ParadoxTable::rowsThrough(const Lookup& lookup, const storage::KeyRange& range) {
  Key lower, upper;
  bool bounded = false;
  if (!encodeRange(lookup.info.columns, range, lower, upper, bounded)) return std::nullopt;
  try {
    BinaryFile xFile(lookup.x, BinaryFile::Mode::Read);
    const TableHeader x = readTableHeader(xFile);
    // The X file copies the .PX tie when it is built (docs/formats/paradox.md §6.4).
    if (x.numRecords != header_.numRecords || !index_ || x.raw[0x2F] != index_->header().raw[hdr::kIndexTie])
      return std::nullopt;
    int xKeySize = 0;
    for (int f : lookup.info.columns) xKeySize += header_.fields[f].size;
    const int keySize = header_.keySize();
    int start = x.firstBlock;
    if (!lower.empty())
      if (auto tree = PrimaryIndex::open(lookup.y, x))
        if (const int found = tree->startBlock(lower)) start = found;
    BlockReader xReader(xFile, x);
    ChainWalker walker(xReader, start);
    Block b, data;
    std::vector<RowId> rows;
    while (walker.next(b)) {
      for (int i = 0; i < b.count; ++i) {
        const std::uint8_t* entry = b.record(i, x.recordSize);
        if (!lower.empty() && std::memcmp(entry, lower.data(), lower.size()) < 0) continue;
        if (bounded && std::memcmp(entry, upper.data(), upper.size()) > 0) return rows;
        const int block = decodeBlockNumber(entry + xKeySize + keySize);
        if (data.number != block) reader_->read(block, data);
        int found = -1;
        for (int r = 0; r < data.count && found < 0; ++r)
          if (std::memcmp(data.record(r, header_.recordSize), entry + xKeySize, keySize) == 0) found = r;
        if (found < 0) return std::nullopt;
        rows.push_back(fileRowId(block, found));
      }
    }
    return rows;
  } catch (const TableError&) {
    return std::nullopt;
  }
}

}  // namespace paradox::internal
