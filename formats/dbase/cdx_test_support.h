// Compound indexes (.cdx) in tests: a table with one, and a reader of them
// written apart from the table's own index code.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "formats/dbase/dbase_test_support.h"

namespace dbase::testing {

// issue115.dbf (Visual FoxPro, cp1250) and its .cdx with tags DENUMIRE (key
// denumire, header at 0x600) and COD (key cod FOR .NOT.DELETED(), at 0xC00).
// The copy's tags are made ones we rebuild: COD loses its FOR clause, and
// DENUMIRE is keyed on UPPER(denumire).
inline fs::path indexedTable(const fs::path& folder) {
  const fs::path file = copyFixture("foxpro/issue115.dbf", folder);
  const fs::path cdx = folder / "issue115.cdx";
  // Pool at 512: key expression, then the FOR expression; 504-511 their positions and lengths.
  overwrite(cdx, 0x600 + 504, std::string("\x10\x00\x01\x00\x00\x00\x10\x00", 8));
  overwrite(cdx, 0x600 + 512, std::string("UPPER(denumire)\0\0", 17));
  overwrite(cdx, 0xC00 + 14, "\x60");  // options: compact, compound (0x08 was the FOR clause)
  overwrite(cdx, 0xC00 + 506, std::string("\x01\x00", 2));
  overwrite(cdx, 0xC00 + 516, std::string(15, '\0'));
  return file;
}

struct CdxTag {
  std::string expression;
  int keyLength = 0;
  std::vector<std::pair<std::string, std::uint32_t>> keys;  // trailing blanks as they were stored
};

// Walks every tag's tree, checks that interior keys bound their children,
// that sibling links are right and that keys come in order, and returns each
// tag's keys with their record numbers. Trailing blanks are spaces, or NULs
// for the tags named in `numericTags`.
class CdxWalker {
 public:
  explicit CdxWalker(const std::string& path, const std::vector<std::string>& numericTags = {}) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    CdxTag directory = walkIndex(0, ' ');
    for (const auto& [name, offset] : directory.keys) {
      std::string tagName = name.substr(0, name.find_first_of(std::string(" \0", 2)));
      const std::uint8_t* h = at(offset, 1024);
      const bool numeric = std::find(numericTags.begin(), numericTags.end(), tagName) != numericTags.end();
      tags[tagName] = walkIndex(offset, numeric ? '\0' : ' ');
      tags[tagName].expression = reinterpret_cast<const char*>(h + 512 + u16(h + 508));
    }
  }

  std::map<std::string, CdxTag> tags;

 private:
  static std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
  static std::uint32_t u32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24; }
  static std::uint32_t be(const std::uint8_t* p) { return static_cast<std::uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

  const std::uint8_t* at(std::uint64_t offset, std::size_t length) const {
    if (offset + length > bytes_.size()) throw std::runtime_error("offset " + std::to_string(offset) + " past the end");
    return reinterpret_cast<const std::uint8_t*>(bytes_.data() + offset);
  }

  CdxTag walkIndex(std::uint32_t headerOffset, char blank) {
    const std::uint8_t* h = at(headerOffset, 1024);
    CdxTag tag;
    tag.keyLength = u16(h + 12);
    std::uint32_t previousLeaf = 0xFFFFFFFFu;
    walkNode(u32(h), tag, blank, true, previousLeaf);
    if (previousLeaf != 0xFFFFFFFFu && u32(at(previousLeaf, 512) + 8) != 0xFFFFFFFFu)
      throw std::runtime_error("the last leaf has a right sibling");
    for (std::size_t i = 1; i < tag.keys.size(); ++i)
      if (tag.keys[i] < tag.keys[i - 1]) throw std::runtime_error("keys out of order at " + std::to_string(i));
    return tag;
  }

  // Returns the last key and record below `page`.
  std::pair<std::string, std::uint32_t> walkNode(std::uint32_t page, CdxTag& tag, char blank, bool root,
                                                 std::uint32_t& previousLeaf) {
    const std::uint8_t* n = at(page, 512);
    const int attributes = u16(n), count = u16(n + 2);
    if (((attributes & 1) != 0) != root) throw std::runtime_error("root flag wrong at page " + std::to_string(page));
    const std::size_t L = static_cast<std::size_t>(tag.keyLength);
    if (!(attributes & 2)) {
      std::pair<std::string, std::uint32_t> last;
      for (int i = 0; i < count; ++i) {
        const std::uint8_t* e = n + 12 + i * (L + 8);
        const std::string key(reinterpret_cast<const char*>(e), L);
        last = walkNode(be(e + L + 4), tag, blank, false, previousLeaf);
        if (last.first != key || last.second != be(e + L))
          throw std::runtime_error("an interior key does not bound its child at page " + std::to_string(page));
      }
      return last;
    }
    if (u32(n + 4) != previousLeaf) throw std::runtime_error("wrong left sibling at page " + std::to_string(page));
    if (previousLeaf != 0xFFFFFFFFu && u32(at(previousLeaf, 512) + 8) != page)
      throw std::runtime_error("wrong right sibling before page " + std::to_string(page));
    previousLeaf = page;
    const std::uint32_t recordMask = u32(n + 14);
    const int recordBits = n[20], dupBits = n[21], bytes = n[23];
    std::string previous;
    std::size_t end = 512;
    std::size_t used = 0;
    for (int i = 0; i < count; ++i) {
      std::uint64_t v = 0;
      for (int b = 0; b < bytes; ++b) v |= static_cast<std::uint64_t>(n[24 + i * bytes + b]) << (8 * b);
      const std::uint32_t record = static_cast<std::uint32_t>(v & recordMask);
      const std::size_t dup = (v >> recordBits) & n[18], trail = (v >> (recordBits + dupBits)) & n[19];
      const std::size_t stored = L - dup - trail;
      end -= stored;
      used += static_cast<std::size_t>(bytes) + stored;
      std::string key = previous.substr(0, dup) + std::string(reinterpret_cast<const char*>(n + end), stored) +
                        std::string(trail, blank);
      tag.keys.emplace_back(key, record);
      previous = key;
    }
    if (u16(n + 12) != 488 - used) throw std::runtime_error("wrong free space at page " + std::to_string(page));
    return tag.keys.empty() ? std::pair<std::string, std::uint32_t>{} : tag.keys.back();
  }

  std::string bytes_;
};

}  // namespace dbase::testing
