/*
 * Keeps a process-wide memory of which indexes matched their tables, and supplies the steps a
 * lookup needs around its search. checkedOnce() asks tagTrusted() first and calls trustTag() only
 * after a check has passed, so a new identity of either file makes the check run again. The other
 * functions find columns by key expression, build the record a search value is keyed from, and
 * drop deleted records from the hits.
 */
#include "formats/dbase/index_lookup.h"

#include <map>
#include <mutex>

#include "formats/dbase/field_codec.h"
#include "formats/dbase/foxpro_fields.h"
#include "formats/dbase/index_ownership.h"
#include "storage/ascii_case.h"
#include "storage/value.h"

namespace dbase {

namespace {

// The tags trustTag() was told of; tagKey() names one.
struct Checked {
  storage::FileIdentity table, index;
};
std::mutex checkedMutex;
std::map<std::string, Checked>& checkedTags() {
  static std::map<std::string, Checked> tags;
  return tags;
}
// Relative and absolute spellings of one path give the same key; the line break keeps path and tag
// apart.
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
  // Whole records only: with 100-byte records the buffer takes 655 of them, and a record longer
  // than 64 KiB still gets room for one. recordLength divides here, so it must not be zero.
  std::vector<std::uint8_t> buffer(std::max<std::size_t>(1, 64 * 1024 / recordLength) * recordLength);
  std::uint64_t first = 0, count = 0;
  for (std::uint64_t i = 0; i < recordCount; ++i) {
    if (i >= first + count) {
      first = i;
      // A short read is fine: if 655 records were asked for and 200 came, the next read starts at
      // record 200. Only a count of zero ends the walk.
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
  // Replaces what was known for older versions of the files, so a table and tag have one entry at
  // a time.
  checkedTags()[tagKey(table, tag)] = {tableFile, indexFile};
}

bool checkedOnce(const std::filesystem::path& table, const std::string& trustName,
                 const storage::FileIdentity& tableFile, const storage::FileIdentity& indexFile,
                 const std::function<bool()>& check) {
  if (tagTrusted(table, trustName, tableFile, indexFile)) return true;
  // The mutex is not held while the check reads the table. A failed check is not remembered and
  // runs again at the next call.
  if (!check()) return false;
  trustTag(table, trustName, tableFile, indexFile);
  return true;
}

std::vector<std::size_t> columnsKeyedBy(const LookupTable& table, const std::string& expression) {
  const std::string key = storage::asciiUpper(withoutAliases(expression));
  std::vector<std::size_t> keyed;
  for (std::size_t c = 0; c < table.columns.size(); ++c) {
    // A negative number means the column has no field to compare; cast to an index it would be far
    // out of range.
    if (table.columnField[c] < 0) continue;
    const Field& f = table.header.fields[static_cast<std::size_t>(table.columnField[c])];
    if (storage::asciiUpper(f.name) == key) keyed.push_back(c);
  }
  return keyed;
}

std::optional<std::vector<std::uint8_t>> blankRecordHolding(const LookupTable& table, int column,
                                                            const storage::Value& v, bool foxPro) {
  const Field& f = table.header.fields[static_cast<std::size_t>(table.columnField[static_cast<std::size_t>(column)])];
  const storage::Value c = storage::coerce(v, table.columns[static_cast<std::size_t>(column)], table.path.string());
  if (c.isNull()) return std::nullopt;
  // Byte 0 is the deletion mark, so filling with blanks also makes the record a live one.
  std::vector<std::uint8_t> record(table.header.recordLength, ' ');
  if (foxPro) {
    for (const Field& field : table.header.fields)
      if (field.hidden()) std::fill_n(record.begin() + field.offset, field.length, 0);
    encodeFoxProField(table.header, f, c, table.page, record.data(), table.path.string());
  } else {
    encodeField(f, c, table.page, record.data(), table.path.string());
  }
  return record;
}

std::optional<std::vector<std::uint32_t>> liveRecords(const std::vector<std::uint32_t>& records,
                                                      std::size_t recordLength, const RecordReader& read,
                                                      std::optional<std::uint64_t> recordCount) {
  std::vector<std::uint8_t> flag(recordLength);
  std::vector<std::uint32_t> result;
  for (const std::uint32_t record : records) {
    if (recordCount && (record < 1 || record > *recordCount)) return std::nullopt;
    // Record numbers count from 1, while read counts from 0.
    if (read(record - 1, 1, flag.data()) != 1) return std::nullopt;
    if (flag[0] != '*') result.push_back(record);
  }
  return result;
}

}  // namespace dbase
