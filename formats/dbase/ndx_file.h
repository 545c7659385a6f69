// dBASE III PLUS single-key indexes (.NDX): reading the header and walking
// the tree, the keys of a table's records, and writing one anew from them
// when a write commits.
//
// A table does not record its .NDX files (docs/formats/dbase.md §6.1):
// index_ownership.h says which belong to it. Keys are dBASE's: a field,
// UPPER(), DTOS(), STR() and their joining with + as text (bytes in
// order, as dBASE III sorts them), a number or date field alone as a
// little-endian double (a date as its Julian day number), by value. A
// blank date alone has no key we know: it stops the write. The file may
// come from anywhere: every block is checked against the file's size and
// read once at most.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "formats/dbase/cdx_reader.h"
#include "formats/dbase/dbf_header.h"
#include "formats/dbase/index_ownership.h"
#include "formats/dbase/mdx_file.h"

namespace storage {
class JournaledFile;
}

namespace dbase {

class NdxIndex {
 public:
  // Reads the 512-byte header. Throws TableError (Corruption) naming the
  // file for one that is not an .NDX header.
  explicit NdxIndex(const storage::JournaledFile& file);

  const std::string& fileName() const { return fileName_; }
  const std::string& expression() const { return expression_; }
  int keyLength() const { return keyLength_; }
  bool numeric() const { return numeric_; }  // number or date keys (doubles)
  bool unique() const { return unique_; }

  // Every leaf entry, left to right. Throws TableError (Corruption) for a
  // block outside the file or met twice, a count that does not fit, a tree
  // deeper than any index.
  std::vector<CdxEntry> walk() const;
  // The whole file anew: this header (root, block count and change byte
  // updated) and a tree of `entries`, which must be in key order.
  std::vector<std::uint8_t> build(const std::vector<CdxEntry>& entries) const;

 private:
  const storage::JournaledFile& file_;
  std::string fileName_;
  std::vector<std::uint8_t> header_;
  std::string expression_;
  int keyLength_ = 0;
  std::size_t entrySize_ = 0, perBlock_ = 0;
  bool numeric_ = false, unique_ = false;
};

// How the keys of an .NDX are made from a record.
class NdxKey {
 public:
  // Throws TableError (NotSupported) naming the file and its key for an
  // expression we do not evaluate, or one whose keys are not the kind and
  // length the file holds.
  NdxKey(const NdxIndex& ndx, const Header& header);
  // The key of `record`. Throws TableError (NotSupported) naming the file
  // for a key we cannot make as dBASE does (a blank date alone, UPPER() of
  // a letter beyond ASCII).
  std::string of(const std::uint8_t* record) const;

 private:
  std::string file_, expression_;
  std::optional<KeyExpression> text_;  // for text keys
  const Field* field_ = nullptr;       // for a number or date alone
};

// The key of every record (deleted ones included, as dBASE keeps them) in
// key order, then by record; a unique index keeps the first of each key.
std::vector<CdxEntry> ndxEntriesOf(const NdxIndex& ndx, const NdxKey& key, std::uint64_t recordCount,
                                   std::size_t recordLength, const RecordReader& read);

// The first entry that comes before the one ahead of it (or repeats its
// key, in a unique index); entries.size() when they are in order.
std::size_t ndxFirstOutOfOrder(const NdxIndex& ndx, const std::vector<CdxEntry>& entries);
// The same as a message naming the file, its key and the entry; empty when in order.
std::string ndxOrderProblem(const NdxIndex& ndx, const std::vector<CdxEntry>& entries);

// The .NDX files beside `table` that belong to it (index_ownership.h).
OwnedIndexFiles ndxFilesOf(const std::filesystem::path& table, const Header& header);
// How many of a sample of `ndx`'s entries hold their record's key in
// `table` (IndexEvidence).
int ndxSampleMatches(const std::filesystem::path& ndx, const std::filesystem::path& table, const Header& header);

}  // namespace dbase
