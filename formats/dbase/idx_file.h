// FoxPro's single-key indexes (.idx, compact and not): what their header
// says, so that a write can tell which table one belongs to
// (index_ownership.h). A compact one is read and written as the one tag of
// a compound index (compound_index.h, CompoundIndex::SingleTag); the keys
// of a non-compact one are not written by this program: a table that has
// one is not written (it would go stale).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace dbase {

// The key expression and, when there is one, the FOR expression of the .idx
// `path`. Throws TableError (Corruption) naming the file when its header
// is not an .idx header.
std::vector<std::string> idxExpressions(const std::filesystem::path& path);

// True for a compact .idx (option 0x20 at byte 14). Throws as idxExpressions.
bool idxIsCompact(const std::filesystem::path& path);

// The key expressions of every tag of the compound index `path`; throws
// TableError naming the file when it cannot be read.
std::vector<std::string> cdxExpressions(const std::filesystem::path& path);

}  // namespace dbase
