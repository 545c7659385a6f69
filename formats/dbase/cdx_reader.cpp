#include "formats/dbase/cdx_reader.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>

#include "codepage/codepage.h"
#include "formats/dbase/cdx_layout.h"
#include "formats/dbase/compound_index.h"
#include "formats/dbase/dbase_table.h"
#include "formats/dbase/dbf_header.h"
#include "storage/folder_listing.h"
#include "storage/ascii_case.h"
#include "storage/byte_coding.h"
#include "storage/errors.h"
#include "storage/journal.h"
#include "storage/os_file.h"
#include "storage/value.h"

namespace dbase {

using namespace storage::bytes;

namespace {

using storage::TableError;

using cdx::kLeafSpace;
using cdx::kNone;
using cdx::kPage;
using cdx::kTagHeader;
constexpr int kMaxDepth = 32;  // far more levels than 2^32 records need

std::string poolText(const std::uint8_t* header, int position, int length) {
  std::string text = cdx::poolText(header, position, length);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
  while (!text.empty() && text.front() == ' ') text.erase(0, 1);
  return text;
}

// The tag directory is an index of its own, read like a tag.
CdxTag directoryTag(const std::uint8_t* header) {
  CdxTag directory;  // unnamed
  directory.root = le32(header);
  directory.keyLength = le16(header + 12);
  return directory;
}

}  // namespace

struct CdxReader::Leaf {
  std::vector<CdxEntry> entries;
  std::uint32_t left = kNone, right = kNone;
};

void CdxReader::corrupt(const CdxTag& tag, const std::string& what) const {
  throw TableError(TableError::Kind::Corruption, "damaged index file " + file_.path().string() + ": " +
                                                     (tag.name.empty() ? std::string("its tag directory")
                                                                              : "tag " + storage::printable(tag.name)) +
                                                     ": " + what);
}

std::vector<std::uint8_t> CdxReader::page(const CdxTag& tag, std::uint32_t offset) const {
  if (offset % kPage != 0 || std::uint64_t{offset} + kPage > file_.size())
    corrupt(tag, "page " + std::to_string(offset) + " is not a page of the file");
  std::vector<std::uint8_t> bytes(kPage);
  if (file_.read(offset, bytes.data(), kPage) != kPage) corrupt(tag, "page " + std::to_string(offset) + " cannot be read");
  return bytes;
}

CdxReader::CdxReader(const storage::JournaledFile& file) : file_(file) {
  std::uint8_t header[kTagHeader];
  CdxTag directory;
  if (file_.size() < kTagHeader || file_.read(0, header, kTagHeader) != kTagHeader)
    corrupt(directory, "the file is shorter than its header");
  directory = directoryTag(header);
  if (!(header[14] & 0x40) || directory.keyLength < 1 || directory.keyLength > 240)
    corrupt(directory, "the file does not start with a compound index header");
  for (const CdxEntry& entry : walk(directory, ' ')) {
    CdxTag tag;
    tag.name = entry.key.substr(0, entry.key.find('\0'));
    while (!tag.name.empty() && tag.name.back() == ' ') tag.name.pop_back();
    tag.header = entry.record;
    readTag(std::move(tag));
  }
}

CdxReader::CdxReader(const storage::JournaledFile& file, SingleTag) : file_(file) {
  CdxTag tag;
  tag.name = storage::asciiUpper(file.path().stem().string());
  readTag(std::move(tag));
}

void CdxReader::readTag(CdxTag tag) {
  std::uint8_t header[kTagHeader];
  if (tag.header % kPage != 0 || std::uint64_t{tag.header} + kTagHeader > file_.size() ||
      file_.read(tag.header, header, kTagHeader) != kTagHeader)
    corrupt(tag, "its header at " + std::to_string(tag.header) + " is not inside the file");
  tag.root = le32(header);
  tag.keyLength = le16(header + 12);
  tag.unique = header[14] & 0x01;
  tag.descending = le16(header + 502) != 0;
  tag.expression = poolText(header, le16(header + 508), le16(header + 510));
  tag.forExpression = poolText(header, le16(header + 504), le16(header + 506));
  if (tag.keyLength < 1 || tag.keyLength > 240) corrupt(tag, "its key length is " + std::to_string(tag.keyLength));
  tags_.push_back(std::move(tag));
}

const CdxTag* CdxReader::tag(const std::string& name) const {
  for (const CdxTag& t : tags_)
    if (storage::asciiUpper(t.name) == storage::asciiUpper(name)) return &t;
  return nullptr;
}

// A leaf: free space (u16) at 12, record number mask (u32) at 14, duplicate
// and trailing count masks at 18 and 19, the bit widths of the three at
// 20-22 and the bytes of an entry at 23; entries packed little-endian from
// 24 (record number, duplicate count, trailing count), key bytes from the
// end of the page backwards, each key without the bytes it shares with the
// one before it and without its trailing blanks.
CdxReader::Leaf CdxReader::leaf(const CdxTag& tag, std::uint32_t offset, const std::vector<std::uint8_t>& n,
                                char blank) const {
  const auto bad = [&](const std::string& what) { corrupt(tag, what + " in the leaf at " + std::to_string(offset)); };
  Leaf result;
  result.left = le32(n.data() + 4);
  result.right = le32(n.data() + 8);
  const std::size_t count = le16(n.data() + 2), bytes = n[23];
  const int recordBits = n[20], dupBits = n[21], trailBits = n[22];
  const std::uint32_t recordMask = le32(n.data() + 14), dupMask = n[18], trailMask = n[19];
  if (bytes < 1 || bytes > 8 || recordBits > 32 || dupBits > 8 || trailBits > 8 ||
      recordBits + dupBits + trailBits > static_cast<int>(8 * bytes) || count * bytes > kLeafSpace)
    bad("entries of " + std::to_string(bytes) + " bytes, " + std::to_string(count) + " of them,");
  const std::size_t keyLength = static_cast<std::size_t>(tag.keyLength);
  std::size_t end = kPage, used = count * bytes;
  const CdxEntry* previous = nullptr;
  result.entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint64_t packed = 0;
    for (std::size_t b = 0; b < bytes; ++b) packed |= static_cast<std::uint64_t>(n[24 + i * bytes + b]) << (8 * b);
    const auto record = static_cast<std::uint32_t>(packed & recordMask);
    const std::size_t dup = (packed >> recordBits) & dupMask, trail = (packed >> (recordBits + dupBits)) & trailMask;
    if (dup + trail > keyLength || dup > (previous ? keyLength : 0))
      bad("entry " + std::to_string(i + 1) + " counts more bytes than its key has");
    const std::size_t stored = keyLength - dup - trail;
    if (end - 24 - count * bytes < stored) bad("the keys overrun the entries");
    end -= stored;
    used += stored;
    CdxEntry entry;
    entry.key.reserve(keyLength);
    entry.key.assign(previous ? previous->key.data() : "", dup);
    entry.key.append(reinterpret_cast<const char*>(n.data() + end), stored);
    entry.key.append(trail, blank);
    entry.record = record;
    result.entries.push_back(std::move(entry));
    previous = &result.entries.back();
  }
  if (le16(n.data() + 12) != kLeafSpace - used) bad("a wrong free space count");
  return result;
}

std::vector<CdxEntry> CdxReader::walk(const CdxTag& tag, char blank) const {
  std::vector<CdxEntry> out;
  std::set<std::uint32_t> seen;
  // The last node met at each depth and the right link it holds: the next
  // node at that depth must be the one it names.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> lastAtDepth;
  const std::size_t keyLength = static_cast<std::size_t>(tag.keyLength);
  const std::size_t perInterior = (kPage - 12) / (keyLength + 8);

  std::function<void(std::uint32_t, std::size_t)> visit = [&](std::uint32_t offset, std::size_t depth) {
    if (depth > kMaxDepth) corrupt(tag, "its tree is deeper than any index");
    if (!seen.insert(offset).second) corrupt(tag, "page " + std::to_string(offset) + " is met twice (a loop)");
    const std::vector<std::uint8_t> n = page(tag, offset);
    const int attributes = le16(n.data());
    const std::size_t count = le16(n.data() + 2);
    if (((attributes & 1) != 0) != (depth == 0))
      corrupt(tag, depth == 0 ? "its root is not marked as one" : "page " + std::to_string(offset) + " is marked as a root");
    if (lastAtDepth.size() <= depth) lastAtDepth.resize(depth + 1, {kNone, kNone});
    auto& [previous, expectedNext] = lastAtDepth[depth];
    if (le32(n.data() + 4) != previous || (previous != kNone && expectedNext != offset))
      corrupt(tag, "the sibling links around page " + std::to_string(offset) + " are wrong");
    previous = offset;
    expectedNext = le32(n.data() + 8);
    if (attributes & 2) {
      Leaf l = leaf(tag, offset, n, blank);
      if (l.entries.empty() && depth > 0) corrupt(tag, "the leaf at " + std::to_string(offset) + " holds no key");
      for (CdxEntry& e : l.entries) out.push_back(std::move(e));
      return;
    }
    if (count == 0 || count > perInterior)
      corrupt(tag, "the interior page at " + std::to_string(offset) + " counts " + std::to_string(count) + " keys");
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* e = n.data() + 12 + i * (keyLength + 8);
      visit(be32(e + keyLength + 4), depth + 1);
      const CdxEntry& last = out.back();
      if (last.record != be32(e + keyLength) || last.key.compare(0, keyLength, reinterpret_cast<const char*>(e), keyLength) != 0)
        corrupt(tag, "an entry of the interior page at " + std::to_string(offset) + " is not the last key below it");
    }
  };
  visit(tag.root, 0);
  for (const auto& [last, next] : lastAtDepth)
    if (next != kNone) corrupt(tag, "the last page at a level, " + std::to_string(last) + ", has a right sibling");
  for (std::size_t i = 1; i < out.size(); ++i) {
    const int order = tag.descending ? out[i - 1].key.compare(out[i].key) * -1 : out[i - 1].key.compare(out[i].key);
    if (order > 0 || (order == 0 && tag.unique))
      corrupt(tag, "key " + std::to_string(i + 1) + " is out of order");
  }
  return out;
}

std::vector<CdxEntry> CdxReader::range(const CdxTag& tag, char blank, const std::optional<std::string>& lower,
                                       const std::optional<std::string>& upper) const {
  const std::size_t keyLength = static_cast<std::size_t>(tag.keyLength);
  const std::size_t perInterior = (kPage - 12) / (keyLength + 8);
  std::set<std::uint32_t> seen;
  std::uint32_t offset = tag.root;
  std::vector<std::uint8_t> n;
  // Down to the first leaf whose last key is not below `lower`.
  for (int depth = 0;; ++depth) {
    if (depth > kMaxDepth) corrupt(tag, "its tree is deeper than any index");
    if (!seen.insert(offset).second) corrupt(tag, "page " + std::to_string(offset) + " is met twice (a loop)");
    n = page(tag, offset);
    if (le16(n.data()) & 2) break;
    const std::size_t count = le16(n.data() + 2);
    if (count == 0 || count > perInterior)
      corrupt(tag, "the interior page at " + std::to_string(offset) + " counts " + std::to_string(count) + " keys");
    std::size_t i = 0;
    while (lower && i < count &&
           lower->compare(0, keyLength, reinterpret_cast<const char*>(n.data() + 12 + i * (keyLength + 8)), keyLength) > 0)
      ++i;
    if (i == count) return {};  // every key is below the range
    offset = be32(n.data() + 12 + i * (keyLength + 8) + keyLength + 4);
  }
  std::vector<CdxEntry> out;
  while (true) {
    for (CdxEntry& e : leaf(tag, offset, n, blank).entries) {
      if (lower && e.key < *lower) continue;
      if (upper && e.key > *upper) return out;
      out.push_back(std::move(e));
    }
    offset = le32(n.data() + 8);
    if (offset == kNone) return out;
    if (!seen.insert(offset).second) corrupt(tag, "page " + std::to_string(offset) + " is met twice (a loop)");
    n = page(tag, offset);
    if (!(le16(n.data()) & 2)) corrupt(tag, "the right sibling of a leaf, page " + std::to_string(offset) + ", is no leaf");
  }
}

// ---------------------------------------------------------------------------

std::optional<std::filesystem::path> cdxBeside(const std::filesystem::path& table) {
  const std::filesystem::path folder = table.parent_path().empty() ? "." : table.parent_path();
  const std::string wanted = storage::asciiLower(table.stem().string() + ".cdx");
  std::optional<std::filesystem::path> found;
  std::error_code ec;
  for (const std::string& name : *storage::folderNames(folder)) {
    if (storage::asciiLower(name) != wanted || !std::filesystem::is_regular_file(folder / storage::pathFromUtf8(name), ec)) continue;
    if (!found || name == table.stem().string() + ".cdx") found = table.parent_path() / storage::pathFromUtf8(name);
  }
  return found;
}

std::vector<std::string> entryProblems(const std::vector<CdxEntry>& entries,
                                     const std::vector<std::pair<std::uint32_t, std::string>>& expected, bool unique,
                                     std::uint64_t recordCount) {
  std::vector<std::string> problems;
  std::size_t reported = 0;
  const auto report = [&](const std::string& what) {
    if (++reported <= 10) problems.push_back(what);
  };
  std::map<std::uint32_t, const std::string*> keyOf;
  for (const auto& [record, key] : expected) keyOf[record] = &key;
  std::set<std::uint32_t> held;
  std::set<std::string> heldKeys;
  for (const CdxEntry& e : entries) {
    if (e.record < 1 || e.record > recordCount) {
      report("an entry points at record " + std::to_string(e.record) + ", which does not exist");
      continue;
    }
    if (!held.insert(e.record).second) report("record " + std::to_string(e.record) + " has two entries");
    const auto found = keyOf.find(e.record);
    if (found == keyOf.end())
      report("record " + std::to_string(e.record) + " has an entry it should not have");
    else if (*found->second != e.key)
      report("record " + std::to_string(e.record) + " is filed under another key than its own");
    heldKeys.insert(e.key);
  }
  std::set<std::string> missingKeys;
  for (const auto& [record, key] : expected) {
    if (unique ? heldKeys.count(key) != 0 : held.count(record) != 0) continue;
    if (unique && !missingKeys.insert(key).second) continue;
    report("record " + std::to_string(record) + " has no entry");
  }
  if (reported > 10) problems.push_back(std::to_string(reported - 10) + " more problems");
  return problems;
}

CompoundIndexCheck checkCompoundIndex(const std::filesystem::path& table, const std::string& fallbackCodePage) {
  CompoundIndexCheck result;
  storage::JournaledFile dbf(table, false);
  const Header header = readHeader(dbf);
  if (header.dialect != Dialect::FoxPro && header.dialect != Dialect::VisualFoxPro) return result;
  const std::optional<std::filesystem::path> path = cdxBeside(table);
  // Table flag 0x01: a structural .cdx goes with the table (docs/formats/dbase.md §1.2).
  if (!path) {
    if (header.tableFlags & 0x01)
      result.problems.push_back("its header claims a structural index " + table.stem().string() + ".cdx that is not there");
    return result;
  }
  result = checkCompoundIndexFile(table, *path, fallbackCodePage, false);
  result.checkedFile = path->filename().string();
  return result;
}

CompoundIndexCheck checkCompoundIndexFile(const std::filesystem::path& table, const std::filesystem::path& path,
                                          const std::string& fallbackCodePage, bool singleTag) {
  CompoundIndexCheck result;
  storage::JournaledFile dbf(table, false);
  const Header header = readHeader(dbf);
  const std::string fileName = path.filename().string();
  try {
    storage::JournaledFile store(path, false);
    const CdxReader reader = singleTag ? CdxReader(store, CdxReader::SingleTag{}) : CdxReader(store);
    std::unique_ptr<codepage::CodePage> page;
    try {
      page = std::make_unique<codepage::CodePage>(tableCodePage(table, header, fallbackCodePage));
    } catch (const std::invalid_argument&) {
      for (const CdxTag& tag : reader.tags()) result.notVerified.push_back(fileName + ":" + tag.name);
      return result;
    }
    const CompoundIndex index = singleTag ? CompoundIndex(store, header, *page, CompoundIndex::SingleTag{}, CompoundIndex::ForReading{})
                                          : CompoundIndex(store, header, *page, CompoundIndex::ForReading{});
    const std::vector<CompoundIndex::TagKeys> computed = index.computed();
    const std::uint64_t recordCount = std::min<std::uint64_t>(header.storedRecordCount, header.recordsIn(dbf.size()));
    const std::size_t recordLength = header.recordLength;
    std::vector<std::uint8_t> records(std::max<std::size_t>(1, (1u << 16) / recordLength) * recordLength);
    for (const CdxTag& tag : reader.tags()) {
      const auto c = std::find_if(computed.begin(), computed.end(), [&](const auto& k) { return k.name == tag.name; });
      // Descending tags: the order FoxPro stores their keys in is not confirmed.
      if (c == computed.end() || tag.descending) {
        result.notVerified.push_back(fileName + ":" + tag.name);
        continue;
      }
      const std::string where = fileName + " tag " + storage::printable(tag.name) + ": ";
      std::vector<CdxEntry> entries;
      try {
        entries = reader.walk(tag, c->blank);
      } catch (const TableError& e) {
        result.problems.push_back(e.what());
        continue;
      }
      std::vector<std::pair<std::uint32_t, std::string>> expected;
      const std::size_t t = static_cast<std::size_t>(c - computed.begin());
      for (std::uint64_t first = 0; first < recordCount;) {
        const std::uint64_t wanted = std::min<std::uint64_t>(records.size() / recordLength, recordCount - first);
        const std::size_t got = dbf.read(header.headerLength + first * recordLength, records.data(), wanted * recordLength) / recordLength;
        if (got == 0) break;
        for (std::size_t r = 0; r < got; ++r)
          if (auto key = index.keyOf(t, records.data() + r * recordLength))
            expected.emplace_back(static_cast<std::uint32_t>(first + r + 1), std::move(*key));
        first += got;
      }
      for (const std::string& problem : entryProblems(entries, expected, tag.unique, recordCount))
        result.problems.push_back(where + problem);
    }
  } catch (const TableError& e) {
    result.problems.push_back(e.what());
  }
  // FoxPro opens a structural index only when the flag claims it; Harbour's
  // and Clipper's CDX drivers open one of the table's name anyway (and
  // clear the flag when they write the table without it), so a write here
  // rebuilds it whatever the flag says.
  if (!(header.tableFlags & 0x01) && !result.problems.empty())
    result.problems.insert(result.problems.begin(),
                           fileName + " is not claimed by the table's header: an index left out of date by a program "
                                      "that wrote the table without it (a write here rebuilds it)");
  return result;
}

}  // namespace dbase
