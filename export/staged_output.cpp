#include "export/staged_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace tableexport {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBuffer = 1 << 20;

void syncFolderOf(const fs::path& file) {
  const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The mode a plain new file gets: 0666 less the process's umask.
mode_t newFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

StagedFile::StagedFile(fs::path final) : final_(std::move(final)) {
  const fs::path folder = final_.parent_path().empty() ? fs::path(".") : final_.parent_path();
  std::string name = (folder / ("." + final_.filename().string() + ".XXXXXX")).string();
  std::vector<char> pattern(name.begin(), name.end());
  pattern.push_back('\0');
  fd_ = ::mkstemp(pattern.data());
  if (fd_ < 0) fail(std::string("cannot be written: ") + std::strerror(errno));
  temporary_ = pattern.data();
  ::fchmod(fd_, newFileMode());  // mkstemp makes it private
  buffer_.reserve(kBuffer);
  writer_ = std::jthread([this](std::stop_token stop) { writeLoop(stop); });
}

StagedFile::~StagedFile() {
  if (writer_.joinable()) {
    writer_.request_stop();
    changed_.notify_all();
    writer_.join();
  }
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !temporary_.empty()) {
    std::error_code ec;
    fs::remove(temporary_, ec);
  }
}

void StagedFile::fail(const std::string& what) const {
  throw std::runtime_error("Export file " + final_.string() + " " + what);
}

void StagedFile::write(std::string_view bytes) {
  if (fd_ < 0) fail("was closed before all was written");
  buffer_.append(bytes);
  if (buffer_.size() >= kBuffer) flush();
}

void StagedFile::writeLoop(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, stop, [&] { return handed_; });
    if (!handed_) return;  // stopped
    lock.unlock();
    int error = 0;
    std::string_view rest = writing_;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error = n < 0 ? errno : ENOSPC;
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    lock.lock();
    if (error && !writeError_) writeError_ = error;
    handed_ = false;
    changed_.notify_all();
  }
}

void StagedFile::drain() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !handed_; });
  if (writeError_) fail(std::string("cannot be written: ") + std::strerror(writeError_));
}

void StagedFile::flush() {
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
  if (fd_ < 0) return;
  flush();
  drain();
  writer_.request_stop();  // a folder of many tables keeps no idle thread per file
  changed_.notify_all();
  writer_.join();
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) fail(std::string("cannot be written: ") + std::strerror(errno));
}

void StagedFile::commit() {
  closeStream();
  // Synced before the rename: after a crash the final name holds the whole
  // output or what was there before, never a file still in the page cache.
  const int fd = ::open(temporary_.c_str(), O_RDONLY);
  if (fd < 0 || ::fsync(fd) != 0) {
    const int error = errno;
    if (fd >= 0) ::close(fd);
    fail(std::string("cannot be written: ") + std::strerror(error));
  }
  ::close(fd);
  std::error_code ec;
  fs::rename(temporary_, final_, ec);
  if (ec) fail("cannot be put in place: " + ec.message());
  committed_ = true;
  syncFolderOf(final_);
}

}  // namespace tableexport
