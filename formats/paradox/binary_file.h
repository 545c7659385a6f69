// Positioned reads and writes on one file, with errors that name the file.
// Reads past the end give zeros: old programs left the unused tail of a
// table's last block unwritten.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "storage/os_file.h"

namespace paradox {

class BinaryFile {
 public:
  enum class Mode { Read, CreateNew };
  BinaryFile() = default;
  // Read follows links (reading through them is harmless); CreateNew
  // refuses any entry in the way, a dangling link included. Either refuses
  // what is not a regular file, without waiting on it.
  BinaryFile(const std::filesystem::path& path, Mode mode);

  bool isOpen() const { return file_.isOpen(); }
  const std::filesystem::path& path() const { return path_; }
  std::uint64_t size() const { return size_; }

  // Fills `length` bytes; what lies past the end of the file reads as zeros.
  void readAt(std::uint64_t offset, void* buffer, std::size_t length) const;
  void writeAt(std::uint64_t offset, const void* buffer, std::size_t length);
  // Flushes to the disk; throws on failure.
  void sync();
  void close();

 private:
  std::filesystem::path path_;
  storage::OsFile file_;
  std::uint64_t size_ = 0;
};

// Errors of the operating system as storage::TableError (IO).
[[noreturn]] void throwIoError(const std::string& what, const std::filesystem::path& path);
// A file whose bytes make no sense, as storage::TableError (Corruption).
[[noreturn]] void throwCorruption(const std::filesystem::path& path, const std::string& what);

}  // namespace paradox
