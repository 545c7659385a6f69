// The locks Clipper's and Harbour's drivers take on an index file, held by
// a write while it puts an index anew: their readers take them to seek, so
// none reads a tree half written, and their writers to change one.
//
// Harbour's include/hbrdddbf.h and src/rdd/dbf1.c (hb_dbfLockIdxFile): per
// locking scheme, a read lock is one byte at random in a pool (or the
// scheme's one byte, exclusively, when it has no pool) and a write lock
// the whole pool: Clipper (DBFNTX, both of its schemes) one byte at
// 1,000,000,000; COMIX and Harbour's 32-bit scheme 65,536 bytes from
// 0xFFFEFFFF; Visual FoxPro one byte at 0x7FFFFFFE; Harbour's 64-bit
// scheme 65,536 bytes from 0x7FFFFFFF00000001. We take each of them for
// writing, on the files we rewrite.
#pragma once

#include <filesystem>
#include <vector>

#include "storage/os_file.h"

namespace dbase {

class IndexLocks {
 public:
  IndexLocks() = default;
  ~IndexLocks();
  IndexLocks(const IndexLocks&) = delete;
  IndexLocks& operator=(const IndexLocks&) = delete;

  // Takes every scheme's write lock on each of `files`, waiting up to
  // storage::lockWait() for other programs to let go. Throws TableError
  // (InUse) naming the file when they do not, holding none of them then.
  void acquire(const std::vector<std::filesystem::path>& files);
  void release();

 private:
  std::vector<storage::OsFile> files_;
};

}  // namespace dbase
