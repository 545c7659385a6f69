// Export of a folder's tables into SQLite, PostgreSQL or CSV, read-only on
// the folder: every table is locked shared and opened before the first row
// is read, so the copy is of one moment, and the output is written under a
// temporary name and put in place only when the whole of it is there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "storage/table.h"

namespace tableexport {

enum class Format {
  Sqlite,      // one SQLite database file
  Postgresql,  // one script for psql: CREATE TABLE, COPY, keys and indexes
  Csv,         // a folder with one RFC 4180 file per table
};

struct ExportRequest {
  std::filesystem::path folder;
  Format format = Format::Sqlite;
  std::filesystem::path output;     // the file (Sqlite, Postgresql) or folder (Csv)
  std::vector<std::string> tables;  // names as statements write them; empty: every table
  bool withDeleted = false;         // dBASE deleted records too, with a flag column
  bool byteOrderMark = false;       // Csv: each file starts with a UTF-8 byte-order mark
  storage::OpenOptions options;     // passwords, the code page of dBASE tables that name none
  // Called before each table is read (0-based), and once more with
  // index == total at the end. Rows read are counted by engine::rowsVisited().
  std::function<void(int index, int total, const std::string& table)> onTable;
};

struct ExportSummary {
  int tables = 0;
  std::int64_t rows = 0;
};

// Throws std::runtime_error naming the table, file or field when anything
// fails; nothing is left at `output` then (a file or folder that was there
// stays as it was).
ExportSummary exportFolder(const ExportRequest& request);

// The .db and .dbf files of `folder`, sorted by name.
std::vector<std::filesystem::path> tableFilesIn(const std::filesystem::path& folder);

}  // namespace tableexport
