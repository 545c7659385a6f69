#include "formats/dbase/index_locks.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "storage/errors.h"
#include "storage/table_lock.h"

namespace dbase {

namespace {

struct Region {
  off_t start, length;
};
// See index_locks.h.
constexpr Region kIndexLockRegions[] = {
    {1000000000, 1},                    // Clipper
    {0xfffeffffLL, 0x10000},            // COMIX, Harbour 32-bit
    {0x7ffffffeLL, 1},                  // Visual FoxPro
    {0x7FFFFFFF00000001LL, 0x10000},    // Harbour 64-bit
};

bool lockAll(int fd) {
  for (const Region& r : kIndexLockRegions) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = r.start;
    fl.l_len = r.length;
    if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) return false;
  }
  return true;
}

}  // namespace

IndexLocks::~IndexLocks() { release(); }

void IndexLocks::release() {
  for (int fd : fds_) ::close(fd);  // an OFD lock goes with its open file description
  fds_.clear();
}

void IndexLocks::acquire(const std::vector<std::filesystem::path>& files) {
  release();
  const auto deadline = std::chrono::steady_clock::now() + storage::lockWait();
  for (const std::filesystem::path& file : files) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      release();
      throw storage::TableError(storage::TableError::Kind::IO, "index file " + file.string() + " cannot be opened to lock it");
    }
    fds_.push_back(fd);
    while (!lockAll(fd)) {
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
