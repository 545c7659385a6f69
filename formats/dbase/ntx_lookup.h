// Lookups through a table's Clipper indexes (.ntx): those keyed on one
// plain field, read from the first key of a range.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "formats/dbase/dbf_header.h"
#include "formats/dbase/mdx_file.h"
#include "storage/file_identity.h"
#include "storage/table.h"

namespace codepage {
class CodePage;
}

namespace dbase {

class NtxLookups {
 public:
  // As MdxLookups: `columnField` the field of each of `columns`; text ranges
  // only when `textByteOrder`, else text indexes serve equality only.
  NtxLookups(const std::filesystem::path& table, const Header& header, const std::vector<storage::Column>& columns,
             const std::vector<int>& columnField, const codepage::CodePage& page, bool textByteOrder);

  // Indexes a lookup can use, named by their file: ascending, not unique,
  // no FOR clause, keyed on a C, N or D field alone. Found afresh each time:
  // .ntx files come and go with their program.
  std::vector<storage::SecondaryIndexInfo> indexes();

  // Record numbers (from 1), in key order, of the live records whose keys
  // fall in `range`; nullopt when the range does not fit the key or the
  // index does not hold exactly one entry per record with the record's own
  // key (checked once for each version of the two files): the caller then
  // reads the whole table.
  std::optional<std::vector<std::uint32_t>> records(const storage::SecondaryIndexInfo& index,
                                                    const storage::KeyRange& range, std::uint64_t recordCount,
                                                    const RecordReader& read);

  // The table's write just built every .ntx anew from its records.
  void rebuilt();

 private:
  struct Usable {
    storage::SecondaryIndexInfo info;
    std::filesystem::path path;
    int field = 0;
  };
  void refresh();
  std::optional<std::string> encode(const Usable& u, const KeyExpression& key, const storage::Value& v) const;

  std::filesystem::path table_;
  const Header& header_;
  const std::vector<storage::Column>& columns_;
  const std::vector<int>& columnField_;
  const codepage::CodePage& page_;
  bool textByteOrder_;
  std::vector<Usable> usable_;
};

}  // namespace dbase
