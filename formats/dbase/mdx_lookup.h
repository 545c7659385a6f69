// Lookups through the tags of a dBASE production index (.MDX): the tags
// whose key is one plain field, walked from the first key of a range.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "formats/dbase/dbf_header.h"
#include "formats/dbase/mdx_file.h"
#include "storage/os_file.h"
#include "storage/table.h"

namespace codepage {
class CodePage;
}

namespace dbase {

// Index tags found to match their table's records, with the versions of the
// two files they were checked on. Kept for the process: every statement
// opens its tables anew, and a check reads the whole table.
bool tagTrusted(const std::filesystem::path& table, const std::string& tag, const storage::FileIdentity& tableFile,
                const storage::FileIdentity& indexFile);
void trustTag(const std::filesystem::path& table, const std::string& tag, const storage::FileIdentity& tableFile,
              const storage::FileIdentity& indexFile);

// Reads the table's `recordCount` records in batches through `read` and asks
// `matches(i, record)` of each (i from 0): false at the first that does not
// match or cannot be read. How a tag's entries are checked against the rows.
bool everyRecordMatches(std::uint64_t recordCount, std::size_t recordLength, const RecordReader& read,
                        const std::function<bool(std::uint64_t, const std::uint8_t*)>& matches);

class MdxLookups {
 public:
  // `columnField`: the field of each of `columns`. Text ranges are used only
  // when `textByteOrder` (the engine compares the table's text in the byte
  // order of its code page, as the keys sort); else text tags serve
  // equality only.
  MdxLookups(const std::filesystem::path& table, const Header& header, const std::vector<storage::Column>& columns,
             const std::vector<int>& columnField, const codepage::CodePage& page, bool textByteOrder);

  // Tags a lookup can use: ascending, not unique (a unique tag leaves out
  // records that repeat a key), no FOR clause, a C, N or D field as the key.
  // Read again when the .MDX changed; none when it cannot be read.
  std::vector<storage::SecondaryIndexInfo> indexes();

  // Record numbers (from 1), in key order, of the live records whose keys
  // fall in `range`; nullopt when the range does not fit the key or the tag
  // does not match the table's `recordCount` records (another program
  // changed one and not the other): the caller then reads the whole table.
  std::optional<std::vector<std::uint32_t>> records(const storage::SecondaryIndexInfo& index,
                                                    const storage::KeyRange& range, std::uint64_t recordCount,
                                                    const RecordReader& read);

  // The table's write just built the .MDX anew from its records: its tags
  // match them without another check.
  void rebuilt();

 private:
  struct Usable {
    storage::SecondaryIndexInfo info;
    MdxTag tag;
    int field = 0;
  };
  void refresh();
  bool encode(const Usable& u, const storage::Value& v, std::vector<std::uint8_t>& key) const;
  bool matches(const MdxFile& mdx, const Usable& u, std::uint64_t recordCount, const RecordReader& read);

  std::filesystem::path table_;
  const Header& header_;
  const std::vector<storage::Column>& columns_;
  const std::vector<int>& columnField_;
  const codepage::CodePage& page_;
  bool textByteOrder_;
  std::optional<std::filesystem::path> mdxPath_;
  storage::FileIdentity seen_;
  std::vector<Usable> usable_;
};

}  // namespace dbase
