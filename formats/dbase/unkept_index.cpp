#include "formats/dbase/unkept_index.h"

#include <cstring>
#include <functional>

#include "formats/dbase/index_header.h"
#include "formats/dbase/mdx_file.h"
#include "storage/byte_coding.h"
#include "storage/errors.h"
#include "storage/journal.h"
#include "storage/value.h"

// Layout of an .nsx (read from Harbour's include/hbrddnsx.h): 1024-byte
// pages; the root header holds the signature 'i' (or 'I' for page numbers
// in place of byte offsets) at 0, the tag count (u16 LE) at 2, then from 14
// up to 50 tag items of a 12-byte NUL-ended name and the u32 LE offset of
// the tag's header. A tag header holds its signature at 0 and its key
// expression (NUL-ended, 256 bytes) at 14.

namespace dbase {

using namespace storage::bytes;

namespace {

constexpr std::size_t kPage = 1024, kMaxTags = 50, kItem = 16, kExpression = 256;

}  // namespace

std::vector<std::string> nsxExpressions(const std::filesystem::path& path) {
  const storage::JournaledFile file(path, false);
  const auto corrupt = [&](const std::string& what) { damagedIndex(path, what); };
  std::uint8_t root[kPage];
  if (file.read(0, root, kPage) != kPage) corrupt("it is shorter than its 1024-byte header");
  if (root[0] != 'i' && root[0] != 'I') corrupt("it does not start with an .nsx signature");
  const std::size_t tags = le16(root + 2);
  if (tags > kMaxTags) corrupt("it counts " + std::to_string(tags) + " tags");
  std::vector<std::string> out;
  for (std::size_t t = 0; t < tags; ++t) {
    const std::uint64_t offset = std::uint64_t{le32(root + 14 + t * kItem + 12)} << (root[0] == 'I' ? 10 : 0);
    std::uint8_t header[14 + kExpression] = {};
    if (file.read(offset, header, sizeof header) != sizeof header) corrupt("a tag's header lies outside the file");
    const auto* text = reinterpret_cast<const char*>(header + 14);
    std::string expression(text, strnlen(text, kExpression));
    while (!expression.empty() && expression.back() == ' ') expression.pop_back();
    if (expression.empty()) corrupt("a tag holds no key expression");
    out.push_back(expression);
  }
  return out;
}

std::vector<UnkeptIndex> unkeptIndexesOf(const std::filesystem::path& table, const Header& header) {
  std::vector<UnkeptIndex> out;
  const auto add = [&](const OwnedIndexFiles& owned, const std::function<std::vector<std::string>(const std::filesystem::path&)>& read) {
    for (const std::filesystem::path& path : owned.files) {
      std::string keys;
      try {
        for (const std::string& k : read(path)) keys += (keys.empty() ? "" : ", ") + storage::printable(k);
      } catch (const storage::TableError& e) {
        keys = e.what();
      }
      out.push_back({path, keys});
    }
    for (const OwnedIndexFiles::Unclear& u : owned.unclear) out.push_back({u.path, u.why});
  };
  add(indexFilesOf(table, header, ".NSX", false, &nsxExpressions), &nsxExpressions);
  const auto mdxExpressions = [](const std::filesystem::path& path) {
    const storage::JournaledFile file(path, false);
    std::vector<std::string> keys;
    const MdxFile mdx(file);
    for (const MdxTag& tag : mdx.tags()) keys.push_back(tag.expression);
    return keys;
  };
  add(indexFilesOf(table, header, ".MDX", true, mdxExpressions), mdxExpressions);
  return out;
}

}  // namespace dbase
