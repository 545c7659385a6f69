// The table interface between the SQL engine and the file formats.
//
// A format (dBASE, Paradox) opens one table file and its family (memo,
// index files) and presents it as columns, a streaming cursor and a write
// transaction. The engine never sees bytes; the formats never see SQL.
//
// Values cross this interface in the engine's canonical forms (see value.h):
// text is UTF-8 with trailing blanks of fixed-width fields removed, dates are
// ISO "YYYY-MM-DD", times "HH:MM:SS", timestamps "YYYY-MM-DD HH:MM:SS",
// logicals are Integer 0/1, blank fields are Null.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/value.h"

namespace storage {

// What a column holds, independent of the file format.
enum class ColumnKind {
  Text,       // fixed-width character field
  Integer,    // whole numbers (dBASE N with no decimals, Paradox S/I/+)
  Number,     // floating or decimal numbers (dBASE N/F with decimals, Paradox N/$/#)
  Logical,    // Integer 0/1
  Date,       // ISO date text
  Time,       // HH:MM:SS text
  Timestamp,  // ISO date and time text
  Memo,       // long text kept in a memo file
  Binary,     // bytes (blobs, OLE, graphics, Paradox Bytes)
};

struct Column {
  std::string name;          // as stored in the file (case kept)
  ColumnKind kind = ColumnKind::Text;
  int size = 0;              // characters for Text, digits for numbers, bytes otherwise
  int decimals = 0;          // digits after the point for Number
  bool readOnly = false;     // autoincrement and similar: the format assigns the value
  std::string formatType;    // the format's own type letter, for messages ("N", "A", "+")
};

// How a table's text sorts and compares, from its language driver (dBASE)
// or sort order (Paradox).
struct TextOrder {
  // ICU collation locale of a dictionary order ("root", "es", "sv"); empty
  // for byte order.
  std::string language;
  // The code page whose byte order text follows; empty: the UTF-8 bytes.
  std::string codePage;
  bool operator==(const TextOrder&) const = default;
};

using RowId = std::int64_t;

// Restricts a scan to a range of the table's key (its leading key columns).
// `equal` fixes key columns 0..equal.size()-1; `lower`/`upper` bound the next
// key column. A table without a key, or that cannot use the range, may ignore
// it: the engine re-checks every condition on the rows it gets.
struct KeyBound {
  Value value;
  bool inclusive = true;
};
struct KeyRange {
  std::vector<Value> equal;
  std::optional<KeyBound> lower;
  std::optional<KeyBound> upper;
  bool empty() const { return equal.empty() && !lower && !upper; }
};

// A secondary index of a table (a Paradox .Xnn/.XGn, a dBASE .MDX tag): an
// ordered access path over `columns` (column numbers, in index order),
// ascending. Only indexes the table can read exactly are listed.
struct SecondaryIndexInfo {
  std::string name;
  std::vector<int> columns;
  bool operator==(const SecondaryIndexInfo&) const = default;
};

// An index as the table's files declare it (a Paradox .Xnn/.XGn, a dBASE
// tag over fields), whether or not this program can search it: what a copy
// of the table in another database should index. Columns by number, in index
// order.
struct DeclaredIndex {
  std::string name;
  std::vector<int> columns;
  bool descending = false;
};

// A forward-only walk over the live (not deleted) rows of a table.
// Values are read lazily: only the columns asked for are decoded.
class Cursor {
 public:
  virtual ~Cursor() = default;
  // Moves to the next row (the first one on the first call). False at the end.
  virtual bool next() = 0;
  // Stable identity of the current row for the life of a write transaction
  // that may run between scans (update and remove take it back).
  virtual RowId rowId() const = 0;
  virtual Value value(int column) = 0;
  // True on a row the format keeps but marks deleted (a dBASE record marked
  // '*'); only Table::scanWithDeleted() gives such rows.
  virtual bool deleted() const { return false; }
};

// One open table file. Not thread-safe; the engine uses it from one thread.
//
// Writes happen inside a transaction: begin(), any number of insert/update/
// remove, then commit() or rollback(). A transaction is all or nothing for
// the files of this table: after rollback(), or after a crash at any point,
// every file of the table is byte for byte as it was before begin().
// Errors are thrown as storage::TableError (errors.h), naming the table.
class Table {
 public:
  virtual ~Table() = default;

  virtual const std::filesystem::path& path() const = 0;
  virtual const std::vector<Column>& columns() const = 0;

  // The order of the table's text: how its files sort text keys, and how
  // statements order and compare its text columns.
  virtual TextOrder textOrder() const { return {}; }

  // Number of leading columns that form the table's primary key (0: none).
  virtual int keyColumnCount() const { return 0; }

  // Rows the table holds, deleted ones excluded where that is cheap to know.
  virtual std::int64_t estimatedRowCount() const = 0;

  // Starts a scan. With a non-empty range a keyed table may read only the
  // rows inside it. Several cursors may be open at once.
  virtual std::unique_ptr<Cursor> scan(const KeyRange& range = {}) = 0;

  // As scan(), with the rows the format keeps marked deleted too (dBASE),
  // which Cursor::deleted() tells apart. Formats that keep no deleted rows
  // give scan().
  virtual std::unique_ptr<Cursor> scanWithDeleted() { return scan(); }

  // The secondary indexes scanIndex() can use.
  virtual std::vector<SecondaryIndexInfo> secondaryIndexes() const { return {}; }

  // Every secondary index the files declare; by default those scanIndex()
  // can use.
  virtual std::vector<DeclaredIndex> declaredIndexes() const {
    std::vector<DeclaredIndex> declared;
    for (const SecondaryIndexInfo& index : secondaryIndexes()) declared.push_back({index.name, index.columns});
    return declared;
  }

  // Starts a scan through `index` (one of secondaryIndexes()), reading at
  // least the rows whose indexed columns fall in `range` (`equal` fixes its
  // leading columns, the bounds its next one). Like scan(range), it may give
  // more rows, so the engine re-checks every condition; an index that is
  // gone or out of date gives a full scan.
  virtual std::unique_ptr<Cursor> scanIndex(const SecondaryIndexInfo& index, const KeyRange& range) {
    (void)index;
    (void)range;
    return scan();
  }

  // The files a write of the table keeps besides its family (journal.h,
  // inTableFamily): index files of other names that it rebuilds (Clipper's
  // .ntx, .NDX, FoxPro's .idx, a .cdx of another name). A script that runs
  // as one step keeps a copy of them with the table's.
  virtual std::vector<std::filesystem::path> indexFilesOfOtherNames() const { return {}; }

  // Throws when the table must not be written (unsupported version, an index
  // that cannot be maintained, a read-only file), before anything changes.
  virtual void begin() = 0;
  // As begin(), for a transaction that only updates rows as one scan of the
  // table reaches them: each row at most once, while the scan is on it,
  // keeping the columns marked in `unchanged` (one flag per column) and
  // every key column. Nothing else reads the table meanwhile, so a format
  // may write each row in place as it comes rather than hold it to commit.
  virtual void beginUpdateScan(const std::vector<bool>& unchanged) {
    (void)unchanged;
    begin();
  }
  // `row` has one value per column, in column order. Values are coerced to
  // the column's kind (see value.h); one that does not fit raises.
  virtual RowId insert(const std::vector<Value>& row) = 0;
  // A column marked in `unchanged` (when given, one flag per column) keeps
  // its stored bytes, memo or blob included, and its value in `row` is
  // ignored: the format neither decodes nor re-encodes it.
  virtual void update(RowId id, const std::vector<Value>& row, const std::vector<bool>& unchanged = {}) = 0;
  virtual void remove(RowId id) = 0;
  virtual void commit() = 0;
  virtual void rollback() = 0;
};

// What the session offers when a table is opened.
struct OpenOptions {
  std::vector<std::string> passwords;  // for password-protected Paradox tables
  // The code page of dBASE tables that do not name theirs (no language
  // driver): the system's ANSI code page, as the programs that write such
  // files use. Empty: the format's own default.
  std::string defaultCodePage;
  // Bytes of the data blocks of Paradox tables this program creates; 0
  // leaves the format's default.
  int paradoxBlockSize = 0;
};

}  // namespace storage
