// What a table knows of each of its files, to notice when another program
// deleted, replaced or rewrote one between two statements: a file it holds
// open would then be stale (a deleted memo file would take memos no one else
// can see, a shortened one would read as blanks).
#pragma once

#include <cstdint>
#include <filesystem>

namespace storage {

struct FileIdentity {
  bool exists = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // nanoseconds

  // The file now at `path` (following links, as opening it does).
  static FileIdentity of(const std::filesystem::path& path);
  bool operator==(const FileIdentity&) const = default;
};

}  // namespace storage
