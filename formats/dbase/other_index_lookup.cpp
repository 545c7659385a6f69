/*
 * Answers a key range with record numbers by loading one index file's entries into memory in index
 * order and binary searching them. refresh() rebuilds the list of usable indexes. records() runs
 * it first, picks the requested index, turns the range into keys, has the entries checked against
 * the table's records and only then collects the hits. A result of nullopt means the index gave no
 * answer, which callers must keep apart from an empty list of hits.
 */
#include "formats/dbase/other_index_lookup.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <memory>

#include "formats/dbase/cdx_reader.h"
#include "formats/dbase/compound_index.h"
#include "formats/dbase/idx_file.h"
#include "formats/dbase/index_ownership.h"
#include "formats/dbase/ndx_file.h"
#include "storage/ascii_case.h"
#include "storage/byte_coding.h"
#include "storage/errors.h"
#include "storage/journal.h"

namespace dbase {

using namespace storage::bytes;

namespace {

// An index file opened for one lookup: its entries in index order, the key
// of a record, and how two keys compare.
struct Opened {
  // The readers in records() are built on this file; as Opened is declared before them there, it
  // outlives them.
  std::unique_ptr<storage::JournaledFile> file;
  std::vector<CdxEntry> entries;
  // Refers to readers local to records(), so it must not be called once that call has ended.
  std::function<std::optional<std::string>(const std::uint8_t*)> keyOf;
  bool numeric = false;  // an .NDX's number or date keys: doubles, by value
};

// Returns -1, 0 or 1. Numeric keys need at least 8 bytes each and are compared as doubles, because
// the stored bytes do not sort by value: bytewise, -1.0 would come after 1.0. For text, key
// "SMITH" against bound "SMI" gives 0, so a short bound matches every key that starts with it.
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

}  // namespace

// Gives "other:ages.ndx" for a file of one key and "other:extra.cdx:BYAGE" for a tag; the folder
// is not part of the name.
std::string OtherIndexLookups::trustName(const OtherIndexUsable& u) const {
  return "other:" + u.path.filename().string() + (u.tag.empty() ? "" : ":" + u.tag);
}

storage::FileIdentity OtherIndexLookups::indexFile(const OtherIndexUsable& u) const {
  return storage::FileIdentity::of(u.path);
}

void OtherIndexLookups::refresh() {
  usable_.clear();
  const Header& header = table_.header;
  const auto add = [&](const std::filesystem::path& path, const std::string& tag, const std::string& expression,
                       const std::string& types) {
    // Lists the index under the first column whose field type is among `types` and which has no
    // null bit, then stops, so one index is listed at most once and with a single column.
    for (const std::size_t c : columnsKeyedBy(table_, expression)) {
      const Field& f = header.fields[static_cast<std::size_t>(table_.columnField[c])];
      if (types.find(f.type) == std::string::npos || f.nullBit >= 0) continue;
      const std::string name = path.filename().string() + (tag.empty() ? "" : ":" + tag);
      usable_.push_back({{name, {static_cast<int>(c)}}, path, tag});
      return;
    }
  };
  try {
    for (const std::filesystem::path& path : ndxFilesOf(table_.path, header).files) {
      const storage::JournaledFile file(path, false);
      const NdxIndex ndx(file);
      if (!ndx.unique()) add(path, "", ndx.expression(), "CNFD");
    }
    for (const std::filesystem::path& path : idxFilesOf(table_.path, header).files) {
      const std::vector<std::string> expressions = idxExpressions(path);
      storage::JournaledFile file(path, false);
      std::uint8_t head[16] = {};
      file.read(0, head, sizeof head);
      if (!(head[14] & 0x09)) add(path, "", expressions[0], "CNFDI");  // neither unique nor filtered
    }
    for (const std::filesystem::path& path : cdxFilesOf(table_.path, header).files) {
      const storage::JournaledFile file(path, false);
      const CdxReader reader(file);
      // A descending tag would break the ascending order that the binary search in records()
      // needs. Unique tags and those with a FOR clause can leave records out, and a lookup would
      // miss them.
      for (const CdxTag& tag : reader.tags())
        if (!tag.unique && !tag.descending && tag.forExpression.empty()) add(path, tag.name, tag.expression, "CNFDI");
    }
  } catch (const storage::TableError&) {
    // Indexes already found in this pass are dropped too, so one bad file leaves the table with
    // none of these lookups.
    usable_.clear();  // an index we cannot read is not used; writes report it
  }
}

std::optional<std::vector<std::uint32_t>> OtherIndexLookups::records(const storage::SecondaryIndexInfo& index,
                                                                     const storage::KeyRange& range,
                                                                     std::uint64_t recordCount, const RecordReader& read) {
  refresh();
  const OtherIndexUsable* u = find(index);
  if (!u) return std::nullopt;
  const Header& header = table_.header;
  const codepage::CodePage& page = table_.page;
  try {
    Opened o;
    o.file = std::make_unique<storage::JournaledFile>(u->path, false);
    // Declared outside the branches because keyOf still uses them after the branch that fills them
    // has ended.
    std::unique_ptr<NdxIndex> ndx;
    std::unique_ptr<NdxKey> ndxKey;
    std::unique_ptr<NonCompactIdx> idx;
    std::unique_ptr<CompoundIndex> compound;
    const std::string ext = storage::asciiUpper(u->path.extension().string());
    if (ext == ".NDX") {
      ndx = std::make_unique<NdxIndex>(*o.file);
      ndxKey = std::make_unique<NdxKey>(*ndx, header);
      o.entries = ndx->walk();
      o.numeric = ndx->numeric();
      o.keyOf = [&](const std::uint8_t* r) { return std::optional<std::string>(ndxKey->of(r)); };
    } else if (ext == ".IDX" && !idxIsCompact(u->path)) {
      idx = std::make_unique<NonCompactIdx>(*o.file, header, page);
      o.entries = idx->walk();
      o.keyOf = [&](const std::uint8_t* r) { return std::optional<std::string>(idx->keyOf(r)); };
    } else {
      // Only a compact .idx gets here with this true; it is read by the .cdx classes as a file of
      // one tag.
      const bool single = ext == ".IDX";
      const CdxReader reader = single ? CdxReader(*o.file, CdxReader::SingleTag{}) : CdxReader(*o.file);
      compound = single ? std::make_unique<CompoundIndex>(*o.file, header, page, CompoundIndex::SingleTag{},
                                                          CompoundIndex::ForReading{})
                        : std::make_unique<CompoundIndex>(*o.file, header, page, CompoundIndex::ForReading{});
      const std::vector<CompoundIndex::TagKeys> computed = compound->computed();
      // A compact .idx takes its tag name from the file: "ages.idx" is looked up as "AGES".
      const std::string tagName = single ? storage::asciiUpper(u->path.stem().string()) : u->tag;
      const auto t = std::find_if(computed.begin(), computed.end(), [&](const auto& k) { return k.name == tagName; });
      const CdxTag* tag = reader.tag(tagName);
      if (t == computed.end() || !tag || t->filtered || t->nullMarker) return std::nullopt;
      // The tag's position among the computed keys is what compound->keyOf() takes. keyOf captures
      // it by value because it is local to this branch.
      const std::size_t number = static_cast<std::size_t>(t - computed.begin());
      o.entries = reader.walk(*tag, t->blank);  // trailing blanks restored as the tag's keys have them
      o.keyOf = [&, number](const std::uint8_t* r) { return compound->keyOf(number, r); };
    }

    // The bounds, as keys.
    const int column = u->info.columns.front();
    const Field& f = header.fields[static_cast<std::size_t>(table_.columnField[static_cast<std::size_t>(column)])];
    // Bound values become keys through the same keyOf that computes a record's key, so they can be
    // compared with the stored entries.
    const auto bounds = keyBounds<std::string>(range, f.type == 'C', table_.textByteOrder, [&](const storage::Value& v) {
      return keyOfValue<std::string>(table_, column, v, false, o.keyOf);
    });
    if (!bounds) return std::nullopt;
    const std::optional<std::string>& lower = bounds->lower;
    const std::optional<std::string>& upper = bounds->upper;

    // Another program may change the table and not its index: every entry is
    // checked against its record once for each version of the two files.
    const bool matches = checked(*u, [&] {
      // A record for which keyOf gives no key compares unequal to any entry, so it counts as a
      // mismatch.
      return oneEntryPerRecord(o.entries, recordCount, header.recordLength, read,
                               [&](const std::uint8_t* record, const std::string& key) { return o.keyOf(record) == key; });
    });
    if (!matches) return std::nullopt;

    // Both ends are included, and an absent bound leaves its side open. With keys 10, 20, 20, 30
    // and both bounds 20, the search lands on the first 20 and the loop takes two records,
    // stopping at 30.
    auto e = o.entries.begin();
    if (lower)
      e = std::partition_point(o.entries.begin(), o.entries.end(),
                               [&](const CdxEntry& x) { return compareKeys(o, x.key, *lower) < 0; });
    std::vector<std::uint32_t> hits;
    for (; e != o.entries.end() && !(upper && compareKeys(o, e->key, *upper) > 0); ++e) hits.push_back(e->record);
    return liveRecords(hits, header.recordLength, read, recordCount);
  } catch (const std::exception&) {
    // Unlike refresh(), this takes every std::exception, including those thrown by `read`.
    return std::nullopt;
  }
}

}  // namespace dbase
