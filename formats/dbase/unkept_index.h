// Index files a table may have that this program does not write: Harbour's
// and SIx Driver's compound .nsx, and a dBASE .MDX not named after the
// table (a non-production index, opened by its program by name). One that
// is the table's (index_ownership.h) stops its writes, as it would go
// stale, and a check names it as not verified.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "formats/dbase/dbf_header.h"
#include "formats/dbase/index_ownership.h"

namespace dbase {

// The key expressions of every tag of the .nsx `path`. Throws TableError
// (Corruption) naming the file for bytes that are not an .nsx's.
std::vector<std::string> nsxExpressions(const std::filesystem::path& path);

// Such files of `table`, each with its key expressions, for a message.
struct UnkeptIndex {
  std::filesystem::path path;
  std::string keys;  // its key expressions, joined by ", "
};
std::vector<UnkeptIndex> unkeptIndexesOf(const std::filesystem::path& table, const Header& header);

}  // namespace dbase
