// Secondary indexes: an .Xnn/.XGn file (a table in .DB layout holding, for
// every record, the indexed fields, the primary key and the number of the
// data block that holds the record, sorted; for a table without a key, see
// below) and its .Ynn/.YGn file (a primary-index-like tree over the X
// blocks). They are rebuilt from the table's records after every write.
// Layout and ties: docs/formats/paradox.md §6.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "formats/paradox/binary_file.h"
#include "formats/paradox/data_blocks.h"
#include "formats/paradox/table_header.h"

namespace paradox {

struct SortWeights;

// Tables without a primary key may carry secondary indexes too (later
// levels; Paradox does not maintain them, it refreshes one when it uses it).
// Their entries point at the row by place instead of by key: the indexed
// fields, "Tup No" (Long, the record's number from 1), "Blk Num" (Short, its
// data block from 1) and "Tup Offset" (Short, its byte offset in the block's
// records: 0, recordSize, ...); the X key is all but the offset. Observed in
// a filled .XG0 of an unkeyed table written at Paradox 4 level; our level 7
// samples (empty) have the same fields in the same order. They are rebuilt
// after every write that moves a row, as the table is then written anew
// with full blocks.

// Why ALTER TABLE stops at `xFile`, an index of `table`, which has no
// primary key, and what the user can do: drop the index, alter the table,
// and re-create the index in Paradox.
std::string unkeyedIndexRefusal(const std::filesystem::path& xFile, const TableHeader& table);

// The name statements give the index of the .Xnn/.XGn file `xFile`: for an
// .Xnn, the name of its field; for an .XGn, the name stored in it. The file's
// name when neither can be read.
std::string secondaryIndexName(const std::filesystem::path& xFile, const TableHeader& table);

class SecondaryIndex {
 public:
  // Reads the X/Y pair; throws TableError (NotSupported) naming the file
  // when its layout is not one we know. Text sorts in the table's sort
  // order. An index whose text order we cannot reproduce (a sort order we
  // have no weights for) keeps its order: rows may change and go, as long
  // as the indexed fields and the key stay as they are, but none may be
  // added (nor go, in a table without a key, where that renumbers the
  // entries).
  //
  // A named index (.XGn) over text may ignore case, which its header does
  // not record: its entries then hold the text in capitals (in the table's
  // code page) and sort so. Its stored keys tell: it ignores case when an
  // entry holds in capitals a text that a row has in small letters and no
  // entry holds small letters. Where no row has small letters the two are
  // the same bytes; an index made here (the second constructor) keeps case,
  // as Paradox makes them by default.
  SecondaryIndex(const std::filesystem::path& xFile, const std::filesystem::path& yFile, const TableHeader& table);
  // An index not written yet, from the headers its files will have.
  SecondaryIndex(TableHeader x, TableHeader y, const TableHeader& table, const std::filesystem::path& xFile,
                 const std::filesystem::path& yFile);

  const std::filesystem::path& xPath() const { return xPath_; }
  // The table fields (0-based) the index covers, in its order.
  const std::vector<int>& indexedFields() const { return indexedFields_; }
  bool ascending() const;
  const std::filesystem::path& yPath() const { return yPath_; }
  bool orderKnown() const { return orderKnown_; }
  // A named index over text: it may ignore case, so lookups do not use it.
  bool namedOverText() const { return namedText_; }
  // True when the entry of a record changes with it (indexed field or key).
  bool entryChanges(const std::uint8_t* oldRecord, const std::uint8_t* newRecord) const;

  // Collects the entry of one record of the new table: its `number`th
  // record (from 1), at `slot` (from 0) of data block `block`.
  void add(const std::uint8_t* record, int block, std::uint32_t number, int slot);
  // The entries collected, in the order of a rebuilt index (when orderKnown()).
  const std::vector<std::vector<std::uint8_t>>& sortedEntries();
  const TableHeader& xHeader() const { return x_; }
  // Writes the new .Xnn and .Ynn; `tableTie` is the table's new primary
  // index tie (PX 0x2C), `changeCount2` its 0x2E, `autoIncrement` its 0x49.
  void write(const std::filesystem::path& xOut, const std::filesystem::path& yOut, std::uint8_t tableTie,
             std::uint8_t changeCount2, std::uint32_t autoIncrement);

 private:
  std::filesystem::path xPath_, yPath_;
  TableHeader x_, y_;
  std::vector<int> sourceOffsets_;  // per X field taken from the record: offset in the table record
  std::vector<bool> descending_;    // per X field taken from the record
  bool byPlace_ = false;            // the table has no key: entries give the row's place
  int recordSize_ = 0;              // the table's
  std::vector<int> indexedFields_;
  int xKeySize_ = 0;
  bool orderKnown_ = true;
  const SortWeights* weights_ = nullptr;  // text order; null: byte order
  std::vector<std::vector<std::uint8_t>> entries_;  // with the block hint
  bool namedText_ = false;      // a named index with text among its indexed fields
  bool stored_ = false;         // read from its files, whose entries tell whether it ignores case
  bool caseDecided_ = false;
  std::string codePage_;        // the table's, for capitals
  void init(const TableHeader& table);
  // Puts the text of the entries in capitals when the stored keys show the
  // index ignores case (class comment); once, before the entries are written.
  void followStoredCase();
  void writeSorted(BlockWriter& writer);
  void writeInOldOrder(BlockWriter& writer);
};

// The name an .Xnn/.XGn header stores after its sort-order name; empty
// for .Xnn files, which take the name of their field.
std::string storedIndexName(const TableHeader& x);

// The header of a new, empty .Xnn (`name` empty) or .XGn of `table` over
// its fields `fields` (0-based), each sorting descending when `descending`.
// `fileName` is stored as the name the file was created with.
std::vector<std::uint8_t> buildSecondaryIndexHeader(const TableHeader& table, const std::vector<int>& fields,
                                                    bool descending, const std::string& name,
                                                    const std::string& fileName);

}  // namespace paradox
