#include "formats/paradox/binary_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "storage/errors.h"

namespace paradox {

void throwIoError(const std::string& what, const std::filesystem::path& path) {
  throw storage::TableError(storage::TableError::Kind::IO,
                            "Cannot " + what + " " + path.string() + ": " + std::strerror(errno));
}

void throwCorruption(const std::filesystem::path& path, const std::string& what) {
  throw storage::TableError(storage::TableError::Kind::Corruption, "Damaged Paradox file " + path.string() + ": " + what);
}

BinaryFile::BinaryFile(const std::filesystem::path& path, Mode mode) : path_(path) {
  const int flags = mode == Mode::Read ? O_RDONLY : (O_RDWR | O_CREAT | O_EXCL);
  fd_ = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd_ < 0) throwIoError(mode == Mode::Read ? "open" : "create", path);
  off_t end = ::lseek(fd_, 0, SEEK_END);
  if (end < 0) throwIoError("read", path);
  size_ = static_cast<std::uint64_t>(end);
}

BinaryFile::~BinaryFile() { close(); }

BinaryFile::BinaryFile(BinaryFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

BinaryFile& BinaryFile::operator=(BinaryFile&& other) noexcept {
  if (this != &other) {
    close();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
  }
  return *this;
}

void BinaryFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void BinaryFile::readAt(std::uint64_t offset, void* buffer, std::size_t length) const {
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::size_t done = 0;
  while (done < length && offset + done < size_) {
    ssize_t n = ::pread(fd_, out + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throwIoError("read", path_);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done < length) std::memset(out + done, 0, length - done);
}

void BinaryFile::writeAt(std::uint64_t offset, const void* buffer, std::size_t length) {
  const auto* in = static_cast<const std::uint8_t*>(buffer);
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = ::pwrite(fd_, in + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throwIoError("write", path_);
    }
    done += static_cast<std::size_t>(n);
  }
  if (offset + length > size_) size_ = offset + length;
}

void BinaryFile::sync() {
  if (::fsync(fd_) != 0) throwIoError("flush", path_);
}

}  // namespace paradox
