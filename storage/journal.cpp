#include "storage/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "storage/errors.h"

namespace storage {

namespace {

// Journal layout (little-endian):
//   header:  magic[16] · u32 file count · per file (u64 original size ·
//            u32 name length · name) · u64 checksum of the header
//   records: u32 file index · u64 offset · u32 length · data · u64 checksum
// A record that is cut short or fails its checksum ends the journal: it was
// being written when the crash came, so its page never reached the file.
constexpr char kMagic[16] = {'T', 'e', 's', 's', 'a', 'l', 'i', 'n', 'e', ' ', 'j', 'r', 'n', 'l', '1', '\0'};
constexpr std::size_t kCacheLimit = 4u << 20;
constexpr std::size_t kBufferLimit = 1u << 20;

std::uint64_t fnv1a(const std::uint8_t* data, std::size_t length, std::uint64_t hash = 0xcbf29ce484222325ull) {
  for (std::size_t i = 0; i < length; ++i) {
    hash ^= data[i];
    hash *= 0x100000001b3ull;
  }
  return hash;
}

void putU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void putU64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
std::uint64_t getLE(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

[[noreturn]] void ioError(const std::string& what, const std::filesystem::path& file) {
  throw TableError(TableError::Kind::IO, "cannot " + what + " " + file.string() + ": " + std::strerror(errno));
}

void writeAll(int fd, std::uint64_t offset, const void* data, std::size_t length, const std::filesystem::path& file) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (length > 0) {
    ssize_t n = ::pwrite(fd, p, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ioError("write", file);
    p += n;
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::size_t>(n);
  }
}

std::size_t readAll(int fd, std::uint64_t offset, void* data, std::size_t length, const std::filesystem::path& file) {
  auto* p = static_cast<std::uint8_t*>(data);
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd, p + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ioError("read", file);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void syncFile(int fd, const std::filesystem::path& file) {
  if (::fsync(fd) != 0) ioError("flush", file);
}

// Makes the creation or removal of a file in `folder` durable.
void syncFolder(const std::filesystem::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

// ---------------------------------------------------------------------------

JournaledFile::JournaledFile(std::filesystem::path path, bool writable) : path_(std::move(path)) {
  if (writable) {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    writable_ = fd_ >= 0;
  }
  if (fd_ < 0) fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) ioError("open", path_);
  struct stat st;
  if (::fstat(fd_, &st) != 0) {
    ::close(fd_);
    ioError("examine", path_);
  }
  // A file marked read-only stays unwritten even for a user (root) whom
  // the system would let write it.
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) writable_ = false;
  size_ = diskSize_ = static_cast<std::uint64_t>(st.st_size);
}

JournaledFile::~JournaledFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t JournaledFile::readFromDisk(std::uint64_t offset, void* data, std::size_t length) const {
  return readAll(fd_, offset, data, length, path_);
}

std::size_t JournaledFile::read(std::uint64_t offset, void* data, std::size_t length) const {
  if (offset >= size_) return 0;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - offset));
  auto* out = static_cast<std::uint8_t*>(data);
  const std::uint64_t end = offset + n;
  // Changed pages come from the cache, the runs between them from the file.
  std::uint64_t at = offset;
  while (at < end) {
    const std::uint64_t pageNumber = at / kPageSize;
    auto it = cache_.lower_bound(pageNumber);
    if (it != cache_.end() && it->first == pageNumber) {
      const std::uint64_t to = std::min((pageNumber + 1) * kPageSize, end);
      std::memcpy(out + (at - offset), it->second.bytes.data() + (at - pageNumber * kPageSize), static_cast<std::size_t>(to - at));
      at = to;
      continue;
    }
    const std::uint64_t to = it == cache_.end() ? end : std::min(end, it->first * kPageSize);
    std::size_t got = 0;
    if (at < diskSize_)
      got = readFromDisk(at, out + (at - offset), static_cast<std::size_t>(std::min(to, diskSize_) - at));
    std::fill(out + (at - offset) + got, out + (to - offset), 0);
    at = to;
  }
  return n;
}

JournaledFile::Page& JournaledFile::pageForWrite(std::uint64_t pageNumber) {
  auto it = cache_.find(pageNumber);
  if (it != cache_.end()) return it->second;
  Page page;
  page.bytes.assign(kPageSize, 0);
  const std::uint64_t start = pageNumber * kPageSize;
  if (start < diskSize_) readFromDisk(start, page.bytes.data(), static_cast<std::size_t>(std::min<std::uint64_t>(kPageSize, diskSize_ - start)));
  if (start < originalSize_ && !journaled_[pageNumber]) {
    journal_->saveOriginal(indexInJournal_, start, page.bytes.data(),
                           static_cast<std::size_t>(std::min<std::uint64_t>(kPageSize, originalSize_ - start)));
    journaled_[pageNumber] = true;
  }
  return cache_.emplace(pageNumber, std::move(page)).first->second;
}

void JournaledFile::write(std::uint64_t offset, const void* data, std::size_t length) {
  if (!journal_ || !writable_)
    throw TableError(TableError::Kind::IO, "internal error: write outside a transaction to " + path_.string());
  const auto* in = static_cast<const std::uint8_t*>(data);
  while (length > 0) {
    const std::uint64_t pageNumber = offset / kPageSize;
    const std::size_t inPage = static_cast<std::size_t>(offset % kPageSize);
    const std::size_t n = std::min(length, kPageSize - inPage);
    std::memcpy(pageForWrite(pageNumber).bytes.data() + inPage, in, n);
    in += n;
    offset += n;
    length -= n;
    size_ = std::max(size_, offset);
  }
  if (cache_.size() * kPageSize > kCacheLimit) {
    journal_->syncBeforeOverwrite();
    writeCachedPages();
  }
}

void JournaledFile::writeCachedPages() {
  for (auto& [pageNumber, page] : cache_) {
    const std::uint64_t start = pageNumber * kPageSize;
    if (start >= size_) continue;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kPageSize, size_ - start));
    writeAll(fd_, start, page.bytes.data(), n, path_);
    diskSize_ = std::max(diskSize_, start + n);
  }
  cache_.clear();
}

void JournaledFile::discardCachedPages() {
  cache_.clear();
  size_ = diskSize_;
}

void JournaledFile::syncToDisk() { syncFile(fd_, path_); }

void JournaledFile::refreshSize() {
  cache_.clear();
  struct stat st;
  if (::fstat(fd_, &st) != 0) ioError("examine", path_);
  size_ = diskSize_ = static_cast<std::uint64_t>(st.st_size);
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
  for (JournaledFile* f : files) {
    if (!f->writable())
      throw TableError(TableError::Kind::Access, "file " + f->path().string() + " is read-only");
    if (f->path().parent_path() != path_.parent_path())
      throw TableError(TableError::Kind::IO, "internal error: " + f->path().string() + " is not beside its journal");
  }
  files_ = files;
  for (std::size_t i = 0; i < files_.size(); ++i) {
    JournaledFile* f = files_[i];
    f->refreshSize();  // the size now on disk: other programs share these files
    f->originalSize_ = f->size_;
    f->journaled_.assign(static_cast<std::size_t>((f->originalSize_ + JournaledFile::kPageSize - 1) / JournaledFile::kPageSize), false);
    f->journal_ = this;
    f->indexInJournal_ = static_cast<int>(i);
  }
  active_ = true;
}

void Journal::createFile() {
  std::vector<std::uint8_t> header(std::begin(kMagic), std::end(kMagic));
  putU32(header, static_cast<std::uint32_t>(files_.size()));
  for (JournaledFile* f : files_) {
    const std::string name = f->path().filename().string();
    putU64(header, f->originalSize_);
    putU32(header, static_cast<std::uint32_t>(name.size()));
    header.insert(header.end(), name.begin(), name.end());
  }
  putU64(header, fnv1a(header.data(), header.size()));
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) ioError("create the journal", path_);
  writeAll(fd_, 0, header.data(), header.size(), path_);
  syncFile(fd_, path_);
  syncFolder(path_.parent_path());
}

void Journal::saveOriginal(int fileIndex, std::uint64_t offset, const std::uint8_t* data, std::size_t length) {
  const std::size_t start = buffer_.size();
  putU32(buffer_, static_cast<std::uint32_t>(fileIndex));
  putU64(buffer_, offset);
  putU32(buffer_, static_cast<std::uint32_t>(length));
  buffer_.insert(buffer_.end(), data, data + length);
  putU64(buffer_, fnv1a(buffer_.data() + start, buffer_.size() - start));
  if (buffer_.size() > kBufferLimit) flushBuffer();
}

void Journal::flushBuffer() {
  if (buffer_.empty()) return;
  if (fd_ < 0) createFile();
  struct stat st;
  if (::fstat(fd_, &st) != 0) ioError("examine", path_);
  writeAll(fd_, static_cast<std::uint64_t>(st.st_size), buffer_.data(), buffer_.size(), path_);
  buffer_.clear();
  unsynced_ = true;
}

void Journal::syncBeforeOverwrite() {
  if (fd_ < 0) createFile();
  flushBuffer();
  if (unsynced_) syncFile(fd_, path_);
  unsynced_ = false;
}

void Journal::commit() {
  if (!active_) return;
  bool anyChange = fd_ >= 0;
  for (JournaledFile* f : files_) anyChange = anyChange || !f->cache_.empty();
  if (anyChange) {
    syncBeforeOverwrite();
    for (JournaledFile* f : files_) {
      f->writeCachedPages();
      f->syncToDisk();
    }
    ::close(fd_);
    fd_ = -1;
    if (::unlink(path_.c_str()) != 0) ioError("remove the journal", path_);
    syncFolder(path_.parent_path());
  }
  finish();
}

void Journal::rollback() {
  if (!active_) return;
  for (JournaledFile* f : files_) f->discardCachedPages();
  if (fd_ >= 0) {
    flushBuffer();
    ::close(fd_);
    fd_ = -1;
    recover(path_);
    for (JournaledFile* f : files_) f->refreshSize();
  }
  finish();
}

void Journal::finish() {
  for (JournaledFile* f : files_) {
    f->journal_ = nullptr;
    f->indexInJournal_ = -1;
    f->journaled_.clear();
    f->journaled_.shrink_to_fit();
  }
  files_.clear();
  buffer_.clear();
  unsynced_ = false;
  active_ = false;
}

bool Journal::recover(const std::filesystem::path& path) {
  FdGuard journal(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (journal.get() < 0) {
    if (errno == ENOENT) return false;
    ioError("open the journal", path);
  }
  struct stat st;
  if (::fstat(journal.get(), &st) != 0) ioError("examine", path);
  const std::uint64_t journalSize = static_cast<std::uint64_t>(st.st_size);

  // A header cut short means the crash came before any table byte changed.
  std::vector<std::uint8_t> header(std::min<std::uint64_t>(journalSize, 1u << 16));
  header.resize(readAll(journal.get(), 0, header.data(), header.size(), path));
  struct Target {
    std::filesystem::path path;
    std::uint64_t originalSize;
    int fd = -1;
  };
  std::vector<Target> targets;
  std::size_t pos = sizeof kMagic;
  bool headerValid = header.size() >= pos + 4 && std::memcmp(header.data(), kMagic, sizeof kMagic) == 0;
  if (headerValid) {
    const std::uint64_t count = getLE(header.data() + pos, 4);
    pos += 4;
    for (std::uint64_t i = 0; i < count && headerValid; ++i) {
      if (header.size() < pos + 12) {
        headerValid = false;
        break;
      }
      const std::uint64_t size = getLE(header.data() + pos, 8);
      const std::uint64_t nameLength = getLE(header.data() + pos + 8, 4);
      pos += 12;
      if (header.size() < pos + nameLength) {
        headerValid = false;
        break;
      }
      std::string name(reinterpret_cast<const char*>(header.data() + pos), static_cast<std::size_t>(nameLength));
      pos += static_cast<std::size_t>(nameLength);
      // Only files beside the journal: never one a name reaches elsewhere.
      if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        headerValid = false;
        break;
      }
      targets.push_back({path.parent_path() / name, size});
    }
    headerValid = headerValid && header.size() >= pos + 8 && getLE(header.data() + pos, 8) == fnv1a(header.data(), pos);
    pos += 8;
  }
  if (!headerValid) {
    if (::unlink(path.c_str()) != 0) ioError("remove the journal", path);
    syncFolder(path.parent_path());
    return true;
  }

  struct Closer {
    std::vector<Target>& targets;
    ~Closer() {
      for (auto& t : targets)
        if (t.fd >= 0) ::close(t.fd);
    }
  } closer{targets};
  for (auto& t : targets) {
    t.fd = ::open(t.path.c_str(), O_RDWR | O_CLOEXEC);
    if (t.fd < 0)
      ioError("restore (from the journal " + path.filename().string() + " left by an interrupted write)", t.path);
  }

  std::uint64_t offset = pos;
  std::vector<std::uint8_t> record;
  while (offset + 16 <= journalSize) {
    std::uint8_t head[16];
    if (readAll(journal.get(), offset, head, 16, path) < 16) break;
    const std::uint64_t index = getLE(head, 4);
    const std::uint64_t at = getLE(head + 4, 8);
    const std::uint64_t length = getLE(head + 12, 4);
    if (index >= targets.size() || length > (1u << 24) || offset + 16 + length + 8 > journalSize) break;
    record.resize(16 + static_cast<std::size_t>(length) + 8);
    std::memcpy(record.data(), head, 16);
    if (readAll(journal.get(), offset + 16, record.data() + 16, record.size() - 16, path) < record.size() - 16) break;
    const std::size_t body = 16 + static_cast<std::size_t>(length);
    if (getLE(record.data() + body, 8) != fnv1a(record.data(), body)) break;
    Target& t = targets[static_cast<std::size_t>(index)];
    writeAll(t.fd, at, record.data() + 16, static_cast<std::size_t>(length), t.path);
    offset += record.size();
  }
  for (auto& t : targets) {
    if (::ftruncate(t.fd, static_cast<off_t>(t.originalSize)) != 0) ioError("truncate", t.path);
    syncFile(t.fd, t.path);
  }
  if (::unlink(path.c_str()) != 0) ioError("remove the journal", path);
  syncFolder(path.parent_path());
  return true;
}

}  // namespace storage
