// Lookups through a table's index files of one key that it does not record
// (index_ownership.h) other than Clipper's: dBASE III .NDX, FoxPro .idx and
// the tags of a .cdx not named after the table, each keyed on one plain
// field. Clipper's .ntx have their own (ntx_lookup.h), which reads a range
// without walking the whole tree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "formats/dbase/dbf_header.h"
#include "formats/dbase/mdx_file.h"
#include "storage/table.h"

namespace codepage {
class CodePage;
}

namespace dbase {

class OtherIndexLookups {
 public:
  // As MdxLookups: `columnField` the field of each of `columns`; text ranges
  // only when `textByteOrder`, else text indexes serve equality only.
  OtherIndexLookups(const std::filesystem::path& table, const Header& header, const std::vector<storage::Column>& columns,
                    const std::vector<int>& columnField, const codepage::CodePage& page, bool textByteOrder);

  // Indexes a lookup can use, named by their file ("ages.ndx", a tag as
  // "extra.cdx:BYAGE"): ascending, not unique, no FOR clause, keyed on a C,
  // N, F or D field alone (and I in a .cdx or .idx). Found afresh each time.
  std::vector<storage::SecondaryIndexInfo> indexes();

  // Record numbers (from 1), in key order, of the live records whose keys
  // fall in `range`; nullopt when the range does not fit the key or the
  // index does not hold exactly one entry per record with the record's own
  // key (checked once for each version of the two files).
  std::optional<std::vector<std::uint32_t>> records(const storage::SecondaryIndexInfo& index,
                                                    const storage::KeyRange& range, std::uint64_t recordCount,
                                                    const RecordReader& read);

  // The table's write just built these files anew from its records.
  void rebuilt();

 private:
  struct Usable {
    storage::SecondaryIndexInfo info;
    std::filesystem::path path;
    std::string tag;  // of a .cdx; empty for one key a file
    int field = 0;
  };
  void refresh();

  std::filesystem::path table_;
  const Header& header_;
  const std::vector<storage::Column>& columns_;
  const std::vector<int>& columnField_;
  const codepage::CodePage& page_;
  bool textByteOrder_;
  std::vector<Usable> usable_;
};

}  // namespace dbase
