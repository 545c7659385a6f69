#include "storage/table_lock.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "storage/ascii_case.h"
#include "storage/errors.h"

namespace fs = std::filesystem;

namespace storage {

namespace {

std::chrono::milliseconds& overriddenWait() {
  static std::chrono::milliseconds wait{-1};
  return wait;
}

using Lock = OsFile::Lock;

// One byte per table in the folder's lock file. FNV-1a over the lower-cased
// name (its UTF-8 bytes, the same on every system), kept below 2^62 so that
// any offset is a valid off_t.
std::uint64_t ourOffset(const fs::path& table) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : storage::asciiLower(utf8FromPath(table.filename()))) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h >> 2;
}

// The conventional lock regions of the dBASE family on the .dbf, as the
// Harbour project documents them for the programs it stays compatible with
// (harbour/core doc/locks.txt, "Locking schemes used with DBF files"):
//  Clipper DBFNTX, CL53 DBFCDX, COMIX: header lock at 1,000,000,000, record n
//    at 1,000,000,000 + n, file lock over 1,000,000,000 bytes;
//  CL52 DBFCDX, SIx, FoxPro CDX without a structural index: 0x40000000 +
//    record offset, file lock 0x3ffffffd bytes;
//  [Visual] FoxPro with a structural index: header 0x7ffffffe, record n at
//    0x7ffffffe - n, file lock 0x07ffffff bytes below it;
//  Clipper ntxlock2 and Harbour 32-bit: 4,000,000,000 + n up to 2^32;
//  Harbour 64-bit: 0x7fffffff00000001 + n.
// The first three make one run [1,000,000,000, 0x7fffffff). Byte 0x7fffffff
// is the shared/exclusive open mark (a read lock by every program that has
// the table open shared, a write lock by one that has it exclusive), so a
// writer of ours holds it shared. Samba maps Windows clients' byte-range
// locks onto the same fcntl ranges. Borland's own dBASE scheme is not
// published; it is not covered. On Windows the same ranges are LockFileEx
// ones, which is where the xBase programs of that system lock.
struct Region {
  std::uint64_t start;
  std::uint64_t length;  // 0: to the end of every possible file
};
constexpr Region kXbaseRegions[] = {
    {1000000000, 0x7fffffff - 1000000000},
    {4000000000ULL, 4294967296ULL - 4000000000ULL},
    {0x7fffffff00000001ULL, 0},
};
constexpr std::uint64_t kXbaseOpenMark = 0x7fffffff;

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
  try {
    const std::optional<OsFile> f = OsFile::openIfExists(file, OsFile::Access::Read);
    // Any lock, shared or exclusive, over any byte.
    return f && f->lockedByOthers(0, 0, Lock::Exclusive);
  } catch (const OsError&) {
    return true;  // unreadable: cannot show it is free
  }
}

TableLock::TableLock(fs::path table) : table_(std::move(table)) {}

TableLock::~TableLock() = default;  // closing the files drops their locks

bool TableLock::tryOurs(LockMode mode) {
  if (!folderTried_) {
    folderTried_ = true;
    const fs::path file = (table_.has_parent_path() ? table_.parent_path() : fs::path(".")) / kLockFileName;
    try {
      folderFile_ = OsFile::openOrCreate(file);
      // Every user who writes the folder's tables must be able to lock it.
      folderFile_->letEveryoneWrite();
    } catch (const OsError&) {
      try {
        folderFile_ = OsFile::open(file, OsFile::Access::Read);
        folderReadOnly_ = true;
      } catch (const OsError&) {
        folderFile_.reset();
      }
    }
  }
  const std::string name = utf8FromPath(table_);
  if (!folderFile_) {
    if (mode == LockMode::Write)
      throw TableError(TableError::Kind::Access, "cannot lock table " + name + ": its folder is read-only");
    return true;  // nothing of ours can write here
  }
  if (folderReadOnly_ && mode != LockMode::Shared)
    throw TableError(TableError::Kind::Access, "cannot lock table " + name + ": lock file " + kLockFileName +
                                                   " of its folder is not writable");
  // A waiting writer closes the gate byte beside the table's byte, and a
  // reader passes the gate before it takes the table's byte: readers that
  // keep overlapping cannot hold a writer off for ever.
  const std::uint64_t table = ourOffset(table_), gate = table + 1;
  OsFile& f = *folderFile_;
  if (mode == LockMode::Shared) {
    if (mode_ == LockMode::Exclusive || mode_ == LockMode::Write) {
      // A downgrade. POSIX converts the lock in place. Windows cannot: it
      // lets go of the byte and takes it again shared, and in the instant
      // between, a writer may take it; this then holds nothing and waits as
      // any reader does.
#ifdef _WIN32
      f.unlock(table, 1);
      if (f.tryLock(table, 1, Lock::Shared)) return true;
      mode_ = LockMode::None;
      return false;
#else
      return f.tryLock(table, 1, Lock::Shared);
#endif
    }
    if (!f.tryLock(gate, 1, Lock::Shared)) return false;
    const bool ok = f.tryLock(table, 1, Lock::Shared);
    f.unlock(gate, 1);
    return ok;
  }
  if (mode_ == LockMode::Exclusive || mode_ == LockMode::Write) return true;  // held already
  if (!gateClosed_ && !f.tryLock(gate, 1, Lock::Exclusive)) return false;  // another writer waits first
  gateClosed_ = true;
  if (!f.tryLock(table, 1, Lock::Exclusive)) return false;  // the gate stays closed while we wait
  openGate();
  return true;
}

void TableLock::openGate() {
  if (gateClosed_ && folderFile_) folderFile_->unlock(ourOffset(table_) + 1, 1);
  gateClosed_ = false;
}

bool TableLock::tryForeign() {
  if (!isDbase(table_)) return !paradoxFolderInUse(table_);
  if (!tableFile_) {
    try {
      tableFile_ = OsFile::open(table_, OsFile::Access::ReadWrite);
    } catch (const OsError&) {
      return true;  // a file we may not write is refused by the table itself, with its reason
    }
  }
  // Each range taken is let go of as exactly that range (Windows unlocks
  // nothing else), so the ranges taken so far are remembered.
  std::vector<Region> taken;
  bool ok = tableFile_->tryLockWholeFile(Lock::Shared) && tableFile_->tryLock(kXbaseOpenMark, 1, Lock::Shared);
  if (ok) taken.push_back({kXbaseOpenMark, 1});
  for (const Region& r : kXbaseRegions) {
    if (!ok) break;
    ok = tableFile_->tryLock(r.start, r.length, Lock::Exclusive);
    if (ok) taken.push_back(r);
  }
  if (!ok) {
    for (const Region& r : taken) tableFile_->unlock(r.start, r.length);
    releaseForeign();
  }
  return ok;
}

void TableLock::releaseForeign() {
  tableFile_.reset();  // closing drops its byte-range locks and its whole-file lock
}

void TableLock::acquire(LockMode mode) {
  if (mode == LockMode::None) return release();
  if (mode == mode_) return;
  if (mode_ == LockMode::Write) releaseForeign();
  if (mode_ == LockMode::Shared) release();  // no upgrade in place: two upgraders would wait on each other
  const LockMode before = mode_;
  const auto deadline = std::chrono::steady_clock::now() + lockWait();
  thread_local std::minstd_rand jitter{std::random_device{}()};
  while (true) {
    if (tryOurs(mode)) {
      if (mode != LockMode::Write || tryForeign()) {
        mode_ = mode;
        return;
      }
      // Ours back to what it was: holding it while we wait for a foreign
      // program would stall our other processes for nothing.
      openGate();
      if (folderFile_) {
        const std::uint64_t byte = ourOffset(table_);
        // Before is None or Exclusive here (a Shared one was released above).
        if (before == LockMode::None) folderFile_->unlock(byte, 1);
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      openGate();
      throw TableError(TableError::Kind::InUse, "table " + utf8FromPath(table_) + " is in use by another program");
    }
    // Short, uneven naps: a waiter soon finds the gap between two
    // statements of a busy writer.
    std::this_thread::sleep_for(std::chrono::microseconds(500 + jitter() % 2000));
  }
}

void TableLock::release() {
  releaseForeign();
  openGate();
  if (folderFile_ && mode_ != LockMode::None) folderFile_->unlock(ourOffset(table_), 1);
  mode_ = LockMode::None;
}

}  // namespace storage
