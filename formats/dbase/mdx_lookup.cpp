#include "formats/dbase/mdx_lookup.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "formats/dbase/byte_order.h"
#include "formats/dbase/field_codec.h"
#include "storage/ascii_case.h"
#include "storage/errors.h"
#include "storage/journal.h"

namespace dbase {

namespace {

using storage::TableError;

constexpr std::size_t kPage = 512;

using Key = std::vector<std::uint8_t>;

// The tags trustTag() was told of; tagKey() names one.
struct Checked {
  storage::FileIdentity table, index;
};
std::mutex checkedMutex;
std::map<std::string, Checked>& checkedTags() {
  static std::map<std::string, Checked> tags;
  return tags;
}
std::string tagKey(const std::filesystem::path& table, const std::string& tag) {
  return std::filesystem::absolute(table).lexically_normal().string() + '\n' + tag;
}

}  // namespace

bool tagTrusted(const std::filesystem::path& table, const std::string& tag, const storage::FileIdentity& tableFile,
                const storage::FileIdentity& indexFile) {
  const std::lock_guard<std::mutex> lock(checkedMutex);
  const auto found = checkedTags().find(tagKey(table, tag));
  return found != checkedTags().end() && found->second.table == tableFile && found->second.index == indexFile;
}

bool everyRecordMatches(std::uint64_t recordCount, std::size_t recordLength, const RecordReader& read,
                        const std::function<bool(std::uint64_t, const std::uint8_t*)>& matches) {
  std::vector<std::uint8_t> buffer(std::max<std::size_t>(1, 64 * 1024 / recordLength) * recordLength);
  std::uint64_t first = 0, count = 0;
  for (std::uint64_t i = 0; i < recordCount; ++i) {
    if (i >= first + count) {
      first = i;
      count = read(i, std::min<std::uint64_t>(buffer.size() / recordLength, recordCount - i), buffer.data());
      if (count == 0) return false;
    }
    if (!matches(i, buffer.data() + (i - first) * recordLength)) return false;
  }
  return true;
}

void trustTag(const std::filesystem::path& table, const std::string& tag, const storage::FileIdentity& tableFile,
              const storage::FileIdentity& indexFile) {
  const std::lock_guard<std::mutex> lock(checkedMutex);
  checkedTags()[tagKey(table, tag)] = {tableFile, indexFile};
}

MdxLookups::MdxLookups(const std::filesystem::path& table, const Header& header,
                       const std::vector<storage::Column>& columns, const std::vector<int>& columnField,
                       const codepage::CodePage& page, bool textByteOrder)
    : table_(table),
      header_(header),
      columns_(columns),
      columnField_(columnField),
      page_(page),
      textByteOrder_(textByteOrder) {}

void MdxLookups::refresh() {
  // Byte 28 is the production index flag of dBASE IV/5; FoxPro uses it for
  // other flags (docs/formats/dbase.md §1.2).
  const bool production = header_.tableFlags == 1 && header_.dialect != Dialect::FoxPro &&
                          header_.dialect != Dialect::VisualFoxPro;
  mdxPath_ = production ? mdxBeside(table_) : std::nullopt;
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
      for (std::size_t c = 0; c < columns_.size(); ++c) {
        const Field& f = header_.fields[static_cast<std::size_t>(columnField_[c])];
        if (storage::asciiUpper(f.name) != storage::asciiUpper(tag.expression)) continue;
        const bool plain = (f.type == 'C' && tag.keyType == 'C' && tag.keyLength == f.length) ||
                           (f.type == 'N' && tag.keyType == 'N') || (f.type == 'D' && tag.keyType == 'D');
        if (plain) usable_.push_back({{tag.name, {static_cast<int>(c)}}, tag, columnField_[c]});
        break;
      }
    }
  } catch (const TableError&) {
    usable_.clear();  // an index we cannot read is not used; writes report it
  }
}

std::vector<storage::SecondaryIndexInfo> MdxLookups::indexes() {
  refresh();
  std::vector<storage::SecondaryIndexInfo> result;
  for (const Usable& u : usable_) result.push_back(u.info);
  return result;
}

// The key `v` has in the tag: the value written into a blank record, keyed
// as the tag keys records.
bool MdxLookups::encode(const Usable& u, const storage::Value& v, Key& key) const {
  const Field& f = header_.fields[static_cast<std::size_t>(u.field)];
  const storage::Column& column = columns_[static_cast<std::size_t>(u.info.columns.front())];
  try {
    const storage::Value c = storage::coerce(v, column, table_.string());
    if (c.isNull()) return false;
    std::vector<std::uint8_t> record(header_.recordLength, ' ');
    encodeField(f, c, page_, record.data(), table_.string());
    const auto expression = KeyExpression::parse(u.tag.expression, header_, nullptr);
    if (!expression) return false;
    key = expression->key(record.data());
    return true;
  } catch (const TableError&) {
    return false;  // a value the field cannot hold: no key to look for
  }
}

// A non-unique tag without FOR holds one entry per record, deleted ones
// included (dBASE keeps their keys until a PACK), with the key the record
// has now. Another program may change the table and not its index: every
// entry is checked against its record once for each version of the two
// files, not at every lookup.
bool MdxLookups::matches(const MdxFile& mdx, const Usable& u, std::uint64_t recordCount, const RecordReader& read) {
  const storage::FileIdentity table = storage::FileIdentity::of(table_);
  if (tagTrusted(table_, u.tag.name, table, seen_)) return true;
  std::vector<MdxEntry> entries = mdx.walk(u.tag);
  if (entries.size() != recordCount) return false;
  std::sort(entries.begin(), entries.end(), [](const MdxEntry& a, const MdxEntry& b) { return a.record < b.record; });
  const auto expression = KeyExpression::parse(u.tag.expression, header_, nullptr);
  if (!expression) return false;
  const auto entryMatches = [&](std::uint64_t i, const std::uint8_t* record) {
    return entries[i].record == i + 1  // else a record is missing, another twice
           && compareKeys(u.tag.keyType, expression->key(record), entries[i].key) == 0;
  };
  if (!everyRecordMatches(recordCount, header_.recordLength, read, entryMatches)) return false;
  trustTag(table_, u.tag.name, table, seen_);
  return true;
}

void MdxLookups::rebuilt() {
  refresh();
  const storage::FileIdentity table = storage::FileIdentity::of(table_);
  for (const Usable& u : usable_) trustTag(table_, u.tag.name, table, seen_);
}

std::optional<std::vector<std::uint32_t>> MdxLookups::records(const storage::SecondaryIndexInfo& index,
                                                              const storage::KeyRange& range,
                                                              std::uint64_t recordCount, const RecordReader& read) {
  refresh();
  const Usable* u = nullptr;
  for (const Usable& candidate : usable_)
    if (candidate.info == index) u = &candidate;
  if (!u) return std::nullopt;
  const MdxTag& tag = u->tag;
  const bool text = tag.keyType == 'C';
  std::optional<Key> lower, upper;
  Key key;
  if (!range.equal.empty()) {
    if (!encode(*u, range.equal.front(), key)) return std::nullopt;
    lower = upper = key;
  } else if (!text || textByteOrder_) {
    // Bounds are taken inclusive: the engine checks every row again.
    if (range.lower && encode(*u, range.lower->value, key)) lower = key;
    if (range.upper && encode(*u, range.upper->value, key)) upper = key;
  }
  if (!lower && !upper) return std::nullopt;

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

    std::vector<std::uint8_t> flag(header_.recordLength);
    std::vector<std::uint32_t> result;
    for (const std::uint32_t record : hits) {
      if (read(record - 1, 1, flag.data()) != 1) return std::nullopt;
      if (flag[0] != '*') result.push_back(record);
    }
    return result;
  } catch (const TableError&) {
    return std::nullopt;
  }
}

}  // namespace dbase
