#include "formats/dbase/database_container.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "formats/dbase/memo_file.h"
#include "storage/folder_listing.h"
#include "storage/os_file.h"
#include "storage/ascii_case.h"
#include "storage/byte_coding.h"
#include "storage/errors.h"
#include "storage/journal.h"

// A .dbc is itself a Visual FoxPro table (memos in a .dct, index in a .dcx)
// with one record per object: OBJECTID and PARENTID (I), OBJECTTYPE
// ("Database", "Table", "Field", "Index", "Relation" ...), OBJECTNAME and a
// PROPERTY memo. A table's record has PARENTID 1 and its file in property 1;
// its fields are the "Field" records whose PARENTID is the table's OBJECTID,
// in the order of the .dbf's fields; the long name is OBJECTNAME and no
// property holds the short one. Observed in the containers of Visual
// FoxPro's Northwind sample and of infused/dbf's test database, where
// CONTACT_T2 of types.dbf is "contact_type", after "contact_type_id" for
// CONTACT_TY: only the order tells. Deleted records are objects removed.

namespace dbase {

using namespace storage::bytes;

namespace {

using storage::TableError;

std::optional<std::filesystem::path> findInFolder(const std::filesystem::path& folder, const std::string& name) {
  const std::string wanted = storage::asciiLower(name);
  std::optional<std::filesystem::path> found;
  std::error_code ec;
  const std::filesystem::path listed = folder.empty() ? "." : folder;
  for (const std::string& candidate : *storage::folderNames(listed)) {
    if (storage::asciiLower(candidate) != wanted || !std::filesystem::is_regular_file(listed / storage::pathFromUtf8(candidate), ec)) continue;
    if (!found || candidate == name) found = folder / storage::pathFromUtf8(candidate);
  }
  return found;
}

// Property `id` of a PROPERTY memo: entries of a u32 LE length (of the whole
// entry), a u16 (1), the id byte, then the value, NUL-terminated.
std::string property(const std::string& memo, int id) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(memo.data());
  for (std::size_t at = 0; at + 7 <= memo.size();) {
    const std::uint32_t length = le32(bytes + at);
    if (length < 7 || length > memo.size() - at) break;
    if (bytes[at + 6] == id) {
      std::string value = memo.substr(at + 7, length - 7);
      return value.substr(0, value.find('\0'));
    }
    at += length;
  }
  return {};
}

[[noreturn]] void unreadable(const std::filesystem::path& dbc, const std::string& why) {
  throw TableError(TableError::Kind::Corruption, "database container " + dbc.string() + " " + why);
}

std::string trimmed(const std::uint8_t* bytes, int length) {
  std::string s(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
  s.erase(std::find(s.begin(), s.end(), '\0'), s.end());
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

// The container the back-link names, found beside `table` (its last part
// in any case), or as written when there is none.
std::filesystem::path containerPath(const std::filesystem::path& table, const std::string& backlink) {
  std::string relative = backlink;
  std::replace(relative.begin(), relative.end(), '\\', '/');
  const std::filesystem::path written = table.parent_path() / relative;
  const auto found = findInFolder(written.parent_path(), written.filename().string());
  return found ? *found : written;
}

}  // namespace

std::optional<std::filesystem::path> existingContainer(const std::filesystem::path& table, const Header& header) {
  if (header.backlink.empty()) return std::nullopt;
  const std::filesystem::path dbc = containerPath(table, header.backlink);
  std::error_code error;
  if (!std::filesystem::is_regular_file(dbc, error)) return std::nullopt;
  return dbc;
}

std::vector<std::string> longFieldNames(const std::filesystem::path& table, const Header& header) {
  const std::filesystem::path dbc = containerPath(table, header.backlink);
  const storage::JournaledFile file(dbc, false);
  const Header h = readHeader(file);
  const auto column = [&](const char* name, char type, int length) -> const Field& {
    for (const Field& f : h.fields)
      if (storage::asciiUpper(f.name) == name && f.type == type && (length == 0 || f.length == length)) return f;
    unreadable(dbc, std::string("is not one: it has no field ") + name + " of type " + type);
  };
  const Field& objectId = column("OBJECTID", 'I', 4);
  const Field& parentId = column("PARENTID", 'I', 4);
  const Field& objectType = column("OBJECTTYPE", 'C', 0);
  const Field& objectName = column("OBJECTNAME", 'C', 0);
  const Field& properties = column("PROPERTY", 'M', 4);

  std::vector<std::uint8_t> records(h.recordsIn(file.size()) * h.recordLength);
  if (file.read(h.headerLength, records.data(), records.size()) < records.size()) unreadable(dbc, "is cut short");
  std::unique_ptr<storage::JournaledFile> memoStore;
  std::unique_ptr<MemoFile> memos;
  const auto tableFile = [&](const std::uint8_t* record) {
    const std::uint32_t block = le32(record + properties.offset);
    if (block == 0) return std::string();
    if (!memos) {
      const auto dct = findInFolder(dbc.parent_path(), dbc.stem().string() + ".dct");
      if (!dct) unreadable(dbc, "has no memo file " + dbc.stem().string() + ".dct");
      memoStore = std::make_unique<storage::JournaledFile>(*dct, false);
      memos = std::make_unique<MemoFile>(*memoStore, MemoStyle::Fpt);
    }
    std::string path = property(memos->read(block), 1);
    std::replace(path.begin(), path.end(), '\\', '/');
    return std::filesystem::path(path).filename().string();
  };

  // The table: by its file, else (a record without one) by its name.
  const std::string stem = storage::asciiUpper(table.stem().string());
  const auto live = [&](std::size_t i) -> const std::uint8_t* {
    const std::uint8_t* r = records.data() + i * h.recordLength;
    return r[0] == '*' ? nullptr : r;
  };
  const std::size_t count = records.size() / h.recordLength;
  std::optional<std::int32_t> id;
  for (std::size_t i = 0; i < count && !id; ++i) {
    const std::uint8_t* r = live(i);
    if (!r || trimmed(r + objectType.offset, objectType.length) != "Table") continue;
    const std::string file = storage::asciiUpper(tableFile(r));
    if (file.empty() ? storage::asciiUpper(trimmed(r + objectName.offset, objectName.length)) == stem
                     : file == stem + ".DBF")
      id = static_cast<std::int32_t>(le32(r + objectId.offset));
  }
  if (!id) unreadable(dbc, "lists no table " + table.stem().string());

  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* r = live(i);
    if (r && static_cast<std::int32_t>(le32(r + parentId.offset)) == *id &&
        trimmed(r + objectType.offset, objectType.length) == "Field")
      names.push_back(trimmed(r + objectName.offset, objectName.length));
  }
  const auto visible = static_cast<std::size_t>(
      std::count_if(header.fields.begin(), header.fields.end(), [](const Field& f) { return !f.hidden(); }));
  if (names.size() != visible)
    unreadable(dbc, "lists " + std::to_string(names.size()) + " fields of table " + table.stem().string() + ", which has " +
               std::to_string(visible));
  std::vector<std::string> result;
  auto next = names.begin();
  for (const Field& f : header.fields) result.push_back(f.hidden() ? std::string() : *next++);
  return result;
}

}  // namespace dbase
