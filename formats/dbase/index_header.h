// What the readers of the dBASE family's index files share: how a damaged
// file is reported, how a text of a header (a key expression, a FOR
// clause) is read, how a walk reads a node of the tree, and how every
// record is read to key it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "storage/errors.h"
#include "storage/journal.h"

namespace dbase {

// Throws the Corruption error that names index file `file` (as given:
// a path or a file name) and what is wrong with it.
[[noreturn]] inline void damagedIndex(const std::string& file, const std::string& what) {
  throw storage::TableError(storage::TableError::Kind::Corruption, "damaged index file " + file + ": " + what);
}
[[noreturn]] inline void damagedIndex(const std::filesystem::path& file, const std::string& what) {
  damagedIndex(file.string(), what);
}

// The text of `max` bytes at `p`, up to its first NUL, without the blanks
// around it.
inline std::string headerText(const std::uint8_t* p, std::size_t max) {
  std::size_t n = 0;
  while (n < max && p[n]) ++n;
  std::string s(reinterpret_cast<const char*>(p), n);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  s.erase(0, std::min(s.size(), s.find_first_not_of(' ')));
  return s;
}

// No index's tree is deeper: a walk that goes further is in a damaged file.
constexpr int kMaxTreeDepth = 32;

// Reads the node that a walk of an index's tree meets at `depth`, known as
// `id` (its block, or its offset), into `node` (`size` bytes from byte
// `offset` of `file`); `bad(what)`, which throws, when it lies deeper than
// any index, was met before (`seen`) or cannot be read.
template <class Bad>
void readTreeNode(const storage::JournaledFile& file, std::uint64_t offset, std::uint8_t* node, std::size_t size,
                  int depth, std::uint32_t id, std::set<std::uint32_t>& seen, const Bad& bad) {
  if (depth > kMaxTreeDepth) bad("lies deeper than any index");
  if (!seen.insert(id).second) bad("is met twice (a loop)");
  if (file.read(offset, node, size) != size) bad("cannot be read");
}

// Reads the table's `recordCount` records through `read` (as RecordReader)
// in batches of about 1 MiB and hands each to `each(i, record)` (i from 0),
// in order; a batch that cannot be read is an IO error that names index
// file `indexFile`.
template <class Read, class Each>
void forEveryRecord(std::uint64_t recordCount, std::size_t recordLength, const Read& read, const std::string& indexFile,
                    const Each& each) {
  const std::size_t batch = std::max<std::size_t>(1, (1u << 20) / std::max<std::size_t>(1, recordLength));
  std::vector<std::uint8_t> records(batch * recordLength);
  for (std::uint64_t first = 0; first < recordCount; first += batch) {
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(batch, recordCount - first));
    if (read(first, count, records.data()) != count)
      throw storage::TableError(storage::TableError::Kind::IO, "records " + std::to_string(first + 1) + "-" +
                                                                   std::to_string(first + count) +
                                                                   " cannot be read for index file " + indexFile);
    for (std::size_t r = 0; r < count; ++r) each(first + r, records.data() + r * recordLength);
  }
}

}  // namespace dbase
