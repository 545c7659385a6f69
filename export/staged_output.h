// An output file written under a temporary name beside its final one and
// renamed onto it only when complete, so a failure or a crash never leaves
// half an output there. Internal to the export unit.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace tableexport {

class StagedFile {
 public:
  // Creates the temporary file ".<name>.XXXXXX" in the final file's folder.
  // Throws naming the file when the folder cannot take it.
  explicit StagedFile(std::filesystem::path final);
  // Without commit(): the temporary file is removed.
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  const std::filesystem::path& temporary() const { return temporary_; }
  const std::filesystem::path& final() const { return final_; }

  // Buffered writes to the temporary file; a failure throws at once.
  void write(std::string_view bytes);
  // Closes the stream (when one was used), syncs the file to the disk and
  // renames it onto the final name.
  void commit();
  // Closes the stream without putting the file in place.
  void closeStream();

 private:
  [[noreturn]] void fail(const std::string& what) const;

  std::filesystem::path final_;
  std::filesystem::path temporary_;
  std::FILE* stream_ = nullptr;
  bool committed_ = false;
};

}  // namespace tableexport
