#include "storage/table_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "storage/ascii_case.h"
#include "storage/errors.h"

namespace fs = std::filesystem;

namespace storage {

namespace {

std::chrono::milliseconds& overriddenWait() {
  static std::chrono::milliseconds wait{-1};
  return wait;
}

// One byte per table in the folder's lock file. FNV-1a over the lower-cased
// name, kept below 2^62 so that any offset is a valid off_t.
off_t ourOffset(const fs::path& table) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : storage::asciiLower(table.filename().string())) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return static_cast<off_t>(h >> 2);
}

// OFD lock without waiting. False when another holder conflicts.
bool setLock(int fd, short type, off_t start, off_t length) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = length;
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// The conventional lock regions of the dBASE family on the .dbf, as the
// Harbour project documents them for the programs it stays compatible with
// (harbour/core doc/locks.txt, "Locking schemes used with DBF files", and
// the DBF_LOCKPOS_/DBF_FLCKSIZE_ constants of its include/hbrdddbf.h). Each
// scheme has a header (append) lock at its base, record n one byte beside
// it, and a file lock over the records' bytes:
//  Clipper DBFNTX, CL53 DBFCDX, COMIX: base 1,000,000,000, record n at
//    base + n, file lock over 1,000,000,000 bytes after the base;
//  CL52 DBFCDX, SIx, FoxPro CDX without a structural index: 0x40000000 +
//    record offset, file lock 0x3ffffffd bytes;
//  [Visual] FoxPro with a structural index: header 0x7ffffffe, record n at
//    0x7ffffffe - n, file lock 0x07ffffff bytes below it;
//  Clipper ntxlock2 and Harbour 32-bit: base 4,000,000,000, up to 2^32;
//  Harbour 64-bit (its lock scheme 5): base 0x7f00000000000000, record n at
//    base + n, file lock 0xfffffffe bytes after the base.
// The first three make one run [1,000,000,000, 0x7fffffff). Byte 0x7fffffff
// is the shared/exclusive open mark (a read lock by every program that has
// the table open shared, a write lock by one that has it exclusive), so a
// writer of ours holds it shared. Samba maps Windows clients' byte-range
// locks onto the same fcntl ranges. Borland's own dBASE scheme is not
// published; it is not covered.
struct Region {
  off_t start;
  off_t length;  // 0: to the end of every possible file
};
constexpr Region kXbaseRegions[] = {
    {1000000000, 0x7fffffff - 1000000000},
    {4000000000LL, 4294967296LL - 4000000000LL},
    {0x7f00000000000000LL, 0xffffffffLL},
};
constexpr off_t kXbaseOpenMark = 0x7fffffff;

bool isDbase(const fs::path& table) { return storage::asciiLower(table.extension().string()) == ".dbf"; }

// Lock files the classic Paradox engine keeps in a folder it uses.
bool paradoxFolderInUse(const fs::path& table) {
  const std::string own = storage::asciiLower(table.stem().string()) + ".lck";
  std::error_code ec;
  for (fs::directory_iterator it(table.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = storage::asciiLower(it->path().filename().string());
    if ((name == "pdoxusrs.lck" || name == "paradox.lck" || name == own) && fileIsLocked(it->path())) return true;
  }
  return false;
}

}  // namespace

std::chrono::milliseconds lockWait() {
  if (overriddenWait().count() >= 0) return overriddenWait();
  if (const char* env = std::getenv("TESSALINE_LOCK_WAIT_MS")) {
    char* end = nullptr;
    const long long ms = std::strtoll(env, &end, 10);
    if (end != env && *end == '\0' && ms >= 0) return std::chrono::milliseconds(ms);
  }
  return kDefaultLockWait;
}

void setLockWait(std::chrono::milliseconds wait) { overriddenWait() = wait; }

bool fileIsLocked(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno != ENOENT;  // unreadable: cannot show it is free
  struct flock fl {};
  fl.l_type = F_WRLCK;  // conflicts with any lock, read or write
  fl.l_whence = SEEK_SET;
  const bool locked = ::fcntl(fd, F_OFD_GETLK, &fl) != 0 || fl.l_type != F_UNLCK;
  ::close(fd);
  return locked;
}

TableLock::TableLock(fs::path table) : table_(std::move(table)) {}

TableLock::~TableLock() {
  if (folderFd_ >= 0) ::close(folderFd_);  // drops its locks
  if (tableFd_ >= 0) ::close(tableFd_);
}

fs::path TableLock::lockFile() const {
  return (table_.has_parent_path() ? table_.parent_path() : fs::path(".")) / kLockFileName;
}

bool TableLock::lockFileIsCurrent() const {
  struct stat held {}, named {};
  if (!lockFileOpened_) return false;
  if (folderFd_ < 0) return ::lstat(lockFile().c_str(), &named) != 0;  // none then, none now
  return ::fstat(folderFd_, &held) == 0 && ::lstat(lockFile().c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

void TableLock::openLockFile() {
  if (folderFd_ >= 0) ::close(folderFd_);  // holds no lock of ours: nothing is held
  folderFd_ = -1;
  gateClosed_ = false;  // closed on the descriptor just closed, if at all
  lockFileOpened_ = true;
  const fs::path file = lockFile();
  auto refuse = [&](const std::string& why) {
    throw TableError(TableError::Kind::Access, "cannot lock table " + table_.string() + ": lock file " + file.string() +
                                                   " " + why);
  };
  folderFd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (folderFd_ < 0 && (errno == EACCES || errno == EROFS || errno == EPERM))
    folderFd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (folderFd_ < 0) {
    // A read-only folder without one, or one we may not read: nothing of
    // ours writes the tables through it.
    if (errno == ENOENT || errno == EACCES || errno == EROFS || errno == EPERM) return;
    if (errno == ELOOP) refuse("is a symbolic link; remove it");
    refuse(std::string("cannot be opened: ") + std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(folderFd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    const bool linked = S_ISREG(st.st_mode) && st.st_nlink > 1;
    ::close(folderFd_);
    folderFd_ = -1;
    lockFileOpened_ = false;
    // A second name may make it another file of the user's, whose mode we
    // would change below.
    refuse(linked ? "has other names (hard links); remove it while no program uses the folder"
                  : "is not a regular file; remove it");
  }
  // Every user who writes the folder's tables must be able to lock it.
  if (st.st_uid == ::geteuid() && (st.st_mode & 0666) != 0666) ::fchmod(folderFd_, 0666);
}

bool TableLock::tryOurs(LockMode mode) {
  if (folderFd_ < 0) {
    if (mode != LockMode::Shared)  // writing, or putting a journal back
      throw TableError(TableError::Kind::Access, "cannot lock table " + table_.string() +
                                                     (mode == LockMode::Exclusive ? " to put back its interrupted write" : "") +
                                                     ": its folder is read-only");
    return true;  // nothing of ours can write here
  }
  // A waiting writer closes the gate byte beside the table's byte, and a
  // reader passes the gate before it takes the table's byte: readers that
  // keep overlapping cannot hold a writer off for ever.
  const off_t table = ourOffset(table_), gate = table + 1;
  auto lock = [&](short type, off_t at) {
    if (setLock(folderFd_, type, at, 1)) return true;
    if (errno == EBADF)
      throw TableError(TableError::Kind::Access, "cannot lock table " + table_.string() + ": lock file " +
                                                     kLockFileName + " of its folder is not writable");
    if (errno != EAGAIN && errno != EACCES)
      throw TableError(TableError::Kind::IO, "cannot lock table " + table_.string() + ": " + std::strerror(errno));
    return false;
  };
  if (mode == LockMode::Shared) {
    if (mode_ == LockMode::Exclusive || mode_ == LockMode::Write) return lock(F_RDLCK, table);  // a downgrade
    if (!lock(F_RDLCK, gate)) return false;
    const bool ok = lock(F_RDLCK, table);
    setLock(folderFd_, F_UNLCK, gate, 1);
    return ok;
  }
  if (mode_ == LockMode::Exclusive || mode_ == LockMode::Write) return true;  // held already
  if (!gateClosed_ && !lock(F_WRLCK, gate)) return false;  // another writer waits first
  gateClosed_ = true;
  if (!lock(F_WRLCK, table)) return false;  // the gate stays closed while we wait
  openGate();
  return true;
}

void TableLock::openGate() {
  if (gateClosed_ && folderFd_ >= 0) setLock(folderFd_, F_UNLCK, ourOffset(table_) + 1, 1);
  gateClosed_ = false;
}

bool TableLock::tryForeign() {
  if (!isDbase(table_)) return !paradoxFolderInUse(table_);
  if (tableFd_ < 0) {
    tableFd_ = ::open(table_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    // A file we may not write is refused by the table itself, with its reason.
    if (tableFd_ < 0) return true;
  }
  bool ok = ::flock(tableFd_, LOCK_SH | LOCK_NB) == 0 && setLock(tableFd_, F_RDLCK, kXbaseOpenMark, 1);
  for (const Region& r : kXbaseRegions) ok = ok && setLock(tableFd_, F_WRLCK, r.start, r.length);
  if (!ok) releaseForeign();
  return ok;
}

void TableLock::releaseForeign() {
  if (tableFd_ < 0) return;
  ::close(tableFd_);  // drops its OFD locks and its flock
  tableFd_ = -1;
}

void TableLock::acquire(LockMode mode) {
  if (mode == LockMode::None) return release();
  if (mode == mode_) return;
  if (mode_ == LockMode::Write) releaseForeign();
  if (mode_ == LockMode::Shared) release();  // no upgrade in place: two upgraders would wait on each other
  const LockMode before = mode_;
  const auto deadline = std::chrono::steady_clock::now() + lockWait();
  thread_local std::minstd_rand jitter{static_cast<unsigned>(::getpid())};
  while (true) {
    // Holding nothing, we check that the lock file is still the folder's:
    // a folder removed and copied back (a backup restored) has a new one,
    // which the other programs lock from then on.
    if (before == LockMode::None && !lockFileIsCurrent()) openLockFile();
    if (tryOurs(mode)) {
      const bool foreign = mode != LockMode::Write || tryForeign();
      // Replaced while we took it: ours would be a lock of a removed file.
      const bool current = before != LockMode::None || lockFileIsCurrent();
      if (foreign && current) {
        mode_ = mode;
        return;
      }
      if (foreign) releaseForeign();
      // Ours back to what it was: holding it while we wait for a foreign
      // program would stall our other processes for nothing.
      openGate();
      if (folderFd_ >= 0) {
        if (before == LockMode::None) setLock(folderFd_, F_UNLCK, ourOffset(table_), 1);
        else setLock(folderFd_, before == LockMode::Shared ? F_RDLCK : F_WRLCK, ourOffset(table_), 1);
      }
      if (!current) continue;  // at once, through the new lock file
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      openGate();
      throw TableError(TableError::Kind::InUse, "table " + table_.string() + " is in use by another program");
    }
    // Short, uneven naps: a waiter soon finds the gap between two
    // statements of a busy writer.
    std::this_thread::sleep_for(std::chrono::microseconds(500 + jitter() % 2000));
  }
}

void TableLock::release() {
  releaseForeign();
  openGate();
  if (folderFd_ >= 0 && mode_ != LockMode::None) setLock(folderFd_, F_UNLCK, ourOffset(table_), 1);
  mode_ = LockMode::None;
}

}  // namespace storage
