// A read-only structural check of a Paradox table's files, beyond what
// opening and scanning it verify: the record count and block count of the
// header against the block chain, the order of keys, the primary index
// against the data blocks, and each secondary index against the rows (that
// of a table without a key only in its layout, its blocks and its .Y).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace paradox {

struct ParadoxCheck {
  std::vector<std::string> problems;                  // empty: the structure is sound
  std::vector<std::filesystem::path> notVerified;     // index files (.X and .Y) this check cannot verify
};

// Reads `file` and its family files without writing any of them. Assumes no
// interrupted write is pending beside it (see recoverReplace and the journal):
// the caller reports those instead. Throws storage::TableError when the
// header itself cannot be read.
ParadoxCheck checkParadoxFiles(const std::filesystem::path& file);

}  // namespace paradox
