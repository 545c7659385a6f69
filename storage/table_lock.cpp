#include "storage/table_lock.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "storage/ascii_case.h"
#include "storage/errors.h"
#include "storage/folder_listing.h"

namespace fs = std::filesystem;

namespace storage {

namespace {

std::chrono::milliseconds& overriddenWait() {
  static std::chrono::milliseconds wait{-1};
  return wait;
}

// One byte per table in the folder's lock file. FNV-1a over the lower-cased
// name, kept below 2^62 so that any offset is a valid off_t.
std::uint64_t ourOffset(const fs::path& table) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : storage::asciiLower(table.filename().string())) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h >> 2;
}

// A lock of another program's convention, without waiting: false when a
// holder conflicts or the lock cannot be had at all.
bool taken(OsFile& file, std::uint64_t start, std::uint64_t length, OsFile::Lock kind) {
  try {
    return file.tryLock(start, length, kind);
  } catch (const OsError&) {
    return false;
  }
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
  std::uint64_t start;
  std::uint64_t length;  // 0: to the end of every possible file
};
constexpr Region kXbaseRegions[] = {
    {1000000000, 0x7fffffff - 1000000000},
    {4000000000ULL, 4294967296ULL - 4000000000ULL},
    {0x7f00000000000000ULL, 0xffffffffULL},
};
constexpr std::uint64_t kXbaseOpenMark = 0x7fffffff;

bool isDbase(const fs::path& table) { return storage::asciiLower(table.extension().string()) == ".dbf"; }

// Lock files the classic Paradox engine keeps in a folder it uses.
bool paradoxFolderInUse(const fs::path& table) {
  const std::string own = storage::asciiLower(table.stem().string()) + ".lck";
  for (const std::string& entry : *storage::folderNames(table.parent_path())) {
    const std::string name = storage::asciiLower(entry);
    if ((name == "pdoxusrs.lck" || name == "paradox.lck" || name == own) && fileIsLocked(table.parent_path() / entry))
      return true;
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
    const std::optional<OsFile> opened = OsFile::openIfExists(file, OsFile::Access::Read);
    // An exclusive lock conflicts with any lock, shared or exclusive.
    return opened && opened->lockedByOthers(0, 0, OsFile::Lock::Exclusive);
  } catch (const OsError&) {
    return true;  // unreadable: cannot show it is free
  }
}

TableLock::TableLock(fs::path table) : table_(std::move(table)) {}

TableLock::~TableLock() = default;  // closing the files drops their locks

fs::path TableLock::lockFile() const {
  return (table_.has_parent_path() ? table_.parent_path() : fs::path(".")) / kLockFileName;
}

bool TableLock::lockFileIsCurrent() const {
  if (!lockFileOpened_) return false;
  const FileIdentity named = FileIdentity::ofEntry(lockFile());
  if (!lockFile_.isOpen()) return !named.exists;  // none then, none now
  try {
    return lockFile_.identity().sameFileAs(named);
  } catch (const OsError&) {
    return false;
  }
}

void TableLock::openLockFile() {
  lockFile_.close();  // holds no lock of ours: nothing is held
  gateClosed_ = false;  // closed on the descriptor just closed, if at all
  lockFileOpened_ = true;
  const fs::path file = lockFile();
  auto refuse = [&](const std::string& why) {
    throw TableError(TableError::Kind::Access, "cannot lock table " + table_.string() + ": lock file " + file.string() +
                                                   " " + why);
  };
  using Cause = OsError::Cause;
  // A second name may make it another file of the user's, whose mode we
  // would change below.
  const auto refuseLinked = [&] {
    lockFileOpened_ = false;
    refuse("has other names (hard links); remove it while no program uses the folder");
  };
  const auto refuseFor = [&](const OsError& e) {
    if (e.cause() == Cause::HardLinked) refuseLinked();
    lockFileOpened_ = e.cause() != Cause::NotRegular;
    if (e.cause() == Cause::NotRegular) refuse("is not a regular file; remove it");
    if (e.cause() == Cause::Link) refuse("is a symbolic link; remove it");
    refuse("cannot be opened: " + e.reason());
  };
  try {
    lockFile_ = OsFile::openOrCreate(file);
  } catch (const OsError& e) {
    if (e.cause() == Cause::NotFound) return;  // no folder to hold one
    if (e.cause() != Cause::Denied) refuseFor(e);
    try {
      if (std::optional<OsFile> readOnly = OsFile::openIfExists(file, OsFile::Access::Read)) lockFile_ = std::move(*readOnly);
    } catch (const OsError& again) {
      if (again.cause() != Cause::Denied) refuseFor(again);
    }
    // A read-only folder without one, or one we may not read: nothing of
    // ours writes the tables through it.
    if (!lockFile_.isOpen()) return;
    if (lockFile_.linkCount() != 1) {
      lockFile_.close();
      refuseLinked();
    }
  }
  // Every user who writes the folder's tables must be able to lock it.
  lockFile_.letEveryoneWrite();
}

bool TableLock::tryOurs(LockMode mode) {
  if (!lockFile_.isOpen()) {
    if (mode != LockMode::Shared)  // writing, or putting a journal back
      throw TableError(TableError::Kind::Access, "cannot lock table " + table_.string() +
                                                     (mode == LockMode::Exclusive ? " to put back its interrupted write" : "") +
                                                     ": its folder is read-only");
    return true;  // nothing of ours can write here
  }
  // A waiting writer closes the gate byte beside the table's byte, and a
  // reader passes the gate before it takes the table's byte: readers that
  // keep overlapping cannot hold a writer off for ever.
  const std::uint64_t table = ourOffset(table_), gate = table + 1;
  auto lock = [&](OsFile::Lock kind, std::uint64_t at) {
    try {
      return lockFile_.tryLock(at, 1, kind);
    } catch (const OsError& e) {
      if (e.cause() == OsError::Cause::Denied)
        throw TableError(TableError::Kind::Access, "cannot lock table " + table_.string() + ": lock file " +
                                                       kLockFileName + " of its folder is not writable");
      throw TableError(TableError::Kind::IO, "cannot lock table " + table_.string() + ": " + e.reason());
    }
  };
  using Lock = OsFile::Lock;
  if (mode == LockMode::Shared) {
    if (mode_ == LockMode::Exclusive || mode_ == LockMode::Write) return lock(Lock::Shared, table);  // a downgrade
    if (!lock(Lock::Shared, gate)) return false;
    const bool ok = lock(Lock::Shared, table);
    lockFile_.unlock(gate, 1);
    return ok;
  }
  if (mode_ == LockMode::Exclusive || mode_ == LockMode::Write) return true;  // held already
  if (!gateClosed_ && !lock(Lock::Exclusive, gate)) return false;  // another writer waits first
  gateClosed_ = true;
  if (!lock(Lock::Exclusive, table)) return false;  // the gate stays closed while we wait
  openGate();
  return true;
}

void TableLock::openGate() {
  if (gateClosed_ && lockFile_.isOpen()) lockFile_.unlock(ourOffset(table_) + 1, 1);
  gateClosed_ = false;
}

bool TableLock::tryForeign() {
  if (!isDbase(table_)) return !paradoxFolderInUse(table_);
  if (!tableFile_.isOpen()) {
    try {
      tableFile_ = OsFile::open(table_, OsFile::Access::ReadWrite);
    } catch (const OsError&) {
      return true;  // a file we may not write is refused by the table itself, with its reason
    }
  }
  bool ok = tableFile_.tryLockWholeFile(OsFile::Lock::Shared) && taken(tableFile_, kXbaseOpenMark, 1, OsFile::Lock::Shared);
  for (const Region& r : kXbaseRegions) ok = ok && taken(tableFile_, r.start, r.length, OsFile::Lock::Exclusive);
  if (!ok) releaseForeign();
  return ok;
}

void TableLock::releaseForeign() {
  tableFile_.close();  // drops its OFD locks and its flock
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
      if (lockFile_.isOpen()) {
        if (before == LockMode::None) lockFile_.unlock(ourOffset(table_), 1);
        else taken(lockFile_, ourOffset(table_), 1, before == LockMode::Shared ? OsFile::Lock::Shared : OsFile::Lock::Exclusive);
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
  if (lockFile_.isOpen() && mode_ != LockMode::None) lockFile_.unlock(ourOffset(table_), 1);
  mode_ = LockMode::None;
}

}  // namespace storage
