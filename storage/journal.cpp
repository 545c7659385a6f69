#include "storage/journal.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <string_view>
#include <utility>

#include "storage/ascii_case.h"
#include "storage/byte_coding.h"
#include "storage/errors.h"
#include "storage/folder_listing.h"
#include "storage/value.h"

namespace storage {

namespace {

// Journal layout (little-endian):
//   header:  magic[16] · u32 file count · per file (u64 device · u64 inode ·
//            u64 original size · u32 name length · name) · u64 checksum
//   records: u32 file index · u64 offset · u32 length · data · u64 checksum
// A record holds bytes of one page of a file's original extent (its offset
// is the page's). Its data is a list of runs, u16 start in the page · u16
// length · the bytes as they were, in order and apart: the bytes that the
// write changed. Journals of the previous layout ("jrnl2") hold the whole
// page as data, and are still put back.
// Each checksum runs on from the one before it (the header's seeds the first
// record's), so records cannot be cut out or spliced in from another
// journal. A record that is cut short or fails its checksum ends the
// journal: it was being written when the crash came, and the pages of
// unsynced records never reached the table.
constexpr char kMagic[16] = {'T', 'e', 's', 's', 'a', 'l', 'i', 'n', 'e', ' ', 'j', 'r', 'n', 'l', '3', '\0'};
constexpr char kWholePageMagic[16] = {'T', 'e', 's', 's', 'a', 'l', 'i', 'n', 'e', ' ', 'j', 'r', 'n', 'l', '2', '\0'};
constexpr char kOldMagic[16] = {'T', 'e', 's', 's', 'a', 'l', 'i', 'n', 'e', ' ', 'j', 'r', 'n', 'l', '1', '\0'};
constexpr std::uint64_t kHashSeed = 0xcbf29ce484222325ull;
constexpr std::size_t kMaxFiles = kMostJournaledFiles;
constexpr std::size_t kMaxName = 255;
constexpr std::size_t kRecordHead = 16;
constexpr std::size_t kRunHead = 4;
// Unchanged bytes between two changed ones are kept in one run when that is
// no longer than starting another.
constexpr std::size_t kRunGap = kRunHead;
constexpr std::size_t kMaxRecordData = JournaledFile::kPageSize + kRunHead;
constexpr std::size_t kCacheLimit = 2u << 20;
constexpr std::size_t kBufferLimit = 1u << 20;
constexpr std::size_t kMaxPieces = 64;  // pages per write, well under IOV_MAX (1024)

std::uint64_t fnv1a(const std::uint8_t* data, std::size_t length, std::uint64_t hash = kHashSeed) {
  for (std::size_t i = 0; i < length; ++i) {
    hash ^= data[i];
    hash *= 0x100000001b3ull;
  }
  return hash;
}

void putU32(std::vector<std::uint8_t>& out, std::uint32_t v) { bytes::appendLe(out, v, 4); }
void putU64(std::vector<std::uint8_t>& out, std::uint64_t v) { bytes::appendLe(out, v, 8); }
using bytes::leN;

void putRun(std::vector<std::uint8_t>& out, const std::uint8_t* page, std::size_t start, std::size_t length) {
  for (std::size_t v : {start, length}) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  out.insert(out.end(), page + start, page + start + length);
}

// The runs of the first `n` bytes of a page where `after` differs from
// `before`, holding `before`'s bytes; empty when nothing changed.
void changedRuns(const std::uint8_t* before, const std::uint8_t* after, std::size_t n, std::vector<std::uint8_t>& runs) {
  runs.clear();
  std::size_t i = 0;
  while (i < n) {
    while (i + 8 <= n && std::memcmp(before + i, after + i, 8) == 0) i += 8;
    while (i < n && before[i] == after[i]) ++i;
    if (i == n) break;
    const std::size_t start = i;
    std::size_t end = ++i;
    for (; i < n && i - end < kRunGap; ++i)
      if (before[i] != after[i]) end = i + 1;
    i = end;
    putRun(runs, before, start, end - start);
  }
  if (runs.size() > n + kRunHead) {  // scattered changes: the page in one run costs less
    runs.clear();
    putRun(runs, before, 0, n);
  }
}

// Copies `length` bytes from `offset` out of the pages of `pages` that hold
// them, and has `gap(offset, out, length)` fill each run between those.
template <typename Pages, typename Gap>
void copyPages(const Pages& pages, std::uint64_t offset, std::uint8_t* out, std::size_t length, Gap&& gap) {
  constexpr std::size_t kPageSize = JournaledFile::kPageSize;
  const std::uint64_t end = offset + length;
  std::uint64_t at = offset;
  while (at < end) {
    const std::uint64_t pageNumber = at / kPageSize;
    auto it = pages.lower_bound(pageNumber);
    if (it != pages.end() && it->first == pageNumber) {
      const std::uint64_t to = std::min((pageNumber + 1) * kPageSize, end);
      std::memcpy(out + (at - offset), it->second.bytes + (at - pageNumber * kPageSize), static_cast<std::size_t>(to - at));
      at = to;
      continue;
    }
    const std::uint64_t to = it == pages.end() ? end : std::min(end, it->first * kPageSize);
    gap(at, out + (at - offset), static_cast<std::size_t>(to - at));
    at = to;
  }
}

}  // namespace

namespace {

// A journal recovery will not use: nothing has been changed.
[[noreturn]] void untrusted(const std::filesystem::path& journal, const std::string& why) {
  throw TableError(TableError::Kind::Corruption,
                   "the recovery journal " + journal.string() + " was not used: " + why +
                       ". No file was changed; if no program is writing this table, move the journal away");
}

std::filesystem::path folderOf(const std::filesystem::path& file) {
  return file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
}

[[noreturn]] void ioError(const std::string& what, const std::filesystem::path& file, const std::string& reason) {
  throw TableError(TableError::Kind::IO, "cannot " + what + " " + file.string() + ": " + reason);
}

// Renames a new version into place.
void putInPlace(const std::filesystem::path& from, const std::filesystem::path& to) {
  try {
    replaceFile(from, to);
  } catch (const OsError& e) {
    ioError("put in place", to, e.reason());
  }
}

// Removes the journal of a finished or recovered transaction, durably.
void removeJournal(const std::filesystem::path& journal) {
  try {
    if (!removeFile(journal)) ioError("remove the journal", journal, "it is gone");
  } catch (const OsError& e) {
    ioError("remove the journal", journal, e.reason());
  }
  syncFolder(folderOf(journal));
}

}  // namespace

bool inTableFamily(const std::filesystem::path& table, const std::string& name) {
  // A bare name on either system: no separator, no drive.
  if (name.empty() || name.find_first_of(std::string_view("/\\:\0", 4)) != std::string::npos) return false;
  const std::filesystem::path candidate = pathFromUtf8(name);
  if (storage::asciiUpper(utf8FromPath(candidate.stem())) != storage::asciiUpper(utf8FromPath(table.stem()))) return false;
  const std::string tableExt = storage::asciiUpper(table.extension().string());
  const std::string ext = storage::asciiUpper(candidate.extension().string());
  if (ext == tableExt) return true;
  auto hex = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F'); };
  if (tableExt == ".DBF") return ext == ".DBT" || ext == ".FPT" || ext == ".CDX" || ext == ".MDX";
  if (tableExt == ".DB") {
    if (ext == ".MB" || ext == ".PX") return true;
    // Secondary indexes: .Xnn/.Ynn (nn hexadecimal), .XGn/.YGn.
    if (ext.size() == 4 && (ext[1] == 'X' || ext[1] == 'Y'))
      return (hex(ext[2]) && hex(ext[3])) || (ext[2] == 'G' && std::isdigit(static_cast<unsigned char>(ext[3])));
  }
  return false;
}

bool journalMayHold(const std::filesystem::path& table, const std::string& name) {
  if (inTableFamily(table, name)) return true;
  if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos) return false;
  const std::string ext = storage::asciiUpper(std::filesystem::path(name).extension().string());
  return storage::asciiUpper(table.extension().string()) == ".DBF" && (ext == ".NTX" || ext == ".NDX" || ext == ".CDX" || ext == ".IDX");
}

namespace {

// Calls `found` with each leftover new version of `table`'s files.
void forEachLeftoverNewVersion(const std::filesystem::path& table, const std::function<void(const std::filesystem::path&)>& found) {
  const std::string_view suffix = kNewVersionSuffix;
  const std::filesystem::path dir = table.has_parent_path() ? table.parent_path() : std::filesystem::path(".");
  for (const std::string& name : *folderNames(dir)) {
    if (name.size() <= suffix.size() || !name.ends_with(suffix)) continue;
    if (!inTableFamily(table, name.substr(0, name.size() - suffix.size()))) continue;
    if (entryType(dir / name) == EntryType::File) found(dir / name);
  }
}

}  // namespace

std::vector<std::filesystem::path> leftoverNewVersions(const std::filesystem::path& table) {
  std::vector<std::filesystem::path> found;
  forEachLeftoverNewVersion(table, [&](const std::filesystem::path& p) { found.push_back(p); });
  std::sort(found.begin(), found.end());
  return found;
}

bool hasLeftoverNewVersions(const std::filesystem::path& table) {
  bool any = false;
  forEachLeftoverNewVersion(table, [&](const std::filesystem::path&) { any = true; });
  return any;
}

void removeLeftoverNewVersions(const std::filesystem::path& table) {
  bool removed = false;
  forEachLeftoverNewVersion(table, [&](const std::filesystem::path& p) {
    try {
      removed = removeFile(p) || removed;
    } catch (const OsError&) {
      // Left for the next open to try again.
    }
  });
  if (removed) syncFolder(folderOf(table));
}

std::string leftoverOf(const std::string& name) {
  const std::string upperName = asciiUpper(name);
  for (const char* suffix : {kJournalSuffix, kReplaceIntentSuffix, kNewVersionSuffix}) {
    const std::string upper = asciiUpper(suffix);
    if (upperName.size() > upper.size() && upperName.ends_with(upper)) return name.substr(0, name.size() - upper.size());
  }
  return {};
}

bool belongsToTable(const std::filesystem::path& table, const std::string& name) {
  std::string file = asciiUpper(name);
  if (const std::string base = leftoverOf(file); !base.empty()) file = base;
  if (inTableFamily(table, file)) return true;
  const std::filesystem::path candidate(file);
  if (candidate.stem().string() != asciiUpper(table.stem().string())) return false;
  const std::string tableExt = asciiUpper(table.extension().string());
  const std::string ext = candidate.extension().string();
  if (tableExt == ".DB") return ext == ".VAL" || ext == ".TV" || ext == ".FAM";
  return tableExt == ".DBF" && (ext == ".NDX" || ext == ".CPG");
}

TableRemains remainsOfTable(const std::filesystem::path& table) {
  const std::string own = asciiUpper(table.filename().string());
  const std::string sign = own + asciiUpper(kNewVersionSuffix);
  std::vector<std::filesystem::path> leftovers, files, signs;  // signs: one per case of the name
  const std::filesystem::path folder = folderOf(table);
  for (const std::string& name : *folderNames(folder)) {
    const std::filesystem::path entry = folder / name;
    if (!belongsToTable(table, name)) continue;
    const std::string upper = asciiUpper(name);
    if (upper == own) return {};  // the table is there: these are its files
    const EntryType type = entryType(entry);
    // Only what unlinking removes and nothing else: a link goes, never what
    // it points at; a folder or device under such a name is no file of ours.
    if (upper == sign && type == EntryType::File) signs.push_back(entry);
    else if (type == EntryType::File || type == EntryType::Link)
      (leftoverOf(name).empty() ? files : leftovers).push_back(entry);
  }
  std::sort(leftovers.begin(), leftovers.end());
  std::sort(files.begin(), files.end());
  std::sort(signs.begin(), signs.end());
  TableRemains remains;
  remains.ours = std::move(leftovers);
  if (signs.empty()) {
    // An .NDX is no sign of a table of its name: any table's index may be
    // called so.
    for (std::filesystem::path& p : files)
      if (asciiUpper(p.extension().string()) != ".NDX") remains.strays.push_back(std::move(p));
  } else {
    remains.ours.insert(remains.ours.end(), files.begin(), files.end());
    // Last: while one is there, the rest is known to be ours.
    remains.ours.insert(remains.ours.end(), signs.begin(), signs.end());
  }
  return remains;
}

void removeRemainsOfTable(const std::filesystem::path& table) {
  const std::vector<std::filesystem::path> ours = remainsOfTable(table).ours;
  if (ours.empty()) return;
  for (std::size_t i = 0; i + 1 < ours.size(); ++i) removeFile(ours[i]);
  // The rest is gone for good before the sign that marks it as ours goes.
  if (ours.size() > 1) syncFolder(folderOf(table));
  removeFile(ours.back());
  syncFolder(folderOf(table));
}

void putNewTableInPlace(const std::filesystem::path& table, const std::vector<std::filesystem::path>& others) {
  const std::filesystem::path folder = folderOf(table);
  for (const std::filesystem::path& file : others) putInPlace(file.string() + kNewVersionSuffix, file);
  // The others' names are durable before the table's own makes them a table.
  syncFolder(folder);
  if (entryType(table) != EntryType::Absent)  // another program made one meanwhile: it stays
    ioError("create", table, "a file of that name is there");
  putInPlace(table.string() + kNewVersionSuffix, table);
  syncFolder(folder);
}

void abandonNewTable(const std::filesystem::path& table) noexcept {
  try {
    removeRemainsOfTable(table);
    removeLeftoverNewVersions(table);  // when a file of the table's name appeared meanwhile
  } catch (...) {
  }
}

void clearForNewTable(const std::filesystem::path& table) {
  removeRemainsOfTable(table);
  const std::vector<std::filesystem::path> strays = remainsOfTable(table).strays;
  if (strays.empty()) return;
  std::string names;
  for (const std::filesystem::path& p : strays) names += (names.empty() ? "" : ", ") + printable(p.filename().string());
  throw TableError(TableError::Kind::NotSupported,
                   "cannot create table " + table.string() + ": " + names + (strays.size() > 1 ? " belong" : " belongs") +
                       " to a table of that name that is not there (left by another program?) and would be taken "
                       "for the new table's; move them away first");
}

void dropTableFiles(const std::filesystem::path& table) {
  const std::filesystem::path sign = table.string() + kNewVersionSuffix;
  // A new version a killed rewrite left goes first: not every system's
  // rename replaces a file.
  if (entryType(sign) == EntryType::File) removeFile(sign);
  // The rename is the whole DROP for other programs; the sign it leaves is
  // durable before any other file goes.
  try {
    replaceFile(table, sign);
  } catch (const OsError& e) {
    ioError("remove", table, e.reason());
  }
  syncFolder(folderOf(table));
  removeRemainsOfTable(table);
}

// ---------------------------------------------------------------------------

JournaledFile::JournaledFile(std::filesystem::path path, bool writable) : path_(std::move(path)) {
  if (writable) {
    try {
      file_ = OsFile::open(path_, OsFile::Access::ReadWrite);
      writable_ = true;
    } catch (const OsError& e) {
      // Still readable: the reason waits for the first write. Anything that
      // cannot be read either is reported by the open below.
      if (const std::string refusal = writeRefusal(e); !refusal.empty()) readOnlyReason_ = refusal;
    }
  }
  if (!file_.isOpen()) file_ = OsFile::open(path_, OsFile::Access::Read, OsFile::Follow::Links);
  // A file marked read-only stays unwritten even for a user (root) whom
  // the system would let write it.
  if (file_.openedAs().readOnly) writable_ = false;
  size_ = diskSize_ = file_.openedAs().size;
}

JournaledFile::~JournaledFile() = default;

std::size_t JournaledFile::readFromDisk(std::uint64_t offset, void* data, std::size_t length) const {
  return file_.readAt(offset, data, length);
}

void JournaledFile::setWindow(std::uint64_t offset, const std::uint8_t* data, std::size_t length) {
  window_ = data;
  windowOffset_ = offset;
  windowLength_ = data ? length : 0;
}

std::size_t JournaledFile::readUncached(std::uint64_t offset, std::uint8_t* data, std::size_t length) const {
  const std::uint64_t end = offset + length, windowEnd = windowOffset_ + windowLength_;
  if (!window_ || end <= windowOffset_ || offset >= windowEnd) return readFromDisk(offset, data, length);
  std::size_t got = 0;
  if (offset < windowOffset_) {  // the part before the window
    const auto n = static_cast<std::size_t>(windowOffset_ - offset);
    got = readFromDisk(offset, data, n);
    if (got < n) return got;
  }
  const std::uint64_t from = std::max(offset, windowOffset_), to = std::min(end, windowEnd);
  std::memcpy(data + (from - offset), window_ + (from - windowOffset_), static_cast<std::size_t>(to - from));
  got = static_cast<std::size_t>(to - offset);
  if (to < end) got += readFromDisk(to, data + got, static_cast<std::size_t>(end - to));
  return got;
}

std::size_t JournaledFile::read(std::uint64_t offset, void* data, std::size_t length) const {
  if (offset >= size_) return 0;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - offset));
  auto* out = static_cast<std::uint8_t*>(data);
  const std::uint64_t end = offset + n;
  if (lastPage_ && offset / kPageSize == lastPageNumber_ && (end - 1) / kPageSize == lastPageNumber_) {
    std::memcpy(out, lastPage_->bytes + (offset - lastPageNumber_ * kPageSize), n);
    return n;
  }
  // Changed pages come from the cache, the runs between them from below it.
  copyPages(cache_, offset, out, n, [this](std::uint64_t at, std::uint8_t* to, std::size_t length) {
    readBelowCache(at, to, length);
  });
  return n;
}

// Fills all `length` bytes: zeros past the end of the file.
std::size_t JournaledFile::readBelowCache(std::uint64_t offset, std::uint8_t* data, std::size_t length) const {
  copyPages(spilling_, offset, data, length, [this](std::uint64_t at, std::uint8_t* to, std::size_t n) {
    std::size_t got = 0;
    if (at < diskSize_) got = readUncached(at, to, static_cast<std::size_t>(std::min<std::uint64_t>(at + n, diskSize_) - at));
    std::fill(to + got, to + n, 0);
  });
  return length;
}

JournaledFile::Page& JournaledFile::pageForWrite(std::uint64_t pageNumber) {
  if (lastPage_ && lastPageNumber_ == pageNumber) return *lastPage_;
  auto it = cache_.find(pageNumber);
  if (it == cache_.end()) it = cache_.emplace(pageNumber, newPage(pageNumber)).first;
  lastPage_ = &it->second;
  lastPageNumber_ = pageNumber;
  return *lastPage_;
}

JournaledFile::Page JournaledFile::newPage(std::uint64_t pageNumber) {
  Page page;
  page.bytes = pages_.take();
  const std::uint64_t start = pageNumber * kPageSize;
  readBelowCache(start, page.bytes, kPageSize);
  return page;
}

void JournaledFile::write(std::uint64_t offset, const void* data, std::size_t length) {
  if (!journal_ || !writable_)
    throw TableError(TableError::Kind::IO, "internal error: write outside a transaction to " + path_.string());
  const auto* in = static_cast<const std::uint8_t*>(data);
  while (length > 0) {
    const std::uint64_t pageNumber = offset / kPageSize;
    const std::size_t inPage = static_cast<std::size_t>(offset % kPageSize);
    const std::size_t n = std::min(length, kPageSize - inPage);
    std::memcpy(pageForWrite(pageNumber).bytes + inPage, in, n);
    in += n;
    offset += n;
    length -= n;
    size_ = std::max(size_, offset);
  }
  if (cache_.size() * kPageSize > kCacheLimit) journal_->spill(*this);
}

// Under a cached page the file holds the page as it was when the page was
// cached: pages reach the file only after this, and one spill at a time.
// Neighbouring pages are read in one go.
void JournaledFile::journalChanges(const Pages& pages) {
  std::vector<std::uint8_t> runs;
  originals_.resize(kMaxPieces * kPageSize);
  auto page = pages.begin();
  while (page != pages.end() && page->first * kPageSize < originalSize_) {
    const std::uint64_t first = page->first, from = first * kPageSize;
    auto end = page;
    std::uint64_t count = 0;
    while (end != pages.end() && end->first == first + count && count < kMaxPieces && end->first * kPageSize < originalSize_) {
      ++end;
      ++count;
    }
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(count * kPageSize, originalSize_ - from));
    if (readFromDisk(from, originals_.data(), length) != length)
      throw TableError(TableError::Kind::IO, "cannot journal " + path_.string() + ": the file is shorter than it was");
    for (std::size_t at = 0; page != end; ++page, at += kPageSize) {
      changedRuns(originals_.data() + at, page->second.bytes, std::min(kPageSize, length - at), runs);
      if (!runs.empty()) journal_->saveOriginal(indexInJournal_, page->first * kPageSize, runs);
    }
  }
}

namespace {

// Writes the first `size` bytes' worth of `pages` to the file. Pages that
// follow each other go out in one call: a statement that changes every
// record writes the file in a few big writes, not one per page. With
// `startWriteback`, the system starts putting them on the disk at once, so
// the fsync at commit finds little left to wait for. Returns the end of the
// last byte written.
template <typename Pages>
std::uint64_t writePages(OsFile& file, Pages& pages, std::uint64_t size, bool startWriteback) {
  constexpr std::size_t kPageSize = JournaledFile::kPageSize;
  std::vector<OsFile::Piece> pieces;
  std::uint64_t runStart = 0, runEnd = 0, written = 0;
  const auto flush = [&] {
    if (pieces.empty()) return;
    file.writeVectored(runStart, pieces);
    // Only a hint: a failure to start early shows at the fsync.
    if (startWriteback) file.startWriteback(runStart, runEnd - runStart);
    written = std::max(written, runEnd);
    pieces.clear();
  };
  for (auto& [pageNumber, page] : pages) {
    const std::uint64_t start = pageNumber * kPageSize;
    if (start >= size) continue;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kPageSize, size - start));
    if (start != runEnd || pieces.size() == kMaxPieces) flush();
    if (pieces.empty()) runStart = start;
    pieces.push_back(OsFile::Piece{page.bytes, n});
    runEnd = start + n;
  }
  flush();
  return written;
}

}  // namespace

void JournaledFile::writeCachedPages() {
  diskSize_ = std::max(diskSize_, writePages(file_, cache_, size_, false));
  clearCache();
}

void JournaledFile::handCacheToSpill() {
  spilling_ = std::move(cache_);
  cache_.clear();
  lastPage_ = nullptr;
  spilledSize_ = diskSize_;
  for (auto& [pageNumber, page] : spilling_) {
    const std::uint64_t start = pageNumber * kPageSize;
    if (start < size_) spilledSize_ = std::max(spilledSize_, std::min(start + kPageSize, size_));
  }
}

// Runs on the writer thread, as journalChanges(spilling_) does: they read
// only what handCacheToSpill left for them (nothing in spilling_ changes
// until spillDone).
void JournaledFile::writeSpilledPages() { writePages(file_, spilling_, spilledSize_, true); }

void JournaledFile::spillDone() {
  diskSize_ = spilledSize_;
  for (auto& entry : spilling_) pages_.give(entry.second.bytes);
  spilling_.clear();
}

void JournaledFile::clearCache() {
  for (auto& entry : cache_) pages_.give(entry.second.bytes);
  cache_.clear();
  lastPage_ = nullptr;
}

void JournaledFile::discardCachedPages() {
  cache_.clear();
  spilling_.clear();
  lastPage_ = nullptr;
  size_ = diskSize_;
  setWindow(0, nullptr, 0);  // it holds changes that are gone
}

void JournaledFile::syncToDisk() { file_.sync(); }

void JournaledFile::refreshSize() {
  cache_.clear();
  spilling_.clear();
  lastPage_ = nullptr;
  setWindow(0, nullptr, 0);
  identity_ = file_.identity();
  size_ = diskSize_ = identity_.size;
}

// ---------------------------------------------------------------------------

Journal::Journal(std::filesystem::path path) : path_(std::move(path)) {}

Journal::~Journal() {
  if (!active_) return;
  try {
    rollback();
  } catch (...) {
    // The journal stays on disk; the next open restores the files from it.
  }
}

void Journal::begin(const std::vector<JournaledFile*>& files) {
  if (active_) throw TableError(TableError::Kind::IO, "a transaction is already open on " + path_.string());
  const std::filesystem::path table = path_.stem();  // "t.dbf" of "t.dbf.tsj"
  for (JournaledFile* f : files) {
    if (!f->writable())
      throw TableError(TableError::Kind::Access, "file " + f->path().string() + " " + f->readOnlyReason());
    // Recovery accepts nothing else, so nothing else may be journaled.
    if (folderOf(f->path()) != folderOf(path_) || !journalMayHold(table, f->path().filename().string()))
      throw TableError(TableError::Kind::IO, "internal error: " + f->path().string() + " is not a file of the table of " +
                                                 path_.string());
  }
  if (files.size() > kMaxFiles) throw TableError(TableError::Kind::IO, "internal error: too many files for " + path_.string());
  files_ = files;
  for (std::size_t i = 0; i < files_.size(); ++i) {
    JournaledFile* f = files_[i];
    f->refreshSize();  // the size now on disk: other programs share these files
    f->originalSize_ = f->size_;
    f->journal_ = this;
    f->indexInJournal_ = static_cast<int>(i);
  }
  const std::vector<std::uint8_t> bytes = header();
  chain_ = leN(bytes.data() + bytes.size() - 8, 8);  // the first record's checksum runs on from it
  active_ = true;
}

std::vector<std::uint8_t> Journal::header() const {
  std::vector<std::uint8_t> header(std::begin(kMagic), std::end(kMagic));
  putU32(header, static_cast<std::uint32_t>(files_.size()));
  for (JournaledFile* f : files_) {
    const std::string name = f->path().filename().string();
    putU64(header, f->identity_.volume);
    putU64(header, f->identity_.fileId);
    putU64(header, f->originalSize_);
    putU32(header, static_cast<std::uint32_t>(name.size()));
    header.insert(header.end(), name.begin(), name.end());
  }
  putU64(header, fnv1a(header.data(), header.size()));
  return header;
}

void Journal::createFile() {
  const std::vector<std::uint8_t> header = this->header();
  const std::string name = path_.filename().string();
  // Never through a link, never over a journal that still holds the only
  // copy of some table's original bytes.
  OsFile file;
  try {
    file = OsFile::createNew(path_);
  } catch (const OsError& e) {
    if (e.cause() == OsError::Cause::NameTooLong)
      throw TableError(TableError::Kind::NotSupported,
                       "cannot write " + path_.stem().string() + ": the name of its recovery journal, " + name +
                           ", is longer than the file system allows; give the table a shorter name");
    if (e.cause() == OsError::Cause::Exists)
      throw TableError(TableError::Kind::IO, "cannot write " + path_.stem().string() + ": the recovery journal " +
                                                 path_.string() +
                                                 " of an earlier write is still there; open the folder again to recover it");
    throw;
  }
  try {
    // The header is synced with the first records (syncBeforeOverwrite, the
    // only caller), before any table byte changes: a journal cut short
    // before that sync guards no change, and recovery drops a torn one. The
    // folder is synced now, so its name is durable by then too.
    file.writeAt(0, header.data(), header.size());
    syncFolder(folderOf(path_));
  } catch (...) {
    // No table byte has changed yet: a journal that never became whole goes.
    file.close();
    try {
      removeFile(path_);
    } catch (...) {
      // Recovery drops a journal whose header is torn.
    }
    throw;
  }
  file_ = std::move(file);
  unsynced_ = true;
}

void Journal::saveOriginal(int fileIndex, std::uint64_t offset, const std::vector<std::uint8_t>& runs) {
  const std::size_t start = buffer_.size();
  putU32(buffer_, static_cast<std::uint32_t>(fileIndex));
  putU64(buffer_, offset);
  putU32(buffer_, static_cast<std::uint32_t>(runs.size()));
  buffer_.insert(buffer_.end(), runs.begin(), runs.end());
  chain_ = fnv1a(buffer_.data() + start, buffer_.size() - start, chain_);
  putU64(buffer_, chain_);
  // A journal not yet made is made by the spill's writer, off this thread;
  // until then the records wait here (at most a cache's worth).
  if (buffer_.size() > kBufferLimit && file_.isOpen()) flushBuffer();
}

void Journal::spill(JournaledFile& file) {
  waitForSpill();
  file.handCacheToSpill();
  spilling_ = &file;
  // Until the spill is done, only it touches the journal's records.
  spill_ = std::async(std::launch::async, [this, &file] {
    file.journalChanges(file.spilling_);
    syncBeforeOverwrite();
    file.writeSpilledPages();
  });
}

void Journal::waitForSpill() {
  if (!spill_.valid()) return;
  JournaledFile* file = std::exchange(spilling_, nullptr);
  try {
    spill_.get();
  } catch (...) {
    // How much reached the file is not known: a rollback puts it back.
    file->refreshSize();
    throw;
  }
  file->spillDone();
}

void Journal::flushBuffer() {
  if (buffer_.empty()) return;
  if (!file_.isOpen()) createFile();
  unsynced_ = true;
  file_.writeAt(file_.size(), buffer_.data(), buffer_.size());
  buffer_.clear();
}

void Journal::syncBeforeOverwrite() {
  if (!file_.isOpen()) createFile();
  flushBuffer();
  if (unsynced_) file_.sync();
  unsynced_ = false;
}

void Journal::commit() {
  if (!active_) return;
  waitForSpill();
  bool anyChange = file_.isOpen();
  for (JournaledFile* f : files_) anyChange = anyChange || !f->cache_.empty();
  if (anyChange) {
    for (JournaledFile* f : files_) f->journalChanges(f->cache_);
    syncBeforeOverwrite();
    for (JournaledFile* f : files_) {
      f->writeCachedPages();
      f->syncToDisk();
    }
    file_.close();
    removeJournal(path_);
  }
  finish();
}

// Only what the journal file already holds is needed: a page reaches a table
// file only after its original is synced to the journal, so the records
// still in memory (or cut short by a full disk) belong to pages that never
// left the cache. Rollback therefore writes nothing new to the journal and
// works on a full disk.
void Journal::rollback() {
  if (!active_) return;
  try {
    waitForSpill();
  } catch (...) {
    // Its records, where it wrote any, are in the journal put back below.
  }
  for (JournaledFile* f : files_) f->discardCachedPages();
  buffer_.clear();
  if (file_.isOpen()) {
    file_.close();
    try {
      recover(path_);
    } catch (...) {
      finish();  // the journal stays; the next open restores from it
      throw;
    }
    for (JournaledFile* f : files_) f->refreshSize();
  }
  finish();
}

void Journal::finish() {
  for (JournaledFile* f : files_) {
    f->journal_ = nullptr;
    f->indexInJournal_ = -1;
    f->pages_.release();
    f->originals_ = {};
  }
  files_.clear();
  buffer_.clear();
  unsynced_ = false;
  active_ = false;
}

namespace {

struct Target {
  std::string name;
  std::uint64_t device = 0, inode = 0, originalSize = 0;
  OsFile file;
};

struct Targets {
  std::vector<Target> list;
};

enum class HeaderState { Valid, Torn };

// Parses the header into `targets`; returns where the records begin. A
// header cut short is Torn: the crash came while the journal was created,
// before any table byte changed (the header is synced first).
HeaderState readHeader(const OsFile& journal, std::uint64_t size, const std::filesystem::path& path, Targets& targets,
                       std::size_t& recordsStart, std::uint64_t& chain, bool& wholePages) {
  const std::size_t most = sizeof kMagic + 4 + kMaxFiles * (28 + kMaxName) + 8;
  std::vector<std::uint8_t> header(static_cast<std::size_t>(std::min<std::uint64_t>(size, most)));
  header.resize(journal.readAt(0, header.data(), header.size()));
  if (header.size() < sizeof kMagic) {
    if (std::memcmp(header.data(), kMagic, header.size()) == 0 ||
        std::memcmp(header.data(), kWholePageMagic, header.size()) == 0)
      return HeaderState::Torn;
    untrusted(path, "it is not a journal of this program");
  }
  if (std::memcmp(header.data(), kOldMagic, sizeof kOldMagic) == 0)
    untrusted(path, "it was written by an older version of this program, whose journals are not checked enough to be used");
  wholePages = std::memcmp(header.data(), kWholePageMagic, sizeof kWholePageMagic) == 0;
  if (!wholePages && std::memcmp(header.data(), kMagic, sizeof kMagic) != 0)
    untrusted(path, "it is not a journal of this program");
  std::size_t pos = sizeof kMagic;
  auto need = [&](std::size_t n) { return header.size() >= pos + n; };
  if (!need(4)) return HeaderState::Torn;
  const std::uint64_t count = leN(header.data() + pos, 4);
  pos += 4;
  if (count == 0 || count > kMaxFiles) untrusted(path, "its header is damaged");
  for (std::uint64_t i = 0; i < count; ++i) {
    if (!need(28)) return HeaderState::Torn;
    Target t;
    t.device = leN(header.data() + pos, 8);
    t.inode = leN(header.data() + pos + 8, 8);
    t.originalSize = leN(header.data() + pos + 16, 8);
    const std::uint64_t nameLength = leN(header.data() + pos + 24, 4);
    pos += 28;
    if (nameLength > kMaxName) untrusted(path, "its header is damaged");
    if (!need(static_cast<std::size_t>(nameLength))) return HeaderState::Torn;
    t.name.assign(reinterpret_cast<const char*>(header.data() + pos), static_cast<std::size_t>(nameLength));
    pos += static_cast<std::size_t>(nameLength);
    targets.list.push_back(std::move(t));
  }
  if (!need(8)) return HeaderState::Torn;
  chain = fnv1a(header.data(), pos);
  if (leN(header.data() + pos, 8) != chain) untrusted(path, "its header fails its checksum");
  recordsStart = pos + 8;
  return HeaderState::Valid;
}

// Checks the record at `offset`; false at the end of the durable records.
// `chain` moves on to the record's checksum when it is valid.
bool readRecord(const OsFile& journal, std::uint64_t offset, std::uint64_t size, const std::filesystem::path& path,
                const std::vector<Target>& targets, bool wholePages, std::vector<std::uint8_t>& record,
                std::uint64_t& chain) {
  if (offset + kRecordHead > size) return false;
  record.resize(kRecordHead);
  if (journal.readAt(offset, record.data(), kRecordHead) < kRecordHead) return false;
  const std::uint64_t length = leN(record.data() + 12, 4);
  if (length > kMaxRecordData || offset + kRecordHead + length + 8 > size) return false;
  record.resize(kRecordHead + static_cast<std::size_t>(length) + 8);
  if (journal.readAt(offset + kRecordHead, record.data() + kRecordHead, record.size() - kRecordHead) <
      record.size() - kRecordHead)
    return false;
  const std::size_t body = kRecordHead + static_cast<std::size_t>(length);
  const std::uint64_t hash = fnv1a(record.data(), body, chain);
  if (leN(record.data() + body, 8) != hash) return false;
  // A record that passes its checksum yet does not hold bytes of one page of
  // a file's original extent was not written by us.
  const std::uint64_t index = leN(record.data(), 4);
  const std::uint64_t at = leN(record.data() + 4, 8);
  const auto misfit = [&] { untrusted(path, "a record of it does not fit the file it names"); };
  if (index >= targets.size() || at % JournaledFile::kPageSize != 0 || at >= targets[index].originalSize) misfit();
  const std::uint64_t pageLength = std::min<std::uint64_t>(JournaledFile::kPageSize, targets[index].originalSize - at);
  if (wholePages) {
    if (length != pageLength) misfit();
  } else {
    for (std::uint64_t pos = 0, pageEnd = 0; pos < length;) {
      if (length - pos < kRunHead) misfit();
      const std::uint64_t start = leN(record.data() + kRecordHead + pos, 2);
      const std::uint64_t runLength = leN(record.data() + kRecordHead + pos + 2, 2);
      if (runLength == 0 || start < pageEnd || start + runLength > pageLength || length - pos - kRunHead < runLength) misfit();
      pageEnd = start + runLength;
      pos += kRunHead + runLength;
    }
  }
  chain = hash;
  return true;
}

// Puts the bytes of a checked record back into its file.
void restoreRecord(const std::vector<std::uint8_t>& record, bool wholePages, Target& target,
                   std::vector<std::uint8_t>& page) {
  const std::uint64_t at = leN(record.data() + 4, 8);
  const std::uint8_t* data = record.data() + kRecordHead;
  const std::size_t length = record.size() - kRecordHead - 8;
  if (wholePages) return target.file.writeAt(at, data, length);
  const std::size_t pageLength =
      static_cast<std::size_t>(std::min<std::uint64_t>(JournaledFile::kPageSize, target.originalSize - at));
  page.assign(pageLength, 0);
  target.file.readAt(at, page.data(), pageLength);
  for (std::size_t pos = 0; pos < length;) {
    const std::size_t start = static_cast<std::size_t>(leN(data + pos, 2));
    const std::size_t runLength = static_cast<std::size_t>(leN(data + pos + 2, 2));
    std::memcpy(page.data() + start, data + pos + kRunHead, runLength);
    pos += kRunHead + runLength;
  }
  target.file.writeAt(at, page.data(), pageLength);
}

// The names recovery lets a file it restores have: one, or two while a
// step of ours gave it a second one, `<file>.new~` (an index file on its
// way in or out of a dBASE table, see table_definition.cpp). Any other
// second name is refused: a crafted journal must not change a file that
// has a name elsewhere.
std::uint32_t namesOf(const std::filesystem::path& file) {
  const FileIdentity it = FileIdentity::of(file);
  const std::filesystem::path secondName(file.string() + std::string(kNewVersionSuffix));
  const FileIdentity second = FileIdentity::of(secondName);
  return it.sameFileAs(second) && entryType(file) == EntryType::File &&
                 entryType(secondName) == EntryType::File
             ? 2
             : 1;
}

}  // namespace

bool Journal::recover(const std::filesystem::path& path) {
  // Nonblocking: a FIFO planted under the journal's name must not hang the open.
  std::optional<OsFile> found;
  try {
    // A name the file system refuses cannot have been created either.
    found = OsFile::openIfExists(path, OsFile::Access::Read);
  } catch (const OsError& e) {
    if (e.cause() == OsError::Cause::Link) untrusted(path, "it is a symbolic link");
    if (e.cause() == OsError::Cause::NotRegular) untrusted(path, "it is not a regular file");
    ioError("open the journal", path, e.reason());
  }
  if (!found) return false;
  const OsFile& journal = *found;
  const std::uint64_t journalSize = journal.size();

  Targets targets;
  std::size_t recordsStart = 0;
  std::uint64_t chain = 0;
  bool wholePages = false;
  if (readHeader(journal, journalSize, path, targets, recordsStart, chain, wholePages) == HeaderState::Torn) {
    removeJournal(path);
    return true;
  }

  // Every file it names: a regular file of this table's family, in this
  // folder, with no other name, the one the journal was written for.
  const std::filesystem::path table = path.stem();
  for (std::size_t i = 0; i < targets.list.size(); ++i) {
    Target& t = targets.list[i];
    const std::string shown = printable(t.name);
    if (!journalMayHold(table, t.name))
      untrusted(path, "it names " + shown + ", which is not a file of table " + table.string() + " in its folder");
    const std::filesystem::path file = folderOf(path) / pathFromUtf8(t.name);
    try {
      t.file = OsFile::open(file, OsFile::Access::ReadWrite, OsFile::Follow::Never, namesOf(file));
    } catch (const OsError& e) {
      using Cause = OsError::Cause;
      if (e.cause() == Cause::Link) untrusted(path, "the file it names, " + shown + ", is a symbolic link");
      if (e.cause() == Cause::NotFound) untrusted(path, "the file it names, " + shown + ", is missing");
      if (e.cause() == Cause::NotRegular) untrusted(path, "the file it names, " + shown + ", is not a regular file");
      if (e.cause() == Cause::HardLinked)
        untrusted(path, "the file it names, " + shown + ", has more than one name (hard links)");
      ioError("restore (from the journal " + path.filename().string() + " left by an interrupted write)", file, e.reason());
    }
    const FileIdentity now = t.file.identity();
    if (now.volume != t.device || now.fileId != t.inode)
      untrusted(path, shown + " is not the file it was written for (a copy, or replaced since)");
    if (now.size < t.originalSize) untrusted(path, shown + " is shorter than when the interrupted write began");
    for (std::size_t j = 0; j < i; ++j)
      if (targets.list[j].device == t.device && targets.list[j].inode == t.inode)
        untrusted(path, "it names " + shown + " twice");
  }

  // The whole journal is checked before any byte is written. Each record's
  // place and the checksum it runs on from are kept, to put them back newest
  // first: a byte journaled twice (a page changed again after it was
  // written) holds its original in the older record.
  std::vector<std::uint8_t> record;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> records;
  std::uint64_t end = recordsStart;
  for (std::uint64_t hash = chain, before = chain;
       readRecord(journal, end, journalSize, path, targets.list, wholePages, record, hash); before = hash) {
    records.emplace_back(end, before);
    end += record.size();
  }

  std::vector<std::uint8_t> page;
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    std::uint64_t hash = it->second;
    if (!readRecord(journal, it->first, journalSize, path, targets.list, wholePages, record, hash))
      untrusted(path, "it changed while it was being used");
    restoreRecord(record, wholePages, targets.list[leN(record.data(), 4)], page);
  }
  for (auto& t : targets.list) {
    t.file.truncate(t.originalSize);
    t.file.sync();
  }
  removeJournal(path);
  return true;
}

}  // namespace storage
