/*
 * Streams bytes to a temporary file through two buffers: the caller fills one while a thread
 * writes the other. A flag under the mutex says who owns the handed block, so at most one is in
 * flight. Closing pushes out the rest and ends the thread; committing closes first, then syncs,
 * renames and syncs the folder.
 */
#include "export/staged_output.h"

#include <stdexcept>
#include <tuple>
#include <vector>

namespace tableexport {

namespace fs = std::filesystem;

namespace {

// A threshold of 1,048,576 bytes, not a block size: 1,000,000 buffered plus 100,000 more go out as
// one block of 1,100,000.
constexpr std::size_t kBuffer = 1 << 20;

}  // namespace

StagedFile::StagedFile(fs::path final) : final_(std::move(final)) {
  try {
    std::tie(temporary_, file_) = storage::createHiddenBeside(final_);
  } catch (const storage::OsError& e) {
    fail("cannot be written: " + e.reason());
  }
  buffer_.reserve(kBuffer);
  writer_ = std::jthread([this](std::stop_token stop) { writeLoop(stop); });
}

StagedFile::~StagedFile() {
  if (writer_.joinable()) {
    writer_.request_stop();
    changed_.notify_all();
    writer_.join();
  }
  file_.close();
  if (!committed_ && !temporary_.empty()) {
    std::error_code ec;
    fs::remove(temporary_, ec);
  }
}

void StagedFile::fail(const std::string& what) const {
  throw std::runtime_error("Export file " + final_.string() + " " + what);
}

void StagedFile::write(std::string_view bytes) {
  if (!file_.isOpen()) fail("was closed before all was written");
  buffer_.append(bytes);
  if (buffer_.size() >= kBuffer) flush();
}

void StagedFile::writeLoop(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, stop, [&] { return handed_; });
    // The wait returns the predicate's value, so a block handed over before the stop request is
    // still written.
    if (!handed_) return;  // stopped
    lock.unlock();
    std::string error;
    try {
      file_.writeAt(written_, writing_.data(), writing_.size());
      written_ += writing_.size();
    } catch (const storage::OsError& e) {
      error = e.reason();
    }
    lock.lock();
    if (!error.empty() && writeError_.empty()) writeError_ = error;
    handed_ = false;
    changed_.notify_all();
  }
}

void StagedFile::drain() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !handed_; });
  if (!writeError_.empty()) fail("cannot be written: " + writeError_);
}

void StagedFile::flush() {
  // The previous block must be finished before the swap, because the thread reads writing_ without
  // the lock.
  drain();
  if (buffer_.empty()) return;
  {
    const std::lock_guard lock(mutex_);
    writing_.swap(buffer_);
    handed_ = true;
  }
  changed_.notify_all();
  buffer_.clear();
  buffer_.reserve(kBuffer);
}

void StagedFile::closeStream() {
  if (!file_.isOpen()) return;
  flush();
  // flush() waits only for the block before the last; this wait covers the last one and throws its
  // error.
  drain();
  writer_.request_stop();  // a folder of many tables keeps no idle thread per file
  changed_.notify_all();
  writer_.join();
  file_.close();
}

void StagedFile::commit() {
  closeStream();
  // Synced before the rename: after a crash the final name holds the whole
  // output or what was there before, never a file still in the page cache.
  try {
    storage::OsFile::open(temporary_, storage::OsFile::Access::Read).sync();
  } catch (const storage::OsError& e) {
    fail("cannot be written: " + e.reason());
  }
  try {
    storage::replaceFile(temporary_, final_);
  } catch (const storage::OsError& e) {
    fail("cannot be put in place: " + e.reason());
  }
  // Set before the folder sync: after the rename the destructor has no temporary file to remove,
  // even if that sync throws.
  committed_ = true;
  storage::syncFolder(final_.parent_path().empty() ? fs::path(".") : final_.parent_path());
}

}  // namespace tableexport
