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

constexpr std::size_t kStreamBuffer = 1 << 20;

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
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) fail(std::string("cannot be written: ") + std::strerror(errno));
  temporary_ = pattern.data();
  ::fchmod(fd, newFileMode());  // mkstemp makes it private
  stream_ = ::fdopen(fd, "wb");
  if (!stream_) {
    ::close(fd);
    fail(std::string("cannot be written: ") + std::strerror(errno));
  }
  std::setvbuf(stream_, nullptr, _IOFBF, kStreamBuffer);
}

StagedFile::~StagedFile() {
  if (stream_) std::fclose(stream_);
  if (!committed_ && !temporary_.empty()) {
    std::error_code ec;
    fs::remove(temporary_, ec);
  }
}

void StagedFile::fail(const std::string& what) const {
  throw std::runtime_error("Export file " + final_.string() + " " + what);
}

void StagedFile::write(std::string_view bytes) {
  if (!stream_) fail("was closed before all was written");
  if (std::fwrite(bytes.data(), 1, bytes.size(), stream_) != bytes.size())
    fail(std::string("cannot be written: ") + std::strerror(errno));
}

void StagedFile::closeStream() {
  if (!stream_) return;
  std::FILE* stream = stream_;
  stream_ = nullptr;
  const bool flushed = std::fflush(stream) == 0;
  const int error = errno;
  if (std::fclose(stream) != 0 || !flushed) fail(std::string("cannot be written: ") + std::strerror(flushed ? errno : error));
}

void StagedFile::commit() {
  closeStream();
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
