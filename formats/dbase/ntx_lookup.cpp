#include "formats/dbase/ntx_lookup.h"

#include <algorithm>

#include "formats/dbase/field_codec.h"
#include "formats/dbase/mdx_lookup.h"
#include "formats/dbase/ntx_file.h"
#include "storage/ascii_case.h"
#include "storage/errors.h"
#include "storage/journal.h"
#include "storage/value.h"

namespace dbase {

namespace {

// The name trustTag() knows an .ntx by, apart from the tags of an .MDX or .cdx.
std::string trustName(const std::filesystem::path& ntx) { return "ntx:" + ntx.filename().string(); }

}  // namespace

NtxLookups::NtxLookups(const std::filesystem::path& table, const Header& header,
                       const std::vector<storage::Column>& columns, const std::vector<int>& columnField,
                       const codepage::CodePage& page, bool textByteOrder)
    : table_(table), header_(header), columns_(columns), columnField_(columnField), page_(page), textByteOrder_(textByteOrder) {}

void NtxLookups::refresh() {
  usable_.clear();
  try {
    for (const std::filesystem::path& path : ntxFilesOf(table_, header_).files) {
      const storage::JournaledFile file(path, false);
      const NtxFile ntx(file);
      if (ntx.unique() || ntx.descending() || !ntx.unsupported().empty()) continue;
      const std::string key = storage::asciiUpper(withoutAliases(ntx.expression()));
      for (std::size_t c = 0; c < columns_.size(); ++c) {
        if (columnField_[c] < 0) continue;
        const Field& f = header_.fields[static_cast<std::size_t>(columnField_[c])];
        if (storage::asciiUpper(f.name) != key) continue;
        const bool plain = (f.type == 'C' || f.type == 'N' || f.type == 'F' || f.type == 'D') &&
                           ntx.keyLength() == (f.type == 'D' ? 8 : f.length);
        if (plain) usable_.push_back({{path.filename().string(), {static_cast<int>(c)}}, path, columnField_[c]});
        break;
      }
    }
  } catch (const storage::TableError&) {
    usable_.clear();  // an index we cannot read is not used; writes report it
  }
}

std::vector<storage::SecondaryIndexInfo> NtxLookups::indexes() {
  refresh();
  std::vector<storage::SecondaryIndexInfo> result;
  for (const Usable& u : usable_) result.push_back(u.info);
  return result;
}

// The key `v` has in the index: the value written into a blank record,
// keyed as the index keys records.
std::optional<std::string> NtxLookups::encode(const Usable& u, const KeyExpression& key, const storage::Value& v) const {
  const Field& f = header_.fields[static_cast<std::size_t>(u.field)];
  const storage::Column& column = columns_[static_cast<std::size_t>(u.info.columns.front())];
  try {
    const storage::Value c = storage::coerce(v, column, table_.string());
    if (c.isNull()) return std::nullopt;
    std::vector<std::uint8_t> record(header_.recordLength, ' ');
    encodeField(f, c, page_, record.data(), table_.string());
    const std::vector<std::uint8_t> k = key.key(record.data());
    return std::string(k.begin(), k.end());
  } catch (const storage::TableError&) {
    return std::nullopt;  // a value the field cannot hold: no key to look for
  }
}

void NtxLookups::rebuilt() {
  refresh();
  const storage::FileIdentity table = storage::FileIdentity::of(table_);
  for (const Usable& u : usable_) trustTag(table_, trustName(u.path), table, storage::FileIdentity::of(u.path));
}

std::optional<std::vector<std::uint32_t>> NtxLookups::records(const storage::SecondaryIndexInfo& index,
                                                              const storage::KeyRange& range,
                                                              std::uint64_t recordCount, const RecordReader& read) {
  refresh();
  const auto u = std::find_if(usable_.begin(), usable_.end(), [&](const Usable& c) { return c.info == index; });
  if (u == usable_.end()) return std::nullopt;
  try {
    const storage::JournaledFile file(u->path, false);
    const NtxFile ntx(file);
    const KeyExpression key = ntxKeyExpression(ntx, header_);
    const bool text = header_.fields[static_cast<std::size_t>(u->field)].type == 'C';
    std::optional<std::string> lower, upper;
    if (!range.equal.empty()) {
      lower = upper = encode(*u, key, range.equal.front());
      if (!lower) return std::nullopt;
    } else if (!text || textByteOrder_) {
      // Bounds are taken inclusive: the engine checks every row again.
      if (range.lower) lower = encode(*u, key, range.lower->value);
      if (range.upper) upper = encode(*u, key, range.upper->value);
    }
    if (!lower && !upper) return std::nullopt;

    // Another program may change the table and not its index: every entry
    // is checked against its record once for each version of the two files.
    const storage::FileIdentity tableFile = storage::FileIdentity::of(table_), indexFile = storage::FileIdentity::of(u->path);
    if (!tagTrusted(table_, trustName(u->path), tableFile, indexFile)) {
      std::vector<NtxEntry> entries = ntx.walk();
      if (entries.size() != recordCount) return std::nullopt;
      std::sort(entries.begin(), entries.end(), [](const NtxEntry& a, const NtxEntry& b) { return a.record < b.record; });
      const auto entryMatches = [&](std::uint64_t i, const std::uint8_t* record) {
        if (entries[i].record != i + 1) return false;  // a record missing, another twice
        const std::vector<std::uint8_t> k = key.key(record);
        return std::equal(k.begin(), k.end(), entries[i].key.begin(), entries[i].key.end());
      };
      if (!everyRecordMatches(recordCount, header_.recordLength, read, entryMatches)) return std::nullopt;
      trustTag(table_, trustName(u->path), tableFile, indexFile);
    }

    std::vector<std::uint8_t> flag(header_.recordLength);
    std::vector<std::uint32_t> result;
    for (const NtxEntry& e : ntx.range(lower, upper)) {
      if (e.record < 1 || e.record > recordCount || read(e.record - 1, 1, flag.data()) != 1) return std::nullopt;
      if (flag[0] != '*') result.push_back(e.record);
    }
    return result;
  } catch (const storage::TableError&) {
    return std::nullopt;
  }
}

}  // namespace dbase
