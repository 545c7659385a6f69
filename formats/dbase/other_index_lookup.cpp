#include "formats/dbase/other_index_lookup.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <memory>

#include "formats/dbase/byte_order.h"
#include "formats/dbase/cdx_reader.h"
#include "formats/dbase/compound_index.h"
#include "formats/dbase/field_codec.h"
#include "formats/dbase/idx_file.h"
#include "formats/dbase/index_ownership.h"
#include "formats/dbase/mdx_lookup.h"
#include "formats/dbase/ndx_file.h"
#include "storage/ascii_case.h"
#include "storage/errors.h"
#include "storage/journal.h"
#include "storage/value.h"

namespace dbase {

namespace {

// An index file opened for one lookup: its entries in index order, the key
// of a record, and how two keys compare.
struct Opened {
  std::unique_ptr<storage::JournaledFile> file;
  std::vector<CdxEntry> entries;
  std::function<std::optional<std::string>(const std::uint8_t*)> keyOf;
  bool numeric = false;  // an .NDX's number or date keys: doubles, by value
};

int compareKeys(const Opened& o, const std::string& key, const std::string& bound) {
  if (o.numeric) {
    const double a = std::bit_cast<double>(le64(reinterpret_cast<const std::uint8_t*>(key.data())));
    const double b = std::bit_cast<double>(le64(reinterpret_cast<const std::uint8_t*>(bound.data())));
    return a < b ? -1 : a > b ? 1 : 0;
  }
  // Over the bound's length: a text bound may be shorter than the key.
  const int c = key.compare(0, bound.size(), bound);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

std::string trustName(const std::filesystem::path& file, const std::string& tag) {
  return "other:" + file.filename().string() + (tag.empty() ? "" : ":" + tag);
}

}  // namespace

OtherIndexLookups::OtherIndexLookups(const std::filesystem::path& table, const Header& header,
                                     const std::vector<storage::Column>& columns, const std::vector<int>& columnField,
                                     const codepage::CodePage& page, bool textByteOrder)
    : table_(table), header_(header), columns_(columns), columnField_(columnField), page_(page), textByteOrder_(textByteOrder) {}

void OtherIndexLookups::refresh() {
  usable_.clear();
  const auto add = [&](const std::filesystem::path& path, const std::string& tag, const std::string& expression,
                       const std::string& types) {
    const std::string key = storage::asciiUpper(withoutAliases(expression));
    for (std::size_t c = 0; c < columns_.size(); ++c) {
      if (columnField_[c] < 0) continue;
      const Field& f = header_.fields[static_cast<std::size_t>(columnField_[c])];
      if (storage::asciiUpper(f.name) != key || types.find(f.type) == std::string::npos || f.nullBit >= 0) continue;
      const std::string name = path.filename().string() + (tag.empty() ? "" : ":" + tag);
      usable_.push_back({{name, {static_cast<int>(c)}}, path, tag, columnField_[c]});
      return;
    }
  };
  try {
    for (const std::filesystem::path& path : ndxFilesOf(table_, header_).files) {
      const storage::JournaledFile file(path, false);
      const NdxIndex ndx(file);
      if (!ndx.unique()) add(path, "", ndx.expression(), "CNFD");
    }
    for (const std::filesystem::path& path : idxFilesOf(table_, header_).files) {
      const std::vector<std::string> expressions = idxExpressions(path);
      storage::JournaledFile file(path, false);
      std::uint8_t head[16] = {};
      file.read(0, head, sizeof head);
      if (!(head[14] & 0x09)) add(path, "", expressions[0], "CNFDI");  // neither unique nor filtered
    }
    for (const std::filesystem::path& path : cdxFilesOf(table_, header_).files) {
      const storage::JournaledFile file(path, false);
      const CdxReader reader(file);
      for (const CdxTag& tag : reader.tags())
        if (!tag.unique && !tag.descending && tag.forExpression.empty()) add(path, tag.name, tag.expression, "CNFDI");
    }
  } catch (const storage::TableError&) {
    usable_.clear();  // an index we cannot read is not used; writes report it
  }
}

std::vector<storage::SecondaryIndexInfo> OtherIndexLookups::indexes() {
  refresh();
  std::vector<storage::SecondaryIndexInfo> result;
  for (const Usable& u : usable_) result.push_back(u.info);
  return result;
}

void OtherIndexLookups::rebuilt() {
  refresh();
  const storage::FileIdentity table = storage::FileIdentity::of(table_);
  for (const Usable& u : usable_) trustTag(table_, trustName(u.path, u.tag), table, storage::FileIdentity::of(u.path));
}

std::optional<std::vector<std::uint32_t>> OtherIndexLookups::records(const storage::SecondaryIndexInfo& index,
                                                                     const storage::KeyRange& range,
                                                                     std::uint64_t recordCount, const RecordReader& read) {
  refresh();
  const auto u = std::find_if(usable_.begin(), usable_.end(), [&](const Usable& c) { return c.info == index; });
  if (u == usable_.end()) return std::nullopt;
  try {
    Opened o;
    o.file = std::make_unique<storage::JournaledFile>(u->path, false);
    std::unique_ptr<NdxIndex> ndx;
    std::unique_ptr<NdxKey> ndxKey;
    std::unique_ptr<NonCompactIdx> idx;
    std::unique_ptr<CompoundIndex> compound;
    const std::string ext = storage::asciiUpper(u->path.extension().string());
    if (ext == ".NDX") {
      ndx = std::make_unique<NdxIndex>(*o.file);
      ndxKey = std::make_unique<NdxKey>(*ndx, header_);
      o.entries = ndx->walk();
      o.numeric = ndx->numeric();
      o.keyOf = [&](const std::uint8_t* r) { return std::optional<std::string>(ndxKey->of(r)); };
    } else if (ext == ".IDX" && !idxIsCompact(u->path)) {
      idx = std::make_unique<NonCompactIdx>(*o.file, header_, page_);
      o.entries = idx->walk();
      o.keyOf = [&](const std::uint8_t* r) { return std::optional<std::string>(idx->keyOf(r)); };
    } else {
      const bool single = ext == ".IDX";
      const CdxReader reader = single ? CdxReader(*o.file, CdxReader::SingleTag{}) : CdxReader(*o.file);
      compound = single ? std::make_unique<CompoundIndex>(*o.file, header_, page_, CompoundIndex::SingleTag{},
                                                          CompoundIndex::ForReading{})
                        : std::make_unique<CompoundIndex>(*o.file, header_, page_, CompoundIndex::ForReading{});
      const std::vector<CompoundIndex::TagKeys> computed = compound->computed();
      const std::string tagName = single ? storage::asciiUpper(u->path.stem().string()) : u->tag;
      const auto t = std::find_if(computed.begin(), computed.end(), [&](const auto& k) { return k.name == tagName; });
      const CdxTag* tag = reader.tag(tagName);
      if (t == computed.end() || !tag || t->filtered || t->nullMarker) return std::nullopt;
      const std::size_t number = static_cast<std::size_t>(t - computed.begin());
      o.entries = reader.walk(*tag, t->blank);  // trailing blanks restored as the tag's keys have them
      o.keyOf = [&, number](const std::uint8_t* r) { return compound->keyOf(number, r); };
    }

    // The bounds, as keys: the value written into a blank record, keyed as the index keys records.
    const Field& f = header_.fields[static_cast<std::size_t>(u->field)];
    const storage::Column& column = columns_[static_cast<std::size_t>(u->info.columns.front())];
    const auto encode = [&](const storage::Value& v) -> std::optional<std::string> {
      try {
        const storage::Value c = storage::coerce(v, column, table_.string());
        if (c.isNull()) return std::nullopt;
        std::vector<std::uint8_t> record(header_.recordLength, ' ');
        encodeField(f, c, page_, record.data(), table_.string());
        return o.keyOf(record.data());
      } catch (const storage::TableError&) {
        return std::nullopt;  // a value the field cannot hold: no key to look for
      }
    };
    std::optional<std::string> lower, upper;
    if (!range.equal.empty()) {
      lower = upper = encode(range.equal.front());
      if (!lower) return std::nullopt;
    } else if (f.type != 'C' || textByteOrder_) {
      // Bounds are taken inclusive: the engine checks every row again.
      if (range.lower) lower = encode(range.lower->value);
      if (range.upper) upper = encode(range.upper->value);
    }
    if (!lower && !upper) return std::nullopt;

    // Another program may change the table and not its index: every entry is
    // checked against its record once for each version of the two files.
    const std::string name = trustName(u->path, u->tag);
    const storage::FileIdentity tableFile = storage::FileIdentity::of(table_), indexFile = storage::FileIdentity::of(u->path);
    if (!tagTrusted(table_, name, tableFile, indexFile)) {
      if (o.entries.size() != recordCount) return std::nullopt;
      std::vector<CdxEntry> byRecord = o.entries;
      std::sort(byRecord.begin(), byRecord.end(), [](const CdxEntry& a, const CdxEntry& b) { return a.record < b.record; });
      const auto entryMatches = [&](std::uint64_t i, const std::uint8_t* record) {
        return byRecord[i].record == i + 1 && o.keyOf(record) == byRecord[i].key;
      };
      if (!everyRecordMatches(recordCount, header_.recordLength, read, entryMatches)) return std::nullopt;
      trustTag(table_, name, tableFile, indexFile);
    }

    std::vector<std::uint8_t> flag(header_.recordLength);
    std::vector<std::uint32_t> result;
    auto e = o.entries.begin();
    if (lower)
      e = std::partition_point(o.entries.begin(), o.entries.end(),
                               [&](const CdxEntry& x) { return compareKeys(o, x.key, *lower) < 0; });
    for (; e != o.entries.end() && !(upper && compareKeys(o, e->key, *upper) > 0); ++e) {
      if (e->record < 1 || e->record > recordCount || read(e->record - 1, 1, flag.data()) != 1) return std::nullopt;
      if (flag[0] != '*') result.push_back(e->record);
    }
    return result;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace dbase
