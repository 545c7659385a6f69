/*
 * Takes exclusive locks on four byte regions of each index file and keeps them for as long as the
 * open files stay in files_. acquire() opens the files in the order given and repeats lockAll() on
 * each until it succeeds or one deadline, shared by the whole list, has passed. When a file cannot
 * be opened or locked, the locks on the earlier ones are dropped before the error is thrown.
 */
#include "formats/dbase/index_locks.h"

#include <chrono>
#include <thread>

#include "storage/errors.h"
#include "storage/os_file.h"
#include "storage/table_lock.h"

namespace dbase {

namespace {

struct Region {
  std::uint64_t start, length;
};
// See index_locks.h.
constexpr Region kIndexLockRegions[] = {
    {1000000000, 1},                    // Clipper
    {0xfffeffffULL, 0x10000},           // COMIX, Harbour 32-bit
    {0x7ffffffeULL, 1},                 // Visual FoxPro
    {0x7FFFFFFF00000001ULL, 0x10000},   // Harbour 64-bit
};

bool lockAll(storage::OsFile& file) {
  for (const Region& r : kIndexLockRegions) {
    try {
      if (!file.tryLock(r.start, r.length, storage::OsFile::Lock::Exclusive)) return false;
    } catch (const storage::OsError&) {
      // An error counts like a region held elsewhere, so acquire() tries again until its deadline.
      return false;
    }
  }
  return true;
}

}  // namespace

IndexLocks::~IndexLocks() { release(); }

void IndexLocks::release() {
  files_.clear();  // a lock goes with the file it was taken through
}

void IndexLocks::acquire(const std::vector<std::filesystem::path>& files) {
  release();
  const auto deadline = std::chrono::steady_clock::now() + storage::lockWait();
  for (const std::filesystem::path& file : files) {
    try {
      files_.push_back(storage::OsFile::open(file, storage::OsFile::Access::ReadWrite));
    } catch (const storage::OsError& e) {
      release();
      throw storage::TableError(storage::TableError::Kind::IO,
                                "index file " + file.string() + " cannot be opened to lock it: " + e.reason());
    }
    while (!lockAll(files_.back())) {
      // Tested only after a failed attempt, so even a wait of zero tries each file once.
      if (std::chrono::steady_clock::now() >= deadline) {
        release();
        throw storage::TableError(storage::TableError::Kind::InUse,
                                  "index file " + file.string() + " is in use by another program");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

}  // namespace dbase
