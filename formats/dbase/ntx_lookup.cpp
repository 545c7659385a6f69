/*
 * Turns a key range into record numbers by way of a table's Clipper index files. refresh() gathers
 * the files whose key is one whole field, and records() picks one of them, makes the range's
 * bounds in key bytes, has the index checked against the records, and only then reads the range.
 * Where a step cannot be done the answer is nullopt, not an error.
 */
#include "formats/dbase/ntx_lookup.h"

#include "formats/dbase/ntx_file.h"
#include "storage/errors.h"
#include "storage/journal.h"

namespace dbase {

// The name trustTag() knows an .ntx by, apart from the tags of an .MDX or .cdx.
std::string NtxLookups::trustName(const NtxUsable& u) const { return "ntx:" + u.path.filename().string(); }

storage::FileIdentity NtxLookups::indexFile(const NtxUsable& u) const { return storage::FileIdentity::of(u.path); }

void NtxLookups::refresh() {
  usable_.clear();
  const Header& header = table_.header;
  try {
    for (const std::filesystem::path& path : ntxFilesOf(table_.path, header).files) {
      const storage::JournaledFile file(path, false);
      const NtxFile ntx(file);
      // A unique index files one record per key, so a lookup would miss the rest: the tests'
      // pcity.ntx has 5 entries for 41 records.
      if (ntx.unique() || ntx.descending() || !ntx.unsupported().empty()) continue;
      const std::vector<std::size_t> keyed = columnsKeyedBy(table_, ntx.expression());
      if (keyed.empty()) continue;
      const std::size_t c = keyed.front();
      const Field& f = header.fields[static_cast<std::size_t>(table_.columnField[c])];
      // The key must be as long as the field is wide, so an index on just part of a field is
      // passed over.
      const bool plain = (f.type == 'C' || f.type == 'N' || f.type == 'F' || f.type == 'D') &&
                         ntx.keyLength() == (f.type == 'D' ? 8 : f.length);
      if (plain) usable_.push_back({{path.filename().string(), {static_cast<int>(c)}}, path});
    }
  } catch (const storage::TableError&) {
    // One failing file also drops those already gathered.
    usable_.clear();  // an index we cannot read is not used; writes report it
  }
}

std::optional<std::vector<std::uint32_t>> NtxLookups::records(const storage::SecondaryIndexInfo& index,
                                                              const storage::KeyRange& range,
                                                              std::uint64_t recordCount, const RecordReader& read) {
  // Must run before find(), as it empties and refills usable_, which would leave an earlier
  // pointer dangling.
  refresh();
  const NtxUsable* u = find(index);
  // Unlike an empty list, which says no record has the key, nullopt leaves the caller to read the
  // whole table.
  if (!u) return std::nullopt;
  const Header& header = table_.header;
  const int column = u->info.columns.front();
  try {
    const storage::JournaledFile file(u->path, false);
    const NtxFile ntx(file);
    const KeyExpression key = ntxKeyExpression(ntx, header);
    const auto keyOf = [&](const std::uint8_t* record) -> std::optional<std::string> {
      const std::vector<std::uint8_t> k = key.key(record);
      return std::string(k.begin(), k.end());
    };
    const bool text = header.fields[static_cast<std::size_t>(table_.columnField[static_cast<std::size_t>(column)])].type == 'C';
    const auto bounds = keyBounds<std::string>(range, text, table_.textByteOrder, [&](const storage::Value& v) {
      return keyOfValue<std::string>(table_, column, v, false, keyOf);
    });
    if (!bounds) return std::nullopt;

    // Another program may change the table and not its index: every entry
    // is checked against its record once for each version of the two files.
    const bool matches = checked(*u, [&] {
      return oneEntryPerRecord(ntx.walk(), recordCount, header.recordLength, read,
                               [&](const std::uint8_t* record, const std::string& entryKey) {
                                 const std::vector<std::uint8_t> k = key.key(record);
                                 // Comparing both ends makes keys of different lengths unequal,
                                 // even when one begins the other.
                                 return std::equal(k.begin(), k.end(), entryKey.begin(), entryKey.end());
                               });
    });
    if (!matches) return std::nullopt;
    // Deleted records keep their keys in the index, so the numbers found still go through
    // liveRecords().
    return liveRecords(recordsOf(ntx.range(bounds->lower, bounds->upper)), header.recordLength, read, recordCount);
  } catch (const storage::TableError&) {
    return std::nullopt;
  }
}

}  // namespace dbase
