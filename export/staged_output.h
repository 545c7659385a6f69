// An output file written under a temporary name beside its final one and
// renamed onto it only when complete, so a failure or a crash never leaves
// half an output there. Internal to the export unit.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "storage/os_file.h"

namespace tableexport {

class StagedFile {
 public:
  // Creates the temporary file ".<name>.<digits>" in the final file's folder.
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
  // Writes what is buffered, syncs the file to the disk, closes it and
  // renames it onto the final name.
  void commit();
  // Writes what is buffered and closes the file without putting it in
  // place (another library writes it, or it waits for commit()).
  void closeStream();

 private:
  [[noreturn]] void fail(const std::string& what) const;
  // Hands the buffer to the writing thread, which writes it while the
  // export fills the next one.
  void flush();
  // Waits until the writing thread has written all it was handed; throws
  // what it met.
  void drain();
  void writeLoop(std::stop_token stop);

  std::filesystem::path final_;
  std::filesystem::path temporary_;
  storage::OsFile file_;
  std::uint64_t written_ = 0;  // the writing thread's: where its next bytes go
  std::string buffer_;
  std::string writing_;  // the writing thread's, while `handed_`
  bool handed_ = false;
  std::string writeError_;  // the reason of the writing thread's failure
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::jthread writer_;  // last: stopped first
  bool committed_ = false;
};

}  // namespace tableexport
