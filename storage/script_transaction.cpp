#include "storage/script_transaction.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <set>

#include "storage/ascii_case.h"
#include "storage/errors.h"
#include "storage/journal.h"
#include "storage/os_file.h"
#include "storage/table_lock.h"
#include "storage/value.h"

namespace fs = std::filesystem;

namespace storage {

namespace {

// Record layout (little-endian):
//   header: magic[16] · u64 folder device · u64 folder inode · u64 id · u64 checksum
//   entries: u32 payload length · payload · u64 checksum (run on from the one before)
//   payload: name of the table · u32 file count · per file (name · u64 size ·
//            i64 mtime seconds · i64 mtime nanoseconds · u64 before-image
//            device · u64 inode · i64 ctime seconds · i64 ctime nanoseconds)
//   a name: u16 length · bytes
constexpr char kMagic[16] = {'T', 'e', 's', 's', 'a', 'l', 'i', 'n', 'e', ' ', 's', 'c', 'r', 'p', '1', '\0'};
constexpr std::size_t kHeaderSize = 16 + 8 * 4;
constexpr std::uint64_t kHashSeed = 0xcbf29ce484222325ull;
constexpr std::size_t kMaxEntry = 1u << 16;
constexpr std::size_t kCopyBuffer = 1u << 20;

std::uint64_t fnv1a(const std::uint8_t* data, std::size_t length, std::uint64_t hash) {
  for (std::size_t i = 0; i < length; ++i) {
    hash ^= data[i];
    hash *= 0x100000001b3ull;
  }
  return hash;
}

void putU64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void putU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void putName(std::vector<std::uint8_t>& out, const std::string& name) {
  out.push_back(static_cast<std::uint8_t>(name.size()));
  out.push_back(static_cast<std::uint8_t>(name.size() >> 8));
  out.insert(out.end(), name.begin(), name.end());
}

// Reads a payload, throwing std::out_of_range past its end.
class Reader {
 public:
  explicit Reader(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  std::uint64_t u(int n) {
    if (at_ + static_cast<std::size_t>(n) > bytes_.size()) throw std::out_of_range("entry");
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(bytes_[at_ + static_cast<std::size_t>(i)]) << (8 * i);
    at_ += static_cast<std::size_t>(n);
    return v;
  }
  std::string name() {
    const std::size_t length = u(2);
    if (at_ + length > bytes_.size()) throw std::out_of_range("entry");
    std::string s(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), bytes_.begin() + static_cast<std::ptrdiff_t>(at_ + length));
    at_ += length;
    return s;
  }
  bool done() const { return at_ == bytes_.size(); }

 private:
  const std::vector<std::uint8_t>& bytes_;
  std::size_t at_ = 0;
};

[[noreturn]] void ioError(const std::string& what, const fs::path& file) {
  throw TableError(TableError::Kind::IO, "cannot " + what + " " + file.string() + ": " + std::strerror(errno));
}

// A record recovery will not use: nothing has been changed.
[[noreturn]] void untrusted(const fs::path& record, const std::string& why) {
  throw TableError(TableError::Kind::Corruption,
                   "the script record " + record.string() + " was not used: " + why +
                       ". No file was changed; if no program is running a script on this folder, move the record "
                       "and the .tsb files beside its tables away");
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

void writeAll(int fd, std::uint64_t offset, const void* data, std::size_t length, const fs::path& file) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (length > 0) {
    const ssize_t n = ::pwrite(fd, p, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ioError("write", file);
    p += n;
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::size_t>(n);
  }
}

void syncFile(int fd, const fs::path& file) {
  if (::fsync(fd) != 0) ioError("flush", file);
}

// Copies all of `from` over `to` from their start, through the kernel (a
// shared-extent clone where the file system has them, else an in-kernel
// copy) or a fixed buffer; `to` keeps its inode and is cut to `size`.
void copyContents(int from, const fs::path& fromPath, int to, const fs::path& toPath, std::uint64_t size) {
  if (size > 0 && ::ioctl(to, FICLONE, from) == 0) {
    if (::ftruncate(to, static_cast<off_t>(size)) != 0) ioError("truncate", toPath);
    return;
  }
  std::uint64_t done = 0;
  bool inKernel = true;
  std::vector<std::uint8_t> buffer;
  while (done < size) {
    if (inKernel) {
      loff_t in = static_cast<loff_t>(done), out = static_cast<loff_t>(done);
      const ssize_t n = ::copy_file_range(from, &in, to, &out, static_cast<std::size_t>(size - done), 0);
      if (n > 0) {
        done += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == ENOSPC || errno == EDQUOT || errno == EFBIG || errno == EIO)) ioError("write", toPath);
      inKernel = false;  // not offered here (or cut short): the buffer then
      buffer.resize(kCopyBuffer);
      continue;
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyBuffer, size - done));
    const ssize_t n = ::pread(from, buffer.data(), want, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      ioError("read", fromPath);
    }
    writeAll(to, done, buffer.data(), static_cast<std::size_t>(n), toPath);
    done += static_cast<std::uint64_t>(n);
  }
  if (::ftruncate(to, static_cast<off_t>(size)) != 0) ioError("truncate", toPath);
}

fs::path beforeImageOf(const fs::path& file) { return fs::path(file.string() + kBeforeImageSuffix); }

// The copy of `name`, a file `table` keeps: `<name>.tsb` for a file of its
// family, `<table>.<name>.tsb` for an index file of another name, which
// the name then ties to the table.
fs::path copyOf(const fs::path& table, const std::string& name) {
  if (inTableFamily(table, name)) return beforeImageOf(table.parent_path() / name);
  return table.parent_path() / (table.filename().string() + "." + name + kBeforeImageSuffix);
}

// Whether `name` may be a file `table` keeps: its family, or beside a .dbf
// an index file of any name (journal.h, journalMayHold).
bool keptBy(const fs::path& table, const std::string& name) { return journalMayHold(table, name); }

bool isRecordName(const std::string& name) {
  const std::string prefix = kScriptRecordPrefix, suffix = kScriptRecordSuffix;
  return name.size() == prefix.size() + 16 + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix);
}

// A bare name: no folder, nothing that leaves the folder.
bool bareName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

bool isTableName(const std::string& name) {
  const std::string ext = asciiLower(fs::path(name).extension().string());
  return bareName(name) && (ext == ".db" || ext == ".dbf");
}

// The regular files of `table`'s family in its folder (the table itself included).
std::vector<std::string> familyFiles(const fs::path& table) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(table.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    struct stat st;
    if (inTableFamily(table, name) && ::lstat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
      names.push_back(name);
  }
  // The table's own file first: its copy is the sign that the others may
  // have one (see hasScriptLeftovers), so it is made first and goes last.
  std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    const std::string own = table.filename().string();
    return a == own ? b != own : (b == own ? false : a < b);
  });
  return names;
}

// The before-images of this process's running scripts: theirs to settle.
std::mutex liveMutex;
std::set<fs::path> liveBeforeImages;

bool isLive(const fs::path& beforeImage) {
  const std::lock_guard lock(liveMutex);
  return liveBeforeImages.count(beforeImage.lexically_normal()) > 0;
}

void setLive(const fs::path& beforeImage, bool live) {
  const std::lock_guard lock(liveMutex);
  if (live) liveBeforeImages.insert(beforeImage.lexically_normal());
  else liveBeforeImages.erase(beforeImage.lexically_normal());
}

// The before-images beside `table`, of its family's files.
std::vector<fs::path> beforeImagesBeside(const fs::path& table) {
  std::vector<fs::path> found;
  const std::string suffix = kBeforeImageSuffix;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(table.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() <= suffix.size() || !name.ends_with(suffix)) continue;
    const std::string base = name.substr(0, name.size() - suffix.size());
    const std::string prefix = table.filename().string() + ".";
    const bool family = inTableFamily(table, base);
    const bool other = base.starts_with(prefix) && keptBy(table, base.substr(prefix.size())) &&
                       !inTableFamily(table, base.substr(prefix.size()));
    if (!family && !other) continue;
    struct stat st;
    if (::lstat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) found.push_back(entry.path());
  }
  return found;
}

}  // namespace

struct ScriptTransaction::Entry {
  struct File {
    std::string name;
    std::uint64_t size = 0;
    std::int64_t mtimeSec = 0, mtimeNsec = 0;
    std::uint64_t imageDevice = 0, imageInode = 0;
    std::int64_t imageCtimeSec = 0, imageCtimeNsec = 0;
  };
  std::string table;
  std::vector<File> files;

  std::vector<std::uint8_t> payload() const {
    std::vector<std::uint8_t> out;
    putName(out, table);
    putU32(out, static_cast<std::uint32_t>(files.size()));
    for (const File& f : files) {
      putName(out, f.name);
      putU64(out, f.size);
      putU64(out, static_cast<std::uint64_t>(f.mtimeSec));
      putU64(out, static_cast<std::uint64_t>(f.mtimeNsec));
      putU64(out, f.imageDevice);
      putU64(out, f.imageInode);
      putU64(out, static_cast<std::uint64_t>(f.imageCtimeSec));
      putU64(out, static_cast<std::uint64_t>(f.imageCtimeNsec));
    }
    return out;
  }
  static Entry parse(const std::vector<std::uint8_t>& payload) {
    Reader in(payload);
    Entry e;
    e.table = in.name();
    const std::uint64_t count = in.u(4);
    if (count > 64) throw std::out_of_range("entry");
    for (std::uint64_t i = 0; i < count; ++i) {
      File f;
      f.name = in.name();
      f.size = in.u(8);
      f.mtimeSec = static_cast<std::int64_t>(in.u(8));
      f.mtimeNsec = static_cast<std::int64_t>(in.u(8));
      f.imageDevice = in.u(8);
      f.imageInode = in.u(8);
      f.imageCtimeSec = static_cast<std::int64_t>(in.u(8));
      f.imageCtimeNsec = static_cast<std::int64_t>(in.u(8));
      e.files.push_back(std::move(f));
    }
    if (!in.done()) throw std::out_of_range("entry");
    return e;
  }
};

namespace {

using Entry = ScriptTransaction::Entry;

// A record read and checked: the tables it names and how to put them back.
struct Record {
  fs::path path;
  std::vector<Entry> entries;
};

std::vector<std::uint8_t> readWhole(int fd, const fs::path& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) ioError("read", path);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

// Reads the record at `path` and checks everything it names (see the top of
// the header). An empty optional: a record cut short before its header was
// whole, which names nothing. Throws through untrusted().
std::optional<Record> readRecord(const fs::path& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    ioError("open", path);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) untrusted(path, "it is not a regular file");
  const std::vector<std::uint8_t> bytes = readWhole(fd.get(), path);
  if (bytes.size() < kHeaderSize) return std::nullopt;
  if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) untrusted(path, "it is not a script record of this program");
  auto le = [&](std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(bytes[at + static_cast<std::size_t>(i)]) << (8 * i);
    return v;
  };
  std::uint64_t chain = fnv1a(bytes.data(), kHeaderSize - 8, kHashSeed);
  if (le(kHeaderSize - 8) != chain) untrusted(path, "its header is damaged");
  struct stat folder;
  if (::stat(path.parent_path().c_str(), &folder) != 0 || le(16) != folder.st_dev || le(24) != folder.st_ino)
    untrusted(path, "it was written in another folder (a copy of the folder, or one restored from a backup)");
  Record record{path, {}};
  std::size_t at = kHeaderSize;
  // An entry cut short, or failing its checksum, was being written when the
  // crash came: it was never synced, and its table was not yet touched.
  while (at + 4 <= bytes.size()) {
    const std::size_t length = static_cast<std::size_t>(le(at) & 0xffffffffu);
    if (length > kMaxEntry || at + 4 + length + 8 > bytes.size()) break;
    const std::uint64_t next = fnv1a(bytes.data() + at, 4 + length, chain);
    if (le(at + 4 + length) != next) break;
    const std::vector<std::uint8_t> payload(bytes.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                            bytes.begin() + static_cast<std::ptrdiff_t>(at + 4 + length));
    Entry entry;
    try {
      entry = Entry::parse(payload);
    } catch (const std::out_of_range&) {
      untrusted(path, "an entry of it is damaged");
    }
    const fs::path table = path.parent_path() / entry.table;
    if (!isTableName(entry.table)) untrusted(path, "it names " + printable(entry.table) + ", which is no table of this folder");
    if (entry.files.empty()) untrusted(path, "it names no file of " + entry.table);
    for (const Entry::File& f : entry.files) {
      if (!bareName(f.name) || !keptBy(table, f.name))
        untrusted(path, "it names " + printable(f.name) + ", which is no file of " + entry.table);
      const fs::path image = copyOf(table, f.name);
      struct stat is;
      if (::lstat(image.c_str(), &is) != 0) untrusted(path, "the copy " + image.string() + " it names is not there");
      if (!S_ISREG(is.st_mode) || is.st_nlink != 1 || is.st_dev != f.imageDevice || is.st_ino != f.imageInode ||
          static_cast<std::uint64_t>(is.st_size) != f.size || is.st_ctim.tv_sec != f.imageCtimeSec ||
          is.st_ctim.tv_nsec != f.imageCtimeNsec)
        untrusted(path, "the copy " + image.string() + " is not the one it made");
    }
    record.entries.push_back(std::move(entry));
    chain = next;
    at += 4 + length + 8;
  }
  return record;
}

bool names(const Record& record, const fs::path& table) {
  const std::string name = table.filename().string();
  return std::any_of(record.entries.begin(), record.entries.end(), [&](const Entry& e) { return e.table == name; });
}

// The records of the folder whose writer is gone (a live one keeps a lock
// on its record).
std::vector<fs::path> deadRecordsIn(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (!isRecordName(entry.path().filename().string())) continue;
    if (!fileIsLocked(entry.path())) found.push_back(entry.path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Puts one table back from its entry: every file from its copy, in place,
// at its old size and time; the family files the script made, and what an
// interrupted statement left (journals, intents, new versions, unread),
// removed. For the holder of the table's exclusive lock.
void putBack(const fs::path& folder, const Entry& entry) {
  const fs::path table = folder / entry.table;
  std::set<std::string> kept;
  for (const Entry::File& f : entry.files) {
    kept.insert(f.name);
    const fs::path file = folder / f.name, image = copyOf(table, f.name);
    const Fd from(::open(image.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (from.get() < 0) ioError("open", image);
    const Fd to(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (to.get() < 0) ioError("open", file);
    copyContents(from.get(), image, to.get(), file, f.size);
    const timespec times[2] = {{0, UTIME_OMIT}, {f.mtimeSec, f.mtimeNsec}};
    ::futimens(to.get(), times);
    syncFile(to.get(), file);
  }
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    const std::string base = leftoverOf(name);
    const bool made = inTableFamily(table, name) && !kept.count(name);
    const bool left = !base.empty() && inTableFamily(table, base);
    struct stat st;
    if ((made || left) && ::lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) removeFile(e.path());
  }
  syncFolder(folder);
}

void removeBeforeImages(const fs::path& folder, const Entry& entry) {
  for (auto f = entry.files.rbegin(); f != entry.files.rend(); ++f) {
    const fs::path image = copyOf(folder / entry.table, f->name);
    ::unlink(image.c_str());
    setLive(image, false);
  }
}

// Puts back every table of a dead record, then removes it and the copies.
// The caller holds every table's exclusive lock.
void rollBackRecord(const Record& record) {
  const fs::path folder = record.path.parent_path();
  for (const Entry& entry : record.entries) putBack(folder, entry);
  removeFile(record.path);
  syncFolder(folder);
  for (const Entry& entry : record.entries) removeBeforeImages(folder, entry);
  syncFolder(folder);
}

}  // namespace

ScriptTransaction::ScriptTransaction(fs::path folder) : folder_(std::move(folder)) {}

ScriptTransaction::~ScriptTransaction() {
  if (!finished_) {
    try {
      rollback();
    } catch (...) {
    }
  }
  if (recordFd_ >= 0) ::close(recordFd_);
}

bool ScriptTransaction::enlisted(const fs::path& table) const {
  const std::string name = table.filename().string();
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.table == name; });
}

std::vector<fs::path> ScriptTransaction::tables() const {
  std::vector<fs::path> out;
  for (const Entry& e : entries_) out.push_back(folder_ / e.table);
  return out;
}

void ScriptTransaction::enlist(const fs::path& table, const std::vector<std::string>& otherFiles) {
  if (finished_) throw TableError(TableError::Kind::NotSupported, "the script transaction has ended");
  if (enlisted(table)) return;
  std::error_code ec;
  if (!fs::equivalent(table.parent_path(), folder_, ec))
    throw TableError(TableError::Kind::NotSupported,
                     "table " + table.string() + " is in another folder: a script that runs as one step changes "
                     "only tables of its own folder (" + folder_.string() + ")");
  Entry entry;
  entry.table = table.filename().string();
  std::vector<std::string> kept = familyFiles(table);
  if (kept.empty() || kept.front() != entry.table)
    throw TableError(TableError::Kind::NotSupported,
                     "table " + table.string() + " is not a regular file of the folder (a link?): a script that "
                     "runs as one step cannot keep a copy of it");
  for (const std::string& name : otherFiles) {
    if (!bareName(name) || !keptBy(table, name) || std::find(kept.begin(), kept.end(), name) != kept.end()) continue;
    struct stat st;
    if (::lstat((folder_ / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      throw TableError(TableError::Kind::NotSupported, "index file " + (folder_ / name).string() +
                                                           " is not a regular file: a script that runs as one step "
                                                           "cannot keep a copy of it");
    kept.push_back(name);
  }
  try {
    for (const std::string& name : kept) {
      const fs::path file = folder_ / name, image = copyOf(table, name);
      const Fd from(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      if (from.get() < 0) ioError("open", file);
      struct stat st;
      if (::fstat(from.get(), &st) != 0) ioError("read", file);
      setLive(image, true);
      const Fd to(::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
      if (to.get() < 0) ioError("create", image);
      copyContents(from.get(), file, to.get(), image, static_cast<std::uint64_t>(st.st_size));
      syncFile(to.get(), image);
      struct stat is;
      if (::fstat(to.get(), &is) != 0) ioError("read", image);
      Entry::File f;
      f.name = name;
      f.size = static_cast<std::uint64_t>(st.st_size);
      f.mtimeSec = st.st_mtim.tv_sec;
      f.mtimeNsec = st.st_mtim.tv_nsec;
      f.imageDevice = is.st_dev;
      f.imageInode = is.st_ino;
      f.imageCtimeSec = is.st_ctim.tv_sec;
      f.imageCtimeNsec = is.st_ctim.tv_nsec;
      entry.files.push_back(std::move(f));
    }
    syncFolder(folder_);
    if (recordFd_ < 0) createRecord();
    appendToRecord(entry);
  } catch (...) {
    // The table is untouched: its copies go, and the record does not name it.
    std::reverse(kept.begin(), kept.end());
    for (const std::string& name : kept) {
      const fs::path image = copyOf(table, name);
      if (!isLive(image)) continue;
      ::unlink(image.c_str());
      setLive(image, false);
    }
    throw;
  }
  entries_.push_back(std::move(entry));
}

// The record, locked while we live: a process that finds it unlocked knows
// its writer is gone. Made after the first table's copies: a record is only
// ever found beside a copy, whose table's next open settles it.
void ScriptTransaction::createRecord() {
  std::random_device random;
  const std::uint64_t id = (static_cast<std::uint64_t>(random()) << 32) ^ random() ^
                           static_cast<std::uint64_t>(::getpid());
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(id));
  const fs::path record = folder_ / (std::string(kScriptRecordPrefix) + hex + kScriptRecordSuffix);
  // Made unnamed, locked and synced, then given its name: a record is
  // never found half made or unlocked while its writer lives.
  int fd = ::open(folder_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
  const bool unnamed = fd >= 0;
  if (!unnamed) fd = ::open(record.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) ioError("create", record);
  recordFd_ = fd;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  try {
    if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) ioError("lock", record);
    struct stat folder;
    if (::stat(folder_.c_str(), &folder) != 0) ioError("read the folder", folder_);
    std::vector<std::uint8_t> header(kMagic, kMagic + sizeof kMagic);
    putU64(header, folder.st_dev);
    putU64(header, folder.st_ino);
    putU64(header, id);
    chain_ = fnv1a(header.data(), header.size(), kHashSeed);
    putU64(header, chain_);
    writeAll(fd, 0, header.data(), header.size(), record);
    syncFile(fd, record);
    if (unnamed) {
      const std::string self = "/proc/self/fd/" + std::to_string(fd);
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, record.c_str(), AT_SYMLINK_FOLLOW) != 0) ioError("create", record);
    }
    record_ = record;
    syncFolder(folder_);
  } catch (...) {
    if (!unnamed || !record_.empty()) ::unlink(record.c_str());
    ::close(fd);
    recordFd_ = -1;
    record_.clear();
    throw;
  }
}

void ScriptTransaction::appendToRecord(const Entry& entry) {
  const std::vector<std::uint8_t> payload = entry.payload();
  std::vector<std::uint8_t> bytes;
  putU32(bytes, static_cast<std::uint32_t>(payload.size()));
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  const std::uint64_t next = fnv1a(bytes.data(), bytes.size(), chain_);
  putU64(bytes, next);
  struct stat st;
  if (::fstat(recordFd_, &st) != 0) ioError("read", record_);
  writeAll(recordFd_, static_cast<std::uint64_t>(st.st_size), bytes.data(), bytes.size(), record_);
  syncFile(recordFd_, record_);
  chain_ = next;
}

void ScriptTransaction::commit() {
  if (finished_) return;
  if (recordFd_ >= 0) {
    // Removing the record is the commit: from here the copies are leftovers,
    // and nothing may roll the tables back (a crash then would leave them
    // half put back with no record to finish the work).
    removeFile(record_);
    finished_ = true;
    ::close(recordFd_);
    recordFd_ = -1;
    try {
      syncFolder(folder_);
      for (const Entry& entry : entries_) removeBeforeImages(folder_, entry);
      syncFolder(folder_);
    } catch (const TableError&) {
      // The next open removes what is left.
    }
  }
  finished_ = true;
}

void ScriptTransaction::rollback() {
  if (finished_) return;
  finished_ = true;  // once tried, the next open finishes what this could not
  if (recordFd_ < 0) return;
  try {
    for (const Entry& entry : entries_) putBack(folder_, entry);
    removeFile(record_);
  } catch (...) {
    // Left to the next open, by any process, this one included: the record
    // unlocked and the copies no longer this process's own.
    ::close(recordFd_);
    recordFd_ = -1;
    for (const Entry& entry : entries_)
      for (const Entry::File& f : entry.files) setLive(copyOf(folder_ / entry.table, f.name), false);
    throw;
  }
  syncFolder(folder_);
  ::close(recordFd_);
  recordFd_ = -1;
  for (const Entry& entry : entries_) removeBeforeImages(folder_, entry);
  syncFolder(folder_);
}

bool hasScriptLeftovers(const fs::path& table) {
  const fs::path image = beforeImageOf(table);
  struct stat st;
  return ::lstat(image.c_str(), &st) == 0 && !isLive(image);
}

fs::path scriptRecordOf(const fs::path& table) {
  for (const fs::path& path : deadRecordsIn(table.parent_path())) {
    const std::optional<Record> record = readRecord(path);
    if (record && names(*record, table)) return path;
  }
  return {};
}

void recoverScript(const fs::path& table) {
  const fs::path folder = table.parent_path();
  // The record first, then the locks of all its tables in name order, then
  // the record again: another process may have put them back meanwhile.
  std::optional<Record> found;
  bool removed = false;
  for (const fs::path& path : deadRecordsIn(folder)) {
    std::optional<Record> record = readRecord(path);
    if (!record || record->entries.empty()) {
      // Its writer died before it named a table: nothing to put back.
      removed = ::unlink(path.c_str()) == 0 || removed;
      continue;
    }
    if (names(*record, table)) {
      found = std::move(record);
      break;
    }
  }
  std::vector<fs::path> tables{table};
  if (found)
    for (const Entry& e : found->entries) tables.push_back(folder / e.table);
  std::sort(tables.begin(), tables.end());
  tables.erase(std::unique(tables.begin(), tables.end()), tables.end());
  std::vector<std::unique_ptr<TableLock>> locks;
  for (const fs::path& t : tables) {
    locks.push_back(std::make_unique<TableLock>(t));
    locks.back()->acquire(LockMode::Exclusive);
  }
  if (found) {
    std::optional<Record> again = readRecord(found->path);
    if (again && !fileIsLocked(again->path)) rollBackRecord(*again);
  }
  // What no record names is a leftover of a script that ended (or that had
  // only begun to copy the table): the table is as that script left it.
  if (scriptRecordOf(table).empty()) {
    for (const fs::path& image : beforeImagesBeside(table))
      if (!isLive(image) && image != beforeImageOf(table)) removed = ::unlink(image.c_str()) == 0 || removed;
    if (removed) syncFolder(folder);
    removed = ::unlink(beforeImageOf(table).c_str()) == 0 || removed;
    if (removed) syncFolder(folder);
  }
}

}  // namespace storage
