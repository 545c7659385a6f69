#include "formats/paradox/table_files.h"

#include <algorithm>
#include <cctype>
#include <regex>

#include "storage/folder_listing.h"
#include "storage/ascii_case.h"
#include "formats/paradox/binary_file.h"
#include "storage/errors.h"
#include "storage/journal.h"
#include "storage/os_file.h"
#include "storage/value.h"

namespace paradox {
namespace fs = std::filesystem;
namespace {

constexpr const char* kNewSuffix = storage::kNewVersionSuffix;
// Stands for the new version of a file that goes: the target is removed.
constexpr const char* kRemoved = "-";

fs::path intentPath(const fs::path& table) { return fs::path(table) += storage::kReplaceIntentSuffix; }

fs::path folderOf(const fs::path& file) { return file.has_parent_path() ? file.parent_path() : fs::path("."); }

}  // namespace

fs::path TableFiles::sibling(const std::string& upperExtension) const {
  const std::string ext = table.extension().string();
  const bool lower = !ext.empty() && std::islower(static_cast<unsigned char>(ext.back()));
  const std::string wanted = lower ? storage::asciiLower(upperExtension) : upperExtension;
  fs::path p = table;
  return p.replace_extension(wanted);
}

TableFiles findTableFiles(const fs::path& table) {
  TableFiles files;
  files.table = table;
  const std::string stem = storage::asciiUpper(table.stem().string());
  static const std::regex secondary(R"(\.(X[0-9A-F]{2}|Y[0-9A-F]{2}|XG[0-9]|YG[0-9]))");
  const fs::path dir = table.has_parent_path() ? table.parent_path() : fs::path(".");
  for (const std::string& name : *storage::folderNames(dir)) {
    const fs::path p = dir / name;
    if (storage::asciiUpper(p.stem().string()) != stem) continue;
    const std::string ext = storage::asciiUpper(p.extension().string());
    if (ext == ".MB") files.blobs = p;
    else if (ext == ".PX") files.primaryIndex = p;
    else if (std::regex_match(ext, secondary)) files.secondaryIndexes.push_back(p);
  }
  std::sort(files.secondaryIndexes.begin(), files.secondaryIndexes.end());
  return files;
}

fs::path TableFiles::pairedIndex(const fs::path& x) const {
  const std::string ext = storage::asciiUpper(x.extension().string());
  for (const fs::path& p : secondaryIndexes) {
    const std::string other = storage::asciiUpper(p.extension().string());
    if (other.size() == ext.size() && other[1] == 'Y' && other.compare(2, std::string::npos, ext, 2) == 0) return p;
  }
  return {};
}

fs::path newVersionPath(const fs::path& target) { return fs::path(target) += kNewSuffix; }

namespace {

// Renames `from` over `to`; where Windows refuses because a handle holds
// `to` open, puts the bytes in place instead. Both are finished by recovery
// after a crash: the intent file names `from` until it is gone.
void putInPlace(const fs::path& from, const fs::path& to) {
  try {
    storage::replaceFile(from, to);
  } catch (const storage::OsError& e) {
    if (e.cause() != storage::OsError::Cause::InUse) throw;
    storage::overwriteInPlace(from, to);
    storage::removeFile(from);
  }
}

}  // namespace

void replaceFiles(const fs::path& table, const std::vector<std::pair<fs::path, fs::path>>& renames) {
  const fs::path intent = intentPath(table);
  std::string text;
  for (const auto& [from, to] : renames)
    text += (from.empty() ? std::string(kRemoved) : from.filename().string()) + '\t' + to.filename().string() + '\n';
  text += "end\n";
  // No rename has begun until it is whole and durable: without its intent
  // file the new versions are only leftovers, removed by the caller or the
  // next open.
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  try {
    storage::createDurable(intent, bytes);
  } catch (const storage::OsError& e) {
    if (e.cause() != storage::OsError::Cause::Exists) throw;
    storage::removeFile(intent);  // a stale one no recovery took: ours to write
    storage::createDurable(intent, bytes);
  }
  try {
    for (const auto& [from, to] : renames) {
      if (!from.empty()) putInPlace(from, to);
      else storage::removeFile(to);
    }
  } catch (const storage::OsError& e) {
    // Past the point of no return: the intent is durable, so the next open
    // finishes the renames (recoverReplace). Said so, as the statement did
    // not fail as a whole.
    throw storage::TableError(storage::TableError::Kind::IO,
                              std::string(e.what()) + "; the new version is whole and takes its place when " +
                                  table.filename().string() + " is next opened");
  }
  storage::syncFolder(folderOf(table));
  try {
    storage::removeFile(intent);
  } catch (const storage::OsError&) {
    // The renames are done: the next open finds them so and removes it.
  }
}

bool replaceInProgress(const fs::path& table) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(intentPath(table), ec));
}

namespace {

constexpr std::size_t kMaxIntent = 64 * 1024;

// An intent file recovery will not follow: nothing has been changed.
[[noreturn]] void untrustedIntent(const fs::path& intent, const std::string& why) {
  throw storage::TableError(storage::TableError::Kind::Corruption,
                            "the file " + intent.string() + " left by an interrupted write was not used: " + why +
                                ". No file was changed; if no program is writing this table, move it away");
}

// What lies at `path` without following a link: absent, a regular file,
// or something recovery must not touch.
enum class Entry { Absent, Regular, Other };
Entry entryAt(const fs::path& path) {
  switch (storage::entryType(path)) {
    case storage::EntryType::Absent: return Entry::Absent;
    case storage::EntryType::File: return Entry::Regular;
    default: return Entry::Other;
  }
}

// Reads the intent file, refusing anything our replaceFiles() cannot have
// written. `complete` tells whether it got as far as its end mark, i.e.
// whether the renames may have begun.
std::vector<std::pair<std::string, std::string>> readIntent(const fs::path& table, const fs::path& intent,
                                                            bool& complete) {
  storage::OsFile file;
  try {
    file = storage::OsFile::open(intent, storage::OsFile::Access::Read);
  } catch (const storage::OsError& e) {
    if (e.cause() == storage::OsError::Cause::Link) untrustedIntent(intent, "it is a symbolic link");
    if (e.cause() == storage::OsError::Cause::NotRegular) untrustedIntent(intent, "it is not a regular file");
    throw;
  }
  const std::uint64_t size = file.size();
  if (size > kMaxIntent) untrustedIntent(intent, "it is far too large");
  std::string text(static_cast<std::size_t>(size), '\0');
  text.resize(file.readAt(0, text.data(), text.size()));

  std::vector<std::pair<std::string, std::string>> renames;
  complete = false;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t newline = text.find('\n', at);
    // A last line without its newline was being written when the crash came.
    if (newline == std::string::npos) break;
    const std::string line = text.substr(at, newline - at);
    at = newline + 1;
    if (line == "end") {
      if (at != text.size()) untrustedIntent(intent, "it goes on after its end");
      complete = true;
      break;
    }
    const std::size_t tab = line.find('\t');
    const std::string from = tab == std::string::npos ? line : line.substr(0, tab);
    const std::string to = tab == std::string::npos ? "" : line.substr(tab + 1);
    // Only the new version of a file of this table, beside it, onto that file.
    // Only index files are ever removed: the data and memo files stay.
    const std::string ext = storage::asciiUpper(fs::path(to).extension().string());
    const bool index = ext == ".PX" || (ext.size() == 4 && (ext[1] == 'X' || ext[1] == 'Y'));
    if (!storage::inTableFamily(table, to) || (from != to + kNewSuffix && !(from == kRemoved && index)))
      untrustedIntent(intent, "it names " + storage::printable(line) + ", not a file of table " +
                                  table.filename().string() + " in its folder");
    renames.emplace_back(from, to);
  }
  return renames;
}

}  // namespace

void recoverReplace(const fs::path& table) {
  const fs::path intent = intentPath(table);
  const fs::path dir = table.has_parent_path() ? table.parent_path() : fs::path(".");
  if (entryAt(intent) == Entry::Absent) {
    storage::removeLeftoverNewVersions(table);  // a killed rewrite's, with no intent to finish them
    return;
  }
  bool complete = false;
  const auto renames = readIntent(table, intent, complete);
  for (const auto& [from, to] : renames)
    for (const std::string& name : {from == kRemoved ? to : from, to})
      if (entryAt(dir / storage::pathFromUtf8(name)) == Entry::Other)
        untrustedIntent(intent, "the file it names, " + storage::printable(name) + ", is not a regular file");
  for (const auto& [from, to] : renames) {
    if (from == kRemoved) {
      if (complete) storage::removeFile(dir / storage::pathFromUtf8(to));
      continue;
    }
    if (entryAt(dir / storage::pathFromUtf8(from)) == Entry::Absent) continue;
    if (complete) putInPlace(dir / storage::pathFromUtf8(from), dir / storage::pathFromUtf8(to));
    else if (!storage::removeFile(dir / storage::pathFromUtf8(from))) storage::os_detail::fail(storage::OsError::Cause::NotFound, "remove", dir / storage::pathFromUtf8(from), "it is gone");
  }
  storage::syncFolder(dir);
  if (!storage::removeFile(intent)) storage::os_detail::fail(storage::OsError::Cause::NotFound, "remove", intent, "it is gone");
  storage::syncFolder(dir);
  storage::removeLeftoverNewVersions(table);
}

}  // namespace paradox
