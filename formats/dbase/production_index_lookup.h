// Lookups through a table's production index, the index file named after
// it that its header records: the structural .cdx of a FoxPro table
// (cdx_lookup.h), the .MDX of any other (mdx_lookup.h). Which one is asked
// at each call, by the table's dialect as its header has it then.
#pragma once

#include "formats/dbase/cdx_lookup.h"
#include "formats/dbase/index_lookup.h"
#include "formats/dbase/mdx_lookup.h"

namespace dbase {

class ProductionIndexLookups : public IndexLookups {
 public:
  explicit ProductionIndexLookups(const LookupTable& table) : header_(table.header), mdx_(table), cdx_(table) {}

  std::vector<storage::SecondaryIndexInfo> indexes() override { return family().indexes(); }
  std::optional<std::vector<std::uint32_t>> records(const storage::SecondaryIndexInfo& index,
                                                    const storage::KeyRange& range, std::uint64_t recordCount,
                                                    const RecordReader& read) override {
    return family().records(index, range, recordCount, read);
  }
  void rebuilt() override { family().rebuilt(); }

 private:
  IndexLookups& family() {
    const bool foxPro = header_.dialect == Dialect::FoxPro || header_.dialect == Dialect::VisualFoxPro;
    return foxPro ? static_cast<IndexLookups&>(cdx_) : mdx_;
  }

  const Header& header_;
  MdxLookups mdx_;
  CdxLookups cdx_;
};

}  // namespace dbase
