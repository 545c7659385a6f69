#include "formats/paradox/binary_file.h"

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

BinaryFile::BinaryFile(const std::filesystem::path& path, Mode mode)
    : path_(path),
      file_(mode == Mode::Read ? storage::OsFile::open(path, storage::OsFile::Access::Read, storage::OsFile::Follow::Links)
                               : storage::OsFile::createNew(path)),
      size_(mode == Mode::Read ? file_.openedAs().size : 0) {}

void BinaryFile::close() { file_.close(); }

void BinaryFile::readAt(std::uint64_t offset, void* buffer, std::size_t length) const {
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::size_t done = 0;
  if (offset < size_) done = file_.readAt(offset, out, static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - offset)));
  if (done < length) std::memset(out + done, 0, length - done);
}

void BinaryFile::writeAt(std::uint64_t offset, const void* buffer, std::size_t length) {
  file_.writeAt(offset, buffer, length);
  if (offset + length > size_) size_ = offset + length;
}

void BinaryFile::sync() { file_.sync(); }

}  // namespace paradox
