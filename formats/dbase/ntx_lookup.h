// Lookups through a table's Clipper indexes (.ntx): those keyed on one
// plain field, read from the first key of a range.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "formats/dbase/index_lookup.h"

namespace dbase {

struct NtxUsable {
  storage::SecondaryIndexInfo info;
  std::filesystem::path path;
};

// indexes(): named by their file; ascending, not unique, no FOR clause,
// keyed on a C, N or D field alone. Found afresh each time: .ntx files come
// and go with their program. rebuilt(): the table's write just built every
// .ntx anew from its records.
class NtxLookups : public IndexLookupsOf<NtxUsable> {
 public:
  explicit NtxLookups(const LookupTable& table) : IndexLookupsOf(table) {}

  std::optional<std::vector<std::uint32_t>> records(const storage::SecondaryIndexInfo& index,
                                                    const storage::KeyRange& range, std::uint64_t recordCount,
                                                    const RecordReader& read) override;

 private:
  void refresh() override;
  std::string trustName(const NtxUsable& u) const override;
  storage::FileIdentity indexFile(const NtxUsable& u) const override;
};

}  // namespace dbase
