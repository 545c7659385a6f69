// Lookups through the tags of a dBASE production index (.MDX): the tags
// whose key is one plain field, walked from the first key of a range.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "formats/dbase/index_lookup.h"
#include "formats/dbase/mdx_file.h"
#include "storage/os_file.h"

namespace dbase {

struct MdxUsable {
  storage::SecondaryIndexInfo info;
  MdxTag tag;
};

// indexes(): tags a lookup can use: ascending, not unique (a unique tag
// leaves out records that repeat a key), no FOR clause, a C, N or D field as
// the key. Read again when the .MDX changed; none when it cannot be read.
// rebuilt(): the table's write just built the .MDX anew from its records:
// its tags match them without another check.
class MdxLookups : public IndexLookupsOf<MdxUsable> {
 public:
  explicit MdxLookups(const LookupTable& table) : IndexLookupsOf(table) {}

  std::optional<std::vector<std::uint32_t>> records(const storage::SecondaryIndexInfo& index,
                                                    const storage::KeyRange& range, std::uint64_t recordCount,
                                                    const RecordReader& read) override;

 private:
  using Key = std::vector<std::uint8_t>;
  void refresh() override;
  std::string trustName(const MdxUsable& u) const override;
  storage::FileIdentity indexFile(const MdxUsable& u) const override;
  std::optional<Key> encode(const MdxUsable& u, const storage::Value& v) const;
  bool matches(const MdxFile& mdx, const MdxUsable& u, std::uint64_t recordCount, const RecordReader& read);

  std::optional<std::filesystem::path> mdxPath_;
  storage::FileIdentity seen_;
};

}  // namespace dbase
