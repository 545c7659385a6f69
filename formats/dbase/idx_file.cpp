#include "formats/dbase/idx_file.h"

#include <cstring>

#include "formats/dbase/byte_order.h"
#include "formats/dbase/cdx_layout.h"
#include "formats/dbase/cdx_reader.h"
#include "storage/errors.h"
#include "storage/journal.h"

// Header of an .idx (FoxPro's published "Index File Structure", the same
// positions that Perl's XBase::Index reads): 512 bytes; root node (u32 LE,
// a byte offset) at 0, free list at 4, end of file at 8, key length (u16)
// at 12 (1-240), options at 14 (0x01 unique, 0x08 FOR clause, 0x20
// compact), signature at 15, the key expression (220 bytes, NUL-ended) at
// 16 and the FOR expression (220 bytes) at 236. A compact .idx has the
// 1024-byte header of a compound index's tag instead (compound_index.cpp):
// its expressions are in the pool from 512, the key's at the position and
// length given at 508 and 510, the FOR clause's at 504 and 506.

namespace dbase {

namespace {

std::string cText(const std::uint8_t* p, std::size_t max) {
  std::size_t n = 0;
  while (n < max && p[n]) ++n;
  std::string s(reinterpret_cast<const char*>(p), n);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  s.erase(0, std::min(s.size(), s.find_first_not_of(' ')));
  return s;
}

}  // namespace

std::vector<std::string> idxExpressions(const std::filesystem::path& path) {
  const storage::JournaledFile file(path, false);
  std::uint8_t h[cdx::kTagHeader] = {};
  const auto corrupt = [&](const std::string& what) {
    throw storage::TableError(storage::TableError::Kind::Corruption, "damaged index file " + path.string() + ": " + what);
  };
  if (file.read(0, h, 512) != 512) corrupt("it is shorter than its 512-byte header");
  const int keyLength = le16(h + 12);
  if (keyLength < 1 || keyLength > 240) corrupt("its key length " + std::to_string(keyLength) + " is not an index's");
  const bool compact = h[14] & 0x20;
  if (compact && file.read(0, h, sizeof h) != sizeof h) corrupt("it is shorter than its 1024-byte header");
  std::vector<std::string> out{compact ? cdx::poolText(h, le16(h + 508), le16(h + 510)) : cText(h + 16, 220)};
  if (out[0].empty()) corrupt("it holds no key expression");
  const std::string filter = compact ? cdx::poolText(h, le16(h + 504), le16(h + 506)) : cText(h + 236, 220);
  if (!filter.empty()) out.push_back(filter);
  return out;
}

bool idxIsCompact(const std::filesystem::path& path) {
  const storage::JournaledFile file(path, false);
  std::uint8_t options = 0;
  if (file.read(14, &options, 1) != 1)
    throw storage::TableError(storage::TableError::Kind::Corruption,
                              "damaged index file " + path.string() + ": it is shorter than its 512-byte header");
  return options & 0x20;
}

std::vector<std::string> cdxExpressions(const std::filesystem::path& path) {
  const storage::JournaledFile file(path, false);
  std::vector<std::string> out;
  const CdxReader reader(file);
  for (const CdxTag& tag : reader.tags()) out.push_back(tag.expression);
  return out;
}

}  // namespace dbase
