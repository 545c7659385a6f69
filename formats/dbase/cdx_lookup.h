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
#include "formats/dbase/index_lookup.h"
#include "storage/os_file.h"

namespace storage {
class JournaledFile;
}

namespace dbase {

class CompoundIndex;

struct CdxUsable {
  storage::SecondaryIndexInfo info;
  CdxTag tag;
  std::size_t computed = 0;  // its number in CompoundIndex::computed()
  char blank = ' ';
  bool nullMarker = false;  // as CompoundIndex::TagKeys
};

// indexes(): tags a lookup can use: ascending, not unique (a unique tag
// leaves out records that repeat a key), no FOR clause, machine collation,
// keyed on a C, N, F, D or I field alone (UPPER(field) is not: it finds
// other values). Read again when the .cdx changed; none when it cannot be
// read. rebuilt(): the table's write just built the .cdx anew from its
// records.
class CdxLookups : public IndexLookupsOf<CdxUsable> {
 public:
  explicit CdxLookups(const LookupTable& table);
  ~CdxLookups() override;

  std::optional<std::vector<std::uint32_t>> records(const storage::SecondaryIndexInfo& index,
                                                    const storage::KeyRange& range, std::uint64_t recordCount,
                                                    const RecordReader& read) override;

 private:
  void refresh() override;
  std::string trustName(const CdxUsable& u) const override;
  storage::FileIdentity indexFile(const CdxUsable& u) const override;
  std::optional<std::string> encode(const CdxUsable& u, const storage::Value& v) const;
  bool matches(const CdxUsable& u, std::uint64_t recordCount, const RecordReader& read);

  storage::FileIdentity seen_;
  std::unique_ptr<storage::JournaledFile> file_;
  std::unique_ptr<CdxReader> reader_;
  std::unique_ptr<CompoundIndex> index_;
};

}  // namespace dbase
