/*
 * Compares the entries an .NDX holds with keys computed afresh from the table's records. NdxIndex
 * and NdxKey come first, to settle whether the key can be made at all; then the records are keyed
 * in file order, and the tree is walked last. An index header or key that cannot be read leaves
 * the result unverified, while damage met in the walk is reported as a problem.
 */
#include "formats/dbase/ndx_check.h"

#include <optional>

#include "formats/dbase/cdx_reader.h"
#include "formats/dbase/dbf_header.h"
#include "formats/dbase/ndx_file.h"
#include "storage/errors.h"
#include "storage/journal.h"

// The layout of an .NDX and its keys are described in ndx_file.cpp
// (docs/formats/dbase.md §6.1).

namespace dbase {

NdxCheck checkNdx(const std::filesystem::path& ndx, const std::filesystem::path& table) {
  NdxCheck result;
  storage::JournaledFile dbf(table, false);
  const Header header = readHeader(dbf);
  storage::JournaledFile file(ndx, false);
  std::optional<NdxIndex> index;
  std::optional<NdxKey> key;
  try {
    index.emplace(file);
    key.emplace(*index, header);
  } catch (const storage::TableError&) {
    return result;  // a header or a key we cannot read: not verified
  }
  const std::uint64_t recordCount = std::min<std::uint64_t>(header.storedRecordCount, header.recordsIn(dbf.size()));
  std::vector<std::pair<std::uint32_t, std::string>> expected;
  // Holds whole records only, within 64 KB: at 27 bytes a record, 2427 of them.
  std::vector<std::uint8_t> records(std::max<std::size_t>(1, (1u << 16) / header.recordLength) * header.recordLength);
  for (std::uint64_t first = 0; first < recordCount;) {
    const std::uint64_t wanted = std::min<std::uint64_t>(records.size() / header.recordLength, recordCount - first);
    const std::size_t got = dbf.read(header.headerLength + first * header.recordLength, records.data(),
                                     wanted * header.recordLength) / header.recordLength;
    // The division above drops a record cut short by the end of the file; without a whole one
    // `first` would never advance.
    if (got == 0) break;
    for (std::size_t r = 0; r < got; ++r) try {
        expected.emplace_back(static_cast<std::uint32_t>(first + r + 1), key->of(records.data() + r * header.recordLength));
      } catch (const storage::TableError&) {
        return result;  // a record whose key dBASE's is not known (a blank date)
      }
    first += got;
  }
  // Set before the walk, so that a damaged tree counts as a finding and not as an unknown key.
  result.verified = true;

  const std::string name = ndx.filename().string();
  std::vector<CdxEntry> entries;
  try {
    entries = index->walk();
  } catch (const storage::TableError& e) {
    result.problems.push_back(e.what());
    return result;
  }
  if (const std::size_t at = ndxFirstOutOfOrder(*index, entries); at < entries.size())
    result.problems.push_back(name + ": key " + std::to_string(at + 1) + " is out of order");
  for (const std::string& problem : entryProblems(entries, expected, index->unique(), recordCount))
    result.problems.push_back(name + ": " + problem);
  return result;
}

}  // namespace dbase
