// The tables of one folder: finds a table file from the name a statement
// uses, opens it with its format, and keeps it open between statements until
// the file changes on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "storage/table.h"

namespace engine {

// One open table file. The virtual table holds the slot, so the catalog can
// swap in a freshly opened table when another program changed the file.
struct TableSlot {
  std::filesystem::path path;  // the file as found in the folder
  std::string vtabName;        // lower-case file name, the name SQLite knows it by
  std::unique_ptr<storage::Table> table;
  std::filesystem::file_time_type modified;
  std::uintmax_t size = 0;
  // A file put in its place (a backup copied back with its old times and
  // size) is another file: its inode or status-change time tells.
  std::uint64_t inode = 0;
  std::int64_t statusChanged = 0;
  bool columnsChanged = false;  // set by refresh(): the virtual table must be declared again
};

// Opens one table file; openTableFile() below unless a test supplies its own.
using TableOpener =
    std::function<std::unique_ptr<storage::Table>(const std::filesystem::path&, const storage::OpenOptions&)>;

class Catalog {
 public:
  Catalog(std::filesystem::path folder, storage::OpenOptions options, TableOpener opener);

  const std::filesystem::path& folder() const { return folder_; }

  // Resolves a table name as written in a statement: "mvtpptal.dbf",
  // "Estudiantes.DB" or a bare "estudiantes" (Paradox first, then dBASE).
  // Matching is case-insensitive. Throws EDBEngineError when no file fits.
  std::filesystem::path resolve(const std::string& name) const;

  // The open table for a resolved file, opened or refreshed as needed.
  TableSlot& open(const std::filesystem::path& file);

  // Closes the table of `file` if open; returns its virtual table's name, or
  // "" when it was not open.
  std::string forget(const std::filesystem::path& file);

 private:
  std::filesystem::path folder_;
  storage::OpenOptions options_;
  TableOpener opener_;
  std::map<std::string, std::unique_ptr<TableSlot>> slots_;  // by vtabName
};

// Opens a table file with the format its extension names.
std::unique_ptr<storage::Table> openTableFile(const std::filesystem::path& file, const storage::OpenOptions& options);

}  // namespace engine
