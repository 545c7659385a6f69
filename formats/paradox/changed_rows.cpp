#include "formats/paradox/changed_rows.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "storage/errors.h"

namespace paradox::internal {

namespace {

constexpr std::size_t kMemoryBytes = 4 << 20;  // records held before they go to the file
constexpr std::size_t kReadAhead = 256 << 10;

}  // namespace

ChangedRows::~ChangedRows() {
  if (fd_ >= 0) ::close(fd_);
}

void ChangedRows::reset(std::filesystem::path folder, std::string table, int recordSize) {
  folder_ = std::move(folder);
  table_ = std::move(table);
  recordSize_ = recordSize;
  std::vector<Entry>().swap(ordered_);
  others_.clear();
  blobs_.clear();
  deleted_ = 0;
  std::vector<std::uint8_t>().swap(memory_);
  std::vector<std::uint8_t>().swap(cache_);
  spilled_ = cacheFirst_ = cacheCount_ = 0;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void ChangedRows::ioError(const std::string& what) const {
  throw storage::TableError(storage::TableError::Kind::IO, "Cannot " + what + " the scratch file of table " + table_ +
                                                               " in " + folder_.string() + ": " + std::strerror(errno));
}

const std::uint64_t* ChangedRows::find(RowId id) const {
  auto it = std::lower_bound(ordered_.begin(), ordered_.end(), id,
                             [](const Entry& e, RowId v) { return e.id < v; });
  if (it != ordered_.end() && it->id == id) return &it->slot;
  auto o = others_.find(id);
  return o == others_.end() ? nullptr : &o->second;
}

ChangedRows::State ChangedRows::state(RowId id, bool* keyChanged) const {
  const std::uint64_t* slot = find(id);
  if (keyChanged) *keyChanged = slot && (*slot & kKeyChanged);
  if (!slot) return State::Unchanged;
  return (*slot & kDeleted) ? State::Deleted : State::Changed;
}

const PendingRow* ChangedRows::get(RowId id, PendingRow& buffer) const {
  const std::uint64_t* slot = find(id);
  if (!slot || (*slot & kDeleted)) return nullptr;
  readRecord(*slot >> 2, buffer.record);
  buffer.keyChanged = (*slot & kKeyChanged) != 0;
  auto b = blobs_.find(id);
  if (b == blobs_.end()) buffer.newBlobs.clear();
  else buffer.newBlobs = b->second;
  return &buffer;
}

void ChangedRows::put(RowId id, const std::optional<PendingRow>& row) {
  std::uint64_t slot = kDeleted;
  if (row) slot = append(row->record) << 2 | (row->keyChanged ? kKeyChanged : 0);
  if (row && !row->newBlobs.empty()) blobs_[id] = row->newBlobs;
  else blobs_.erase(id);
  if (!row) ++deleted_;
  if (auto* old = const_cast<std::uint64_t*>(find(id))) {
    if (*old & kDeleted) --deleted_;
    *old = slot;
  } else if (ordered_.empty() || ordered_.back().id < id) {
    ordered_.push_back({id, slot});
  } else {
    others_.emplace(id, slot);
  }
}

std::uint64_t ChangedRows::append(const Record& record) {
  const std::uint64_t number = spilled_ + memory_.size() / recordSize_;
  memory_.insert(memory_.end(), record.begin(), record.end());
  if (memory_.size() >= kMemoryBytes) spill();
  return number;
}

void ChangedRows::spill() {
  if (fd_ < 0) {
    // Unnamed, so that nothing is left in the folder whatever happens.
    fd_ = ::open(folder_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      std::string name = (folder_ / (table_ + ".tsr-XXXXXX")).string();
      fd_ = ::mkstemp(name.data());
      if (fd_ < 0) ioError("create");
      ::unlink(name.c_str());
    }
  }
  const std::uint64_t offset = spilled_ * recordSize_;
  for (std::size_t done = 0; done < memory_.size();) {
    const ssize_t n = ::pwrite(fd_, memory_.data() + done, memory_.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ioError("write");
    done += static_cast<std::size_t>(n);
  }
  spilled_ += memory_.size() / recordSize_;
  memory_.clear();
}

void ChangedRows::readRecord(std::uint64_t number, Record& out) const {
  const std::size_t size = static_cast<std::size_t>(recordSize_);
  if (number >= spilled_) {
    const std::uint8_t* at = memory_.data() + (number - spilled_) * size;
    out.assign(at, at + size);
    return;
  }
  if (number < cacheFirst_ || number >= cacheFirst_ + cacheCount_) {
    // Rows are read back mostly in the order they were written.
    const std::uint64_t count = std::min<std::uint64_t>(std::max<std::size_t>(kReadAhead / size, 1), spilled_ - number);
    cache_.resize(count * size);
    for (std::size_t done = 0; done < cache_.size();) {
      const ssize_t n = ::pread(fd_, cache_.data() + done, cache_.size() - done, static_cast<off_t>(number * size + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        cacheCount_ = 0;
        ioError("read");
      }
      done += static_cast<std::size_t>(n);
    }
    cacheFirst_ = number;
    cacheCount_ = count;
  }
  const std::uint8_t* at = cache_.data() + (number - cacheFirst_) * size;
  out.assign(at, at + size);
}

}  // namespace paradox::internal
