#include "formats/dbase/mdx_lookup.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>

#include "storage/ascii_case.h"
#include "storage/byte_coding.h"
#include "storage/errors.h"
#include "storage/journal.h"

namespace dbase {

using namespace storage::bytes;

namespace {

using storage::TableError;

constexpr std::size_t kPage = 512;

}  // namespace

void MdxLookups::refresh() {
  // Byte 28 is the production index flag of dBASE IV/5; FoxPro uses it for
  // other flags (docs/formats/dbase.md §1.2).
  const Header& header = table_.header;
  const bool production = header.tableFlags == 1 && header.dialect != Dialect::FoxPro &&
                          header.dialect != Dialect::VisualFoxPro;
  mdxPath_ = production ? mdxBeside(table_.path) : std::nullopt;
  const storage::FileIdentity now = mdxPath_ ? storage::FileIdentity::of(*mdxPath_) : storage::FileIdentity{};
  if (now == seen_) return;
  seen_ = now;
  usable_.clear();
  if (!mdxPath_) return;
  try {
    storage::JournaledFile file(*mdxPath_, false);
    const MdxFile mdx(file);
    for (const MdxTag& tag : mdx.tags()) {
      if (tag.unique || tag.descending || !tag.forExpression.empty()) continue;
      for (std::size_t c = 0; c < table_.columns.size(); ++c) {
        const Field& f = header.fields[static_cast<std::size_t>(table_.columnField[c])];
        if (storage::asciiUpper(f.name) != storage::asciiUpper(tag.expression)) continue;
        const bool plain = (f.type == 'C' && tag.keyType == 'C' && tag.keyLength == f.length) ||
                           (f.type == 'N' && tag.keyType == 'N') || (f.type == 'D' && tag.keyType == 'D');
        if (plain) usable_.push_back({{tag.name, {static_cast<int>(c)}}, tag});
        break;
      }
    }
  } catch (const TableError&) {
    usable_.clear();  // an index we cannot read is not used; writes report it
  }
}

// The key `v` has in the tag: the value written into a blank record, keyed
// as the tag keys records.
std::optional<MdxLookups::Key> MdxLookups::encode(const MdxUsable& u, const storage::Value& v) const {
  return keyOfValue<Key>(table_, u.info.columns.front(), v, false, [&](const std::uint8_t* record) -> std::optional<Key> {
    const auto expression = KeyExpression::parse(u.tag.expression, table_.header, nullptr);
    if (!expression) return std::nullopt;
    return expression->key(record);
  });
}

std::string MdxLookups::trustName(const MdxUsable& u) const { return u.tag.name; }

// The version of the file refresh() read.
storage::FileIdentity MdxLookups::indexFile(const MdxUsable&) const { return seen_; }

// A non-unique tag without FOR holds one entry per record, deleted ones
// included (dBASE keeps their keys until a PACK), with the key the record
// has now. Another program may change the table and not its index: every
// entry is checked against its record once for each version of the two
// files, not at every lookup.
bool MdxLookups::matches(const MdxFile& mdx, const MdxUsable& u, std::uint64_t recordCount, const RecordReader& read) {
  return checked(u, [&] {
    std::vector<MdxEntry> entries = mdx.walk(u.tag);
    if (entries.size() != recordCount) return false;
    const auto expression = KeyExpression::parse(u.tag.expression, table_.header, nullptr);
    if (!expression) return false;
    return oneEntryPerRecord(std::move(entries), recordCount, table_.header.recordLength, read,
                             [&](const std::uint8_t* record, const Key& key) {
                               return compareKeys(u.tag.keyType, expression->key(record), key) == 0;
                             });
  });
}

std::optional<std::vector<std::uint32_t>> MdxLookups::records(const storage::SecondaryIndexInfo& index,
                                                              const storage::KeyRange& range,
                                                              std::uint64_t recordCount, const RecordReader& read) {
  refresh();
  // Of two tags of one name (a damaged .MDX), the later one.
  const auto last = std::find_if(usable_.rbegin(), usable_.rend(), [&](const MdxUsable& c) { return c.info == index; });
  if (last == usable_.rend()) return std::nullopt;
  const MdxUsable* u = &*last;
  const MdxTag& tag = u->tag;
  const bool text = tag.keyType == 'C';
  const auto bounds =
      keyBounds<Key>(range, text, table_.textByteOrder, [&](const storage::Value& v) { return encode(*u, v); });
  if (!bounds) return std::nullopt;
  const std::optional<Key>& lower = bounds->lower;
  const std::optional<Key>& upper = bounds->upper;

  try {
    storage::JournaledFile file(*mdxPath_, false);
    const MdxFile mdx(file);
    if (!matches(mdx, *u, recordCount, read)) return std::nullopt;
    std::uint8_t head[24];
    if (file.read(0, head, sizeof head) != sizeof head) return std::nullopt;
    const std::size_t blockBytes = le16(head + 22);
    const std::size_t keyLength = static_cast<std::size_t>(tag.keyLength);
    const std::size_t entrySize = (4 + keyLength + 3) / 4 * 4;
    const std::size_t perBlock = (blockBytes - 12) / entrySize;
    auto compare = [&](const std::uint8_t* entryKey, const Key& bound) {
      if (text) return std::memcmp(entryKey, bound.data(), std::min(keyLength, bound.size()));
      return compareKeys(tag.keyType, Key(entryKey, entryKey + keyLength), bound);
    };

    // Depth first from the root, skipping every child whose last key (the
    // key of its interior entry, as mdx_file.h lays blocks out) is below the
    // range, and stopping at the first leaf key above it.
    std::vector<std::uint32_t> hits;
    std::set<std::uint32_t> seen;
    bool done = false;
    std::function<bool(std::uint32_t, int)> visit = [&](std::uint32_t page, int depth) {
      if (page == 0 || depth > 32 || !seen.insert(page).second) return false;
      std::vector<std::uint8_t> block(blockBytes);
      if (file.read(std::uint64_t{page} * kPage, block.data(), block.size()) != block.size()) return false;
      const std::uint32_t count = le32(block.data());
      if (count > perBlock) return false;
      const std::uint32_t rightmost = le32(block.data() + 8 + count * entrySize);
      for (std::uint32_t i = 0; i < count && !done; ++i) {
        const std::uint8_t* e = block.data() + 8 + i * entrySize;
        if (lower && compare(e + 4, *lower) < 0) continue;
        if (rightmost) {
          if (!visit(le32(e), depth + 1)) return false;
        } else if (upper && compare(e + 4, *upper) > 0) {
          done = true;
        } else {
          hits.push_back(le32(e));
        }
      }
      if (rightmost && !done) return visit(rightmost, depth + 1);
      return true;
    };
    if (!visit(tag.rootPage, 0)) return std::nullopt;

    // The walk reads only records the check found, so takes them as they come.
    return liveRecords(hits, table_.header.recordLength, read, std::nullopt);
  } catch (const TableError&) {
    return std::nullopt;
  }
}

}  // namespace dbase
