#include "formats/paradox/table_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <regex>

#include "storage/ascii_case.h"
#include "formats/paradox/binary_file.h"
#include "storage/errors.h"
#include "storage/journal.h"

namespace paradox {
namespace fs = std::filesystem;
namespace {

constexpr const char* kNewSuffix = storage::kNewVersionSuffix;
// Stands for the new version of a file that goes: the target is removed.
constexpr const char* kRemoved = "-";

fs::path intentPath(const fs::path& table) { return fs::path(table.string() + storage::kReplaceIntentSuffix); }

void syncDirectory(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

void renameOrThrow(const fs::path& from, const fs::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) throwIoError("replace", to);
}

}  // namespace

fs::path TableFiles::sibling(const std::string& upperExtension) const {
  const std::string ext = table.extension().string();
  const bool lower = !ext.empty() && std::islower(static_cast<unsigned char>(ext.back()));
  std::string wanted = upperExtension;
  if (lower)
    for (char& c : wanted) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  fs::path p = table;
  return p.replace_extension(wanted);
}

TableFiles findTableFiles(const fs::path& table) {
  TableFiles files;
  files.table = table;
  const std::string stem = storage::asciiUpper(table.stem().string());
  static const std::regex secondary(R"(\.(X[0-9A-F]{2}|Y[0-9A-F]{2}|XG[0-9]|YG[0-9]))");
  std::error_code ec;
  const fs::path dir = table.has_parent_path() ? table.parent_path() : fs::path(".");
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const fs::path& p = entry.path();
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

fs::path newVersionPath(const fs::path& target) { return fs::path(target.string() + kNewSuffix); }

void replaceFiles(const fs::path& table, const std::vector<std::pair<fs::path, fs::path>>& renames) {
  const fs::path intent = intentPath(table);
  std::string text;
  for (const auto& [from, to] : renames)
    text += (from.empty() ? std::string(kRemoved) : from.filename().string()) + '\t' + to.filename().string() + '\n';
  text += "end\n";
  {
    int fd = ::open(intent.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throwIoError("create", intent);
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    if (!written) {
      // No rename has begun: without its intent file the new versions are
      // only leftovers, removed by the caller or the next open.
      ::unlink(intent.c_str());
      errno = error ? error : ENOSPC;
      throwIoError("write", intent);
    }
  }
  syncDirectory(table.parent_path());
  for (const auto& [from, to] : renames) {
    if (!from.empty()) renameOrThrow(from, to);
    else if (::unlink(to.c_str()) != 0 && errno != ENOENT) throwIoError("remove", to);
  }
  syncDirectory(table.parent_path());
  std::remove(intent.c_str());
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
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENAMETOOLONG ? Entry::Absent : Entry::Other;
  return S_ISREG(st.st_mode) ? Entry::Regular : Entry::Other;
}

// Reads the intent file, refusing anything our replaceFiles() cannot have
// written. `complete` tells whether it got as far as its end mark, i.e.
// whether the renames may have begun.
std::vector<std::pair<std::string, std::string>> readIntent(const fs::path& table, const fs::path& intent,
                                                            bool& complete) {
  int fd = ::open(intent.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ELOOP) untrustedIntent(intent, "it is a symbolic link");
  if (fd < 0) throwIoError("open", intent);
  struct stat st;
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  std::string text;
  if (regular && static_cast<std::uint64_t>(st.st_size) <= kMaxIntent) {
    text.resize(static_cast<std::size_t>(st.st_size));
    const ssize_t n = ::read(fd, text.data(), text.size());
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  ::close(fd);
  if (!regular) untrustedIntent(intent, "it is not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxIntent) untrustedIntent(intent, "it is far too large");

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
      untrustedIntent(intent, "it names " + storage::printableName(line) + ", not a file of table " +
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
      if (entryAt(dir / name) == Entry::Other)
        untrustedIntent(intent, "the file it names, " + storage::printableName(name) + ", is not a regular file");
  for (const auto& [from, to] : renames) {
    if (from == kRemoved) {
      if (complete && ::unlink((dir / to).c_str()) != 0 && errno != ENOENT) throwIoError("remove", dir / to);
      continue;
    }
    if (entryAt(dir / from) == Entry::Absent) continue;
    if (complete) renameOrThrow(dir / from, dir / to);
    else if (::unlink((dir / from).c_str()) != 0) throwIoError("remove", dir / from);
  }
  syncDirectory(dir);
  if (::unlink(intent.c_str()) != 0) throwIoError("remove", intent);
  syncDirectory(dir);
  storage::removeLeftoverNewVersions(table);
}

}  // namespace paradox
