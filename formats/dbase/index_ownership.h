// Which table an index file belongs to, for the index files a table does
// not record and that may have any base name: Clipper's .ntx, FoxPro's
// .idx, and a .cdx not named after a table.
//
// Such a file in the table's folder belongs to the table when its key
// expressions name only fields of the table, unless its base name is that
// of another table of the folder (then it is that table's), or another
// table has all those fields too (which of the two it indexes cannot be
// told from the fields; then the table whose records a sample of the
// index's entries holds the keys of, when one holds clearly more). A file
// of the table's own base name is the table's whatever its keys name.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "formats/dbase/dbf_header.h"
#include "storage/journal.h"

namespace dbase {

struct OwnedIndexFiles {
  std::vector<std::filesystem::path> files;
  // Files whose owner cannot be told, or that bear the table's name but
  // cannot be read (`damaged`), with the reason.
  struct Unclear {
    std::filesystem::path path;
    std::string why;
    bool damaged = false;
  };
  std::vector<Unclear> unclear;
};

// How many of a sample of the entries of index file `index` hold the key
// of their record in `table` (whose header is given); 0 when it cannot
// tell. Never throws.
using IndexEvidence =
    std::function<int(const std::filesystem::path& index, const std::filesystem::path& table, const Header& header)>;

// How many of up to 64 of `entries` (each a `record` and a `key`), spread
// over them, name a record of the table `dbf` whose key `keyMatches(record,
// key)`: the evidence of an index file whose entries were read. An entry
// naming no record of the table counts for nothing.
template <class Entry, class KeyMatches>
int sampleMatches(const std::vector<Entry>& entries, const storage::JournaledFile& dbf, const Header& header,
                  const KeyMatches& keyMatches) {
  constexpr std::size_t kSample = 64;
  const std::size_t n = std::min(kSample, entries.size());
  const std::uint64_t recordCount = std::min<std::uint64_t>(header.storedRecordCount, header.recordsIn(dbf.size()));
  std::vector<std::uint8_t> record(header.recordLength);
  int matches = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Entry& e = entries[i * entries.size() / n];
    if (e.record < 1 || e.record > recordCount ||
        dbf.read(header.headerLength + std::uint64_t{e.record - 1} * header.recordLength, record.data(), record.size()) !=
            record.size())
      continue;
    if (keyMatches(record.data(), e.key)) ++matches;
  }
  return matches;
}

// The key expression of an index file of one key, as `IndexFile` (read
// from the file) gives it: the `keyExpressions` of indexFilesOf().
template <class IndexFile>
std::vector<std::string> expressionOf(const std::filesystem::path& path) {
  const storage::JournaledFile file(path, false);
  return std::vector<std::string>{IndexFile(file).expression()};
}

// The files of `extension` (".NTX", any case matches) beside `table` that
// belong to it. `keyExpressions` reads a file's key expressions, throwing
// TableError when it cannot; `evidence`, when given, settles a file whose
// fields several tables have. With `skipOwnName`, a file of the table's
// own base name is left out (a structural .cdx, kept elsewhere).
OwnedIndexFiles indexFilesOf(const std::filesystem::path& table, const Header& header, const std::string& extension,
                             bool skipOwnName,
                             const std::function<std::vector<std::string>(const std::filesystem::path&)>& keyExpressions,
                             const IndexEvidence& evidence = {});

// The fields a key expression names: its words that are not functions.
// Nothing when it holds what no key of fields has (quotes, operators).
std::optional<std::vector<std::string>> fieldNamesIn(const std::string& expression);

// The expression with FIELD-> (or _FIELD->, or `alias`->) taken off each
// name, as Clipper writes keys of fields; other aliases stay.
std::string withoutAliases(const std::string& expression, const std::string& alias = "");

}  // namespace dbase
