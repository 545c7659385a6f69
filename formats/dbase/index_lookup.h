// A lookup through an index of a dBASE table: which of the table's indexes
// can serve one, and the record numbers of the live records whose keys fall
// in a range. One implementation for each family of index files: the
// production index (mdx_lookup.h, cdx_lookup.h), Clipper's .ntx
// (ntx_lookup.h) and the index files of one key the table does not record
// (other_index_lookup.h). What they share lives here: an index is used only
// after its entries were found to match the records, once for each version
// of the two files, and a range's bounds are keyed as the index keys records.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "formats/dbase/dbf_header.h"
#include "formats/dbase/mdx_file.h"
#include "storage/errors.h"
#include "storage/os_file.h"
#include "storage/table.h"

namespace codepage {
class CodePage;
}

namespace dbase {

// Index tags found to match their table's records, with the versions of the
// two files they were checked on. Kept for the process: every statement
// opens its tables anew, and a check reads the whole table.
bool tagTrusted(const std::filesystem::path& table, const std::string& tag, const storage::FileIdentity& tableFile,
                const storage::FileIdentity& indexFile);
void trustTag(const std::filesystem::path& table, const std::string& tag, const storage::FileIdentity& tableFile,
              const storage::FileIdentity& indexFile);

// Reads the table's `recordCount` records in batches through `read` and asks
// `matches(i, record)` of each (i from 0): false at the first that does not
// match or cannot be read. How a tag's entries are checked against the rows.
bool everyRecordMatches(std::uint64_t recordCount, std::size_t recordLength, const RecordReader& read,
                        const std::function<bool(std::uint64_t, const std::uint8_t*)>& matches);

// Whether the index `trustName` of `table` matches its records: known for
// these versions of the two files, or found so now by `check` (then known).
bool checkedOnce(const std::filesystem::path& table, const std::string& trustName,
                 const storage::FileIdentity& tableFile, const storage::FileIdentity& indexFile,
                 const std::function<bool()>& check);

// The table a lookup reads: its file, its header, the field of each of
// `columns` (`columnField`) and the code page of its text. Text ranges are
// used only when `textByteOrder` (the engine compares the table's text in
// the byte order of its code page, as the keys sort); else text indexes
// serve equality only.
struct LookupTable {
  std::filesystem::path path;
  const Header& header;
  const std::vector<storage::Column>& columns;
  const std::vector<int>& columnField;
  const codepage::CodePage& page;
  bool textByteOrder;
};

// The columns, in order, whose field a key expression of one field names
// alone: the expression without its FIELD-> aliases, whatever the case.
std::vector<std::size_t> columnsKeyedBy(const LookupTable& table, const std::string& expression);

class IndexLookups {
 public:
  virtual ~IndexLookups() = default;

  // Indexes a lookup can use: ascending, not unique (a unique index leaves
  // out records that repeat a key), no FOR clause, keyed on one plain field
  // (each family says which). None that cannot be read.
  virtual std::vector<storage::SecondaryIndexInfo> indexes() = 0;

  // Record numbers (from 1), in key order, of the live records whose keys
  // fall in `range`; nullopt when the range does not fit the key or the
  // index does not hold exactly one entry per record with the record's own
  // key (another program changed one file and not the other; checked once
  // for each version of the two files): the caller then reads the whole
  // table.
  virtual std::optional<std::vector<std::uint32_t>> records(const storage::SecondaryIndexInfo& index,
                                                            const storage::KeyRange& range, std::uint64_t recordCount,
                                                            const RecordReader& read) = 0;

  // The table's write just built the family's files anew from its records:
  // they match them without another check.
  virtual void rebuilt() = 0;
};

// What every family keeps: the table, and the indexes found usable, each a
// `Usable` with the `info` a lookup names it by. refresh() finds them;
// trustName() is what tagTrusted() knows one by, indexFile() the version of
// its file.
template <class Usable>
class IndexLookupsOf : public IndexLookups {
 public:
  explicit IndexLookupsOf(const LookupTable& table) : table_(table) {}

  std::vector<storage::SecondaryIndexInfo> indexes() override {
    refresh();
    std::vector<storage::SecondaryIndexInfo> result;
    for (const Usable& u : usable_) result.push_back(u.info);
    return result;
  }

  void rebuilt() override {
    refresh();
    const storage::FileIdentity table = storage::FileIdentity::of(table_.path);
    for (const Usable& u : usable_) trustTag(table_.path, trustName(u), table, indexFile(u));
  }

 protected:
  virtual void refresh() = 0;
  virtual std::string trustName(const Usable& u) const = 0;
  virtual storage::FileIdentity indexFile(const Usable& u) const = 0;

  // Whether `u` matches the table's records: known for these versions of the
  // two files, or found so now by `check` (checkedOnce()).
  bool checked(const Usable& u, const std::function<bool()>& check) const {
    return checkedOnce(table_.path, trustName(u), storage::FileIdentity::of(table_.path), indexFile(u), check);
  }

  // The usable index a lookup names, after refresh(); null when none.
  const Usable* find(const storage::SecondaryIndexInfo& index) const {
    const auto u = std::find_if(usable_.begin(), usable_.end(), [&](const Usable& c) { return c.info == index; });
    return u == usable_.end() ? nullptr : &*u;
  }

  LookupTable table_;
  std::vector<Usable> usable_;
};

// The bounds of `range` as keys, `encode` giving the key of a value (nullopt
// when the field cannot hold it); a text key (`text`) bounds a range only
// when `textByteOrder`. Bounds are taken inclusive: the engine checks every
// row again. Nullopt when there is no bound, or an equality's value has no
// key.
template <class Key>
struct KeyBounds {
  std::optional<Key> lower, upper;
};
template <class Key, class Encode>
std::optional<KeyBounds<Key>> keyBounds(const storage::KeyRange& range, bool text, bool textByteOrder,
                                        const Encode& encode) {
  KeyBounds<Key> bounds;
  if (!range.equal.empty()) {
    bounds.lower = bounds.upper = encode(range.equal.front());
    if (!bounds.lower) return std::nullopt;
  } else if (!text || textByteOrder) {
    if (range.lower) bounds.lower = encode(range.lower->value);
    if (range.upper) bounds.upper = encode(range.upper->value);
  }
  if (!bounds.lower && !bounds.upper) return std::nullopt;
  return bounds;
}

// A blank record holding `v` in the field of `column`, written as the
// table's writes write it (`foxPro`: as FoxPro does, its hidden fields
// zero); nullopt for a NULL. Throws what the field's encoding throws for a
// value it cannot hold.
std::optional<std::vector<std::uint8_t>> blankRecordHolding(const LookupTable& table, int column,
                                                            const storage::Value& v, bool foxPro);

// The key `v` has in an index: the value written into a blank record, keyed
// as the index keys records (`keyOf`). Nullopt for a NULL, or a value the
// field cannot hold: no key to look for.
template <class Key, class KeyOf>
std::optional<Key> keyOfValue(const LookupTable& table, int column, const storage::Value& v, bool foxPro,
                              const KeyOf& keyOf) {
  try {
    const std::optional<std::vector<std::uint8_t>> record = blankRecordHolding(table, column, v, foxPro);
    if (!record) return std::nullopt;
    return keyOf(record->data());
  } catch (const storage::TableError&) {
    return std::nullopt;
  }
}

// Whether `entries` (each with a `record` and a `key`, in any order) hold
// exactly one entry per record of the table's `recordCount`, each with the
// key its record has now (`keyMatches(record, key)`).
template <class Entry, class KeyMatches>
bool oneEntryPerRecord(std::vector<Entry> entries, std::uint64_t recordCount, std::size_t recordLength,
                       const RecordReader& read, const KeyMatches& keyMatches) {
  if (entries.size() != recordCount) return false;
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.record < b.record; });
  const auto entryMatches = [&](std::uint64_t i, const std::uint8_t* record) {
    return entries[i].record == i + 1  // else a record is missing, another twice
           && keyMatches(record, entries[i].key);
  };
  return everyRecordMatches(recordCount, recordLength, read, entryMatches);
}

// The live records (not marked deleted) among `records` (from 1), in their
// order; nullopt when one cannot be read or, given `recordCount`, lies
// outside the table's records.
std::optional<std::vector<std::uint32_t>> liveRecords(const std::vector<std::uint32_t>& records,
                                                      std::size_t recordLength, const RecordReader& read,
                                                      std::optional<std::uint64_t> recordCount);

// The record numbers of `entries`, in their order.
template <class Entry>
std::vector<std::uint32_t> recordsOf(const std::vector<Entry>& entries) {
  std::vector<std::uint32_t> records;
  records.reserve(entries.size());
  for (const Entry& e : entries) records.push_back(e.record);
  return records;
}

}  // namespace dbase
