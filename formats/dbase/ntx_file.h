// Clipper and Harbour single-key indexes (.ntx): which of them belong to a
// table, their keys computed from its records, walking and checking them,
// and writing one anew from the records when a write commits.
//
// A table does not record its .ntx files, and they may have any base name:
// index_ownership.h says which belong to it.
//
// Keys are those Clipper and Harbour build (KeyDialect::Clipper: fields,
// UPPER(), DTOS(), STR(), SUBSTR() and LEFT() and their joining with +; a
// number, date or logical field alone). Keys sort as bytes and UPPER()
// changes ASCII letters alone, as Harbour's default code page and
// Clipper's English nation module do; an index whose keys are in another
// order, or hold letters upper-cased otherwise, was made under a code page
// of its program's own and is not written. The file may come from
// anywhere: every page is checked against the file's size, walked once at
// most, and bytes that make no sense are a TableError (Corruption) naming
// the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "formats/dbase/dbf_header.h"
#include "formats/dbase/index_ownership.h"
#include "formats/dbase/mdx_file.h"

namespace storage {
class JournaledFile;
}

namespace dbase {

struct NtxEntry {
  std::string key;
  std::uint32_t record = 0;  // from 1
};

// The keys of a table's records in index order, held flat (a key each,
// and the order of their records), for a table of millions of records.
class NtxKeys {
 public:
  std::size_t size() const { return order_.size(); }
  const std::uint8_t* key(std::size_t i) const { return keys_.data() + std::size_t{order_[i]} * keyLength_; }
  std::uint32_t record(std::size_t i) const { return order_[i] + 1; }
  NtxEntry entry(std::size_t i) const { return {std::string(reinterpret_cast<const char*>(key(i)), keyLength_), record(i)}; }

 private:
  friend NtxKeys ntxEntriesOf(const class NtxFile&, const KeyExpression&, std::uint64_t, std::size_t, const RecordReader&);
  std::size_t keyLength_ = 0;
  std::vector<std::uint8_t> keys_;   // by record
  std::vector<std::uint32_t> order_;  // records (from 0) in index order
};

class NtxFile {
 public:
  // Reads the 1024-byte header. Throws TableError (Corruption) naming the
  // file when it is not an .ntx header.
  explicit NtxFile(const storage::JournaledFile& file);

  const std::string& fileName() const { return fileName_; }
  const std::string& expression() const { return expression_; }
  const std::string& forExpression() const { return forExpression_; }
  int keyLength() const { return keyLength_; }
  int keyDecimals() const { return keyDecimals_; }
  bool unique() const { return unique_; }
  bool descending() const { return descending_; }
  // Why we do not write this index (a FOR clause, a custom or compound
  // file ...); empty when we do, as far as its header tells.
  const std::string& unsupported() const { return unsupported_; }

  // Every entry in index order. Throws TableError (Corruption) for a page
  // out of the file or met twice, a count or an item that does not fit its
  // page, or a tree deeper than any index.
  std::vector<NtxEntry> walk() const;
  // The same, one entry at a time to `visitor`, while it returns true.
  void visit(const std::function<bool(NtxEntry)>& visitor) const;
  // The entries whose keys start at or after `lower` and at or before
  // `upper` in index order (compared over their length, so a bound may be
  // a prefix), without walking the rest of the tree.
  std::vector<NtxEntry> range(const std::optional<std::string>& lower, const std::optional<std::string>& upper) const;
  // Why the index was sorted by another order than bytes (two entries out
  // of byte order), naming them; empty when its entries are in byte order.
  // Walks the tree holding one key at a time. Throws as walk().
  std::string orderProblem() const;

  // The bytes of the whole index anew: this header (its root, free list and
  // change counter updated) and a tree of `entries`, which must be in index
  // order.
  std::vector<std::uint8_t> build(const NtxKeys& entries) const;

 private:
  std::vector<std::uint8_t> page(std::uint64_t offset) const;
  // Calls `visit` for the entries of the subtree at `offset` in order, while it returns true.
  template <class Visit>
  bool inOrder(std::uint64_t offset, int depth, std::vector<std::uint64_t>& seen, const std::optional<std::string>& lower,
               const Visit& visit) const;
  [[noreturn]] void corrupt(const std::string& what) const;

  const storage::JournaledFile& file_;
  std::string fileName_;
  std::vector<std::uint8_t> header_;
  std::string expression_, forExpression_;
  int keyLength_ = 0, keyDecimals_ = 0, maxItems_ = 0;
  bool unique_ = false, descending_ = false, largeFile_ = false;
  std::uint64_t root_ = 0;  // byte offset of the root page
  std::string unsupported_;
};

// The key expression of `ntx` for `header`'s records. Throws TableError
// (NotSupported) naming the file and the key for anything we cannot
// compute as Clipper does.
KeyExpression ntxKeyExpression(const NtxFile& ntx, const Header& header);

// The key of every record of the table (deleted ones included, as Clipper
// keeps them), in index order: by key (descending ones from the highest),
// then by record; a unique index keeps the first record of each key.
// Throws TableError (NotSupported) naming the file for a key we cannot
// compute (UPPER() of a letter beyond ASCII).
NtxKeys ntxEntriesOf(const NtxFile& ntx, const KeyExpression& key, std::uint64_t recordCount, std::size_t recordLength,
                     const RecordReader& read);


// Why the keys of `ntx` are not UPPER() as we make it: letters beyond
// ASCII, which Clipper's and Harbour's defaults leave as they are, filed
// upper-cased by a national code page (found on entries whose records
// hold such letters). Empty when no entry says so.
std::string ntxCaseProblem(const NtxFile& ntx, const KeyExpression& key, const Header& header, std::uint64_t recordCount,
                           const RecordReader& read);

// The .ntx files beside `table` that belong to it (index_ownership.h).
OwnedIndexFiles ntxFilesOf(const std::filesystem::path& table, const Header& header);
// How many of a sample of `ntx`'s entries hold their record's key in
// `table` (IndexEvidence).
int ntxSampleMatches(const std::filesystem::path& ntx, const std::filesystem::path& table, const Header& header);

// `ntx` walked and compared with the table's records: a sound tree, keys in
// order, one entry per record (per key when unique) holding its record's
// key. `verified` is false, with no problems, for an index whose keys we
// cannot compute. Never changes a byte.
struct NtxCheck {
  bool verified = false;
  std::vector<std::string> problems;
};
NtxCheck checkNtx(const std::filesystem::path& ntx, const std::filesystem::path& table);

}  // namespace dbase
