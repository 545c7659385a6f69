// Lookups through the tags of a FoxPro table's structural compound index
// (.cdx): the tags whose key is one plain field, read from the first key of
// a range.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "formats/dbase/cdx_reader.h"
#include "formats/dbase/dbf_header.h"
#include "formats/dbase/mdx_file.h"
#include "storage/os_file.h"
#include "storage/table.h"

namespace codepage {
class CodePage;
}
namespace storage {
class JournaledFile;
}

namespace dbase {

class CompoundIndex;

class CdxLookups {
 public:
  // As MdxLookups: `columnField` the field of each of `columns`; text ranges
  // only when `textByteOrder`, else text tags serve equality only.
  CdxLookups(const std::filesystem::path& table, const Header& header, const std::vector<storage::Column>& columns,
             const std::vector<int>& columnField, const codepage::CodePage& page, bool textByteOrder);
  ~CdxLookups();

  // Tags a lookup can use: ascending, not unique (a unique tag leaves out
  // records that repeat a key), no FOR clause, machine collation, keyed on a
  // C, N, F, D or I field alone (UPPER(field) is not: it finds other
  // values). Read again when the .cdx changed; none when it cannot be read.
  std::vector<storage::SecondaryIndexInfo> indexes();

  // Record numbers (from 1), in key order, of the live records whose keys
  // fall in `range`; nullopt when the range does not fit the key or the tag
  // does not hold exactly one entry per record, with the record's own key
  // (another program changed one file and not the other): the caller then
  // reads the whole table.
  std::optional<std::vector<std::uint32_t>> records(const storage::SecondaryIndexInfo& index,
                                                    const storage::KeyRange& range, std::uint64_t recordCount,
                                                    const RecordReader& read);

  // The table's write just built the .cdx anew from its records.
  void rebuilt();

 private:
  struct Usable {
    storage::SecondaryIndexInfo info;
    CdxTag tag;
    std::size_t computed = 0;  // its number in CompoundIndex::computed()
    int field = 0;
    char blank = ' ';
    bool nullMarker = false;  // as CompoundIndex::TagKeys
  };
  void refresh();
  std::optional<std::string> encode(const Usable& u, const storage::Value& v) const;
  bool matches(const Usable& u, std::uint64_t recordCount, const RecordReader& read);

  std::filesystem::path table_;
  const Header& header_;
  const std::vector<storage::Column>& columns_;
  const std::vector<int>& columnField_;
  const codepage::CodePage& page_;
  bool textByteOrder_;
  storage::FileIdentity seen_;
  std::unique_ptr<storage::JournaledFile> file_;
  std::unique_ptr<CdxReader> reader_;
  std::unique_ptr<CompoundIndex> index_;
  std::vector<Usable> usable_;
};

}  // namespace dbase
