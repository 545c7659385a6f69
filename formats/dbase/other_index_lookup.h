// Lookups through a table's index files of one key that it does not record
// (index_ownership.h) other than Clipper's: dBASE III .NDX, FoxPro .idx and
// the tags of a .cdx not named after the table, each keyed on one plain
// field. Clipper's .ntx have their own (ntx_lookup.h), which reads a range
// without walking the whole tree.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "formats/dbase/index_lookup.h"

namespace dbase {

struct OtherIndexUsable {
  storage::SecondaryIndexInfo info;
  std::filesystem::path path;
  std::string tag;  // of a .cdx; empty for one key a file
};

// indexes(): named by their file ("ages.ndx", a tag as "extra.cdx:BYAGE"):
// ascending, not unique, no FOR clause, keyed on a C, N, F or D field alone
// (and I in a .cdx or .idx). Found afresh each time. rebuilt(): the table's
// write just built these files anew from its records.
class OtherIndexLookups : public IndexLookupsOf<OtherIndexUsable> {
 public:
  explicit OtherIndexLookups(const LookupTable& table) : IndexLookupsOf(table) {}

  std::optional<std::vector<std::uint32_t>> records(const storage::SecondaryIndexInfo& index,
                                                    const storage::KeyRange& range, std::uint64_t recordCount,
                                                    const RecordReader& read) override;

 private:
  void refresh() override;
  std::string trustName(const OtherIndexUsable& u) const override;
  storage::FileIdentity indexFile(const OtherIndexUsable& u) const override;
};

}  // namespace dbase
