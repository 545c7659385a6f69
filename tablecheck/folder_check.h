// Checks the tables of a folder without changing a byte of them: each is
// opened read-only, every row and every memo or blob it references is read,
// and what the formats can verify beyond that (record counts, block chains,
// key order, the Paradox primary index) is verified, all under the table's
// shared lock (storage/table_lock.h), so that no writer of ours changes it
// meanwhile; a table held by a writer past the lock's wait is reported in
// use. A journal or replace intent left by an interrupted write is reported,
// never replayed: the table is not opened then, since opening would put it
// back.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "storage/table.h"

namespace tablecheck {

struct TableReport {
  std::filesystem::path file;
  std::vector<std::string> problems;     // empty: OK
  std::vector<std::string> notVerified;  // index files no check exists for
  bool ok() const { return problems.empty(); }
  // "<file>: OK", "<file>: OK (indexes not verified: A.MDX)" or
  // "<file>: <problem>; <problem>".
  std::string line() const;
};

// The .db and .dbf files of `folder`, by name, and the tables that are not
// there but whose files are (storage::remainsOfTable).
std::vector<std::filesystem::path> TablesIn(const std::filesystem::path& folder);

// Checks one table file; one that is not there is reported for what of it
// is.
TableReport CheckTable(const std::filesystem::path& file, const storage::OpenOptions& options);

}  // namespace tablecheck
