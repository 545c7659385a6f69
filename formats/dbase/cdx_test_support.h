// Compound indexes (.cdx) in tests: a table with one, and every entry of
// its tags.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "formats/dbase/cdx_reader.h"
#include "formats/dbase/dbase_test_support.h"
#include "storage/journal.h"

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

// Writes a compound index whose tags (name, key expression, key length;
// tag headers every 1536 bytes from 1536, in this order) are all empty: a
// table's first write fills them.
struct EmptyTag {
  std::string name, expression;
  int keyLength;
};
inline void writeEmptyCompoundIndex(const fs::path& cdx, const std::vector<EmptyTag>& tags) {
  std::string list;
  for (const EmptyTag& t : tags)
    list += "(b'" + t.name + "', b'" + t.expression + "', " + std::to_string(t.keyLength) + "), ";
  python("import struct\n"
         "def header(root, length, options, key):\n"
         "    h = bytearray(1024)\n"
         "    struct.pack_into('<IIIHBB', h, 0, root, 0, 0, length, options, 1)\n"
         "    struct.pack_into('<HHHH', h, 504, len(key) + 1, 1, 0, len(key) + 1)\n"
         "    h[512:512 + len(key)] = key\n"
         "    return h\n"
         "def leaf(entries, length):\n"  // entries of 4 bytes: record (24 bits), duplicates, trailing (4 each)
         "    p = bytearray(512)\n"
         "    end, used = 512, 0\n"
         "    for i, (key, record) in enumerate(entries):\n"
         "        struct.pack_into('<I', p, 24 + 4 * i, record | (length - len(key)) << 28)\n"
         "        end -= len(key); p[end:end + len(key)] = key; used += 4 + len(key)\n"
         "    struct.pack_into('<HHiiHIBBBBBB', p, 0, 3, len(entries), -1, -1, 488 - used, 0xFFFFFF, 15, 15, 24, 4, 4, 4)\n"
         "    return p\n"
         "tags = [" + list + "]\n"
         "out = header(1024, 10, 0xE0, b'') + leaf(sorted((t[0], 1536 + 1536 * i) for i, t in enumerate(tags)), 10)\n"
         "for name, key, length in tags:\n"
         "    out += header(len(out) + 1024, length, 0x60, key) + leaf([], length)\n"
         "open('" + hostPath(cdx) + "', 'wb').write(out)\n");
}

struct WalkedTag {
  std::string expression;
  int keyLength = 0;
  std::vector<std::pair<std::string, std::uint32_t>> keys;  // trailing blanks as they were stored
};

// Every tag's entries, read by the table's own reader, which checks the tree
// on the way (formats/dbase/cdx_reader.h). Trailing blanks are spaces, or
// NULs for the tags named in `numericTags`. Throws on a damaged file.
class CdxWalker {
 public:
  explicit CdxWalker(const std::string& path, const std::vector<std::string>& numericTags = {}) {
    const storage::JournaledFile file(path, false);
    const CdxReader reader(file);
    for (const dbase::CdxTag& tag : reader.tags()) {
      const bool numeric = std::find(numericTags.begin(), numericTags.end(), tag.name) != numericTags.end();
      WalkedTag& walked = tags[tag.name];
      walked.expression = tag.expression;
      walked.keyLength = tag.keyLength;
      for (const CdxEntry& e : reader.walk(tag, numeric ? '\0' : ' ')) walked.keys.emplace_back(e.key, e.record);
    }
  }

  std::map<std::string, WalkedTag> tags;
};

}  // namespace dbase::testing
