// Locks that keep programs sharing a folder from seeing or making half a
// statement.
//
// Between processes of this program a table is guarded by a readers-writer
// lock: an open-file-description (OFD) byte-range lock on one byte of a
// lock file kept in the table's folder, ".tessaline.lock", at an offset
// derived from the table's file name (lower-cased, as the catalog matches
// names). The file is created empty once and never removed: removing a lock
// file that someone else holds would let two processes each believe they
// hold the lock. For the same reason a lock taken from nothing first checks
// that the file it holds open is still the folder's (a folder removed and
// copied back has a new one). OFD locks belong to the open file
// description, so two tables, two connections or two threads of one
// process exclude each other like two processes do, and closing one
// descriptor never drops another's lock; the kernel drops them when the
// process dies, so a held lock proves its holder is alive.
//
// A writer also takes the locks other programs of the folder look for:
//  - dBASE/FoxPro/Clipper family (the .dbf itself): an exclusive lock over
//    the conventional record and file lock regions, which every such program
//    that locks a record or the file collides with, and a shared lock on the
//    byte that marks a table opened EXCLUSIVE (0x7fffffff), plus a shared
//    flock(), which Linux xBase runtimes use for the same mark.
//  - Paradox: the classic engine keeps PDOXUSRS.LCK and PARADOX.LCK (and in
//    old versions <table>.LCK) in the table's folder while it uses it, each
//    pointing at its network control file (Novell TID 1203264 "PDOXUSRS.NET
//    & .LCK Files"; Borland TI 1000 "Understanding the PARADOX.NET File",
//    which also says old lock files may be deleted only when no one uses
//    them). Their contents are not documented well enough to read which
//    table they lock, so a writer waits while any of them is held locked by
//    anyone; one nobody holds is a leftover. We never create or write them.
// Programs that take no locks at all (most standalone file libraries) are
// not seen, and do not see us.
#pragma once

#include <chrono>
#include <filesystem>

#include "storage/os_file.h"

namespace storage {

// The lock file of a folder; it stays once made.
inline constexpr const char* kLockFileName = ".tessaline.lock";

// How long a statement waits for a table another program holds before it
// fails with "table <file> is in use by another program".
inline constexpr std::chrono::milliseconds kDefaultLockWait{5000};

// The wait in force: setLockWait()'s, else the environment variable
// TESSALINE_LOCK_WAIT_MS, else kDefaultLockWait.
std::chrono::milliseconds lockWait();
// A negative value returns to the environment or default.
void setLockWait(std::chrono::milliseconds wait);

enum class LockMode {
  None,
  Shared,     // reading: no writer of ours runs
  Exclusive,  // opening, recovering: no other process of ours reads or writes
  Write,      // Exclusive, and the conventions of other programs respected
};

// The lock of one table file. Not thread-safe; one per user of a table.
class TableLock {
 public:
  explicit TableLock(std::filesystem::path table);
  ~TableLock();
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

  const std::filesystem::path& table() const { return table_; }
  LockMode mode() const { return mode_; }

  // Takes the lock in `mode`, waiting up to lockWait(). Throws TableError
  // (InUse) "table <file> is in use by another program" when it cannot, and
  // then holds what it held before. Shared from Exclusive is immediate.
  // Taken from None, it first makes sure the lock file it holds open is
  // still the one the folder holds (a folder removed and copied back has a
  // new one) and opens that one if not. In a folder where the lock file
  // cannot be created or opened (a read-only folder: nothing of ours can
  // write there) Shared succeeds without a lock, and the other modes throw
  // TableError (Access).
  void acquire(LockMode mode);
  void release();

 private:
  bool tryOurs(LockMode mode);
  bool tryForeign();
  void releaseForeign();
  void openGate();
  std::filesystem::path lockFile() const;
  // Whether the lock file held open is the one the folder holds now.
  bool lockFileIsCurrent() const;
  // Opens the folder's lock file afresh; only while nothing is held. Throws
  // TableError (Access) for one that is a link, has other names (a hard
  // link could make its mode change another file) or is no regular file.
  void openLockFile();

  std::filesystem::path table_;
  LockMode mode_ = LockMode::None;
  OsFile lockFile_;  // the folder's lock file; closed when it cannot be had
  bool lockFileOpened_ = false;
  bool gateClosed_ = false;  // a writer waiting for the table's byte
  OsFile tableFile_;  // the .dbf, for the conventional locks of a Write
};

// True when some process holds a byte-range lock (fcntl or OFD) on `file`.
// False when the file does not exist.
bool fileIsLocked(const std::filesystem::path& file);

}  // namespace storage
