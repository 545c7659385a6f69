// FoxPro's single-key indexes (.idx, compact and not): what their header
// says, so that a write can tell which table one belongs to
// (index_ownership.h). A compact one is read and written as the one tag of
// a compound index (compound_index.h, CompoundIndex::SingleTag); a
// non-compact one (FoxBASE's and FoxPro's default) by NonCompactIdx, its
// keys made as a compound index's tag makes them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "formats/dbase/cdx_reader.h"
#include "formats/dbase/compound_index.h"
#include "formats/dbase/dbf_header.h"
#include "formats/dbase/index_ownership.h"

namespace codepage {
class CodePage;
}
namespace storage {
class JournaledFile;
}

namespace dbase {

// The key expression of the .idx `path` (its FOR clause names no field the
// index belongs by). Throws TableError (Corruption) naming the file when
// its header is not an .idx header.
std::vector<std::string> idxExpressions(const std::filesystem::path& path);

// True for a compact .idx (option 0x20 at byte 14). Throws as idxExpressions.
bool idxIsCompact(const std::filesystem::path& path);

// The key expressions of every tag of the compound index `path`; throws
// TableError naming the file when it cannot be read.
std::vector<std::string> cdxExpressions(const std::filesystem::path& path);

// The .idx files, and the .cdx files not named after it, beside `table`
// that belong to it (index_ownership.h).
OwnedIndexFiles idxFilesOf(const std::filesystem::path& table, const Header& header);
OwnedIndexFiles cdxFilesOf(const std::filesystem::path& table, const Header& header);

// How many of a sample of the entries of the .cdx or .idx `path` hold
// their record's key in `table` (IndexEvidence, index_ownership.h).
int compoundSampleMatches(const std::filesystem::path& path, const std::filesystem::path& table, const Header& header);

class NonCompactIdx {
 public:
  // Reads the header. Throws TableError: Corruption naming the file for a
  // header that is not an .idx one, NotSupported naming the file and its
  // key for a FOR clause or a key we do not compute (those of a compound
  // index's tag, compound_index.h) or of another length than the file's.
  NonCompactIdx(storage::JournaledFile& file, const Header& header, const codepage::CodePage& page);

  const std::string& expression() const { return expression_; }
  bool unique() const { return unique_; }
  // The key of a record.
  std::string keyOf(const std::uint8_t* record) const;
  // Every leaf entry, left to right. Throws TableError (Corruption) for a
  // node outside the file or met twice, a count that does not fit its node,
  // a tree deeper than any index.
  std::vector<CdxEntry> walk() const;
  // Writes the whole index anew from the table's `recordCount` records
  // (deleted ones included), inside a transaction that holds the file.
  void rebuild(std::uint64_t recordCount, const CompoundIndex::ReadRecords& read);

 private:
  storage::JournaledFile& file_;
  std::vector<std::uint8_t> header_;
  std::string expression_;
  std::size_t recordBytes_;  // the table's record length
  int keyLength_ = 0;
  bool unique_ = false;
  std::unique_ptr<CompoundIndex> keys_;  // one tag of this key, for its keys alone
};

// A non-compact .idx of `table` checked against its records: a sound tree,
// keys in order, one entry per record (per key when unique) holding its
// record's key. `verified` false, with no problems, when its key is one we
// do not compute. Never changes a byte.
struct IdxCheck {
  bool verified = false;
  std::vector<std::string> problems;
};
IdxCheck checkNonCompactIdx(const std::filesystem::path& idx, const std::filesystem::path& table,
                            const std::string& fallbackCodePage);

}  // namespace dbase
