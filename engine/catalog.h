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
#include "storage/os_file.h"
#include "storage/table_lock.h"

namespace engine {

// One open table file. The virtual table holds the slot, so the catalog can
// swap in a freshly opened table when another program changed the file.
struct TableSlot {
  std::filesystem::path path;  // the file as found in the folder
  std::string vtabName;        // the name SQLite knows it by (Catalog::vtabNameOf)
  std::unique_ptr<storage::Table> table;
  // The file when opened: a change of its time or size, or another file put
  // in its place (a backup copied back with its old times and size, which
  // its file id or status-change time tells), opens it again.
  storage::FileIdentity seen;
  bool columnsChanged = false;  // set by refresh(): the virtual table must be declared again
  // What the virtual table's lookups of the running statement share (hashes
  // of columns, vtab.cpp): dropped when the table is opened afresh and when
  // the statement ends.
  std::shared_ptr<void> statementLookups;
  std::unique_ptr<storage::TableLock> lock;  // this connection's hold on the table
  // A script that runs as one step changed the table: its write lock stays
  // to the script's end (Connection::endScript).
  bool heldForScript = false;
};

// Opens one table file; openTableFile() below unless a test supplies its own.
using TableOpener =
    std::function<std::unique_ptr<storage::Table>(const std::filesystem::path&, const storage::OpenOptions&)>;

class Catalog {
 public:
  Catalog(std::filesystem::path folder, storage::OpenOptions options, TableOpener opener);

  const std::filesystem::path& folder() const { return folder_; }

  // Resolves a table name as written in a statement: "mvtpptal.dbf",
  // "Estudiantes.DB" or a bare "estudiantes" (Paradox first, then dBASE),
  // or a path to one, absolute or relative to the tables folder
  // ("../historico/notas2019.db"; '\' separates folders as '/' does).
  // Matching of the file name is case-insensitive. Throws EDBEngineError
  // when no file fits.
  std::filesystem::path resolve(const std::string& name) const;

  // Where a table name as written puts its file: the folder it names (the
  // tables folder when it names none, or one that is the tables folder) and
  // the file name as written. Throws EDBEngineError for a name that cannot
  // be a table's or a folder that is not there.
  std::filesystem::path place(const std::string& name) const;

  // The name SQLite knows a resolved file by: the lower-case file name of a
  // table of the tables folder, the lower-case path of any other.
  std::string vtabNameOf(const std::filesystem::path& file) const;

  // The files a table `name` (as resolve() reads it) may be: `name` when it
  // ends in .db or .dbf, else `name.db` and `name.dbf`, in the folder a
  // path names; none for a name that cannot be a table's.
  std::vector<std::filesystem::path> candidates(const std::string& name) const;

  // Removes what a cut-short CREATE or DROP TABLE left of a table `name`
  // (as resolve() reads it) that is not there (storage/journal.h), under the
  // table's exclusive lock. Quietly leaves it when the lock or a removal
  // cannot be had: it is no table either way, and the next use tries again.
  void removeRemainsOf(const std::string& name);

  // The open table for a resolved file, opened or refreshed as needed:
  // under a brief shared lock, or the exclusive one when an interrupted
  // write must be put back first.
  TableSlot& open(const std::filesystem::path& file);

  // The slot SQLite knows by `vtabName`; null when none.
  TableSlot* slot(const std::string& vtabName) const;
  // Every slot, open or not.
  std::vector<TableSlot*> allSlots() const;

  // Takes the lock a statement holds on a table from before it reads a row
  // until it is done (Write for a table it changes, else Shared) and opens
  // the table afresh under it. Nothing read before the lock is trusted: file
  // times are too coarse to show a change another process made in the same
  // tick, and a fresh open under the lock is correct whatever they show.
  // A table whose write was interrupted is recovered first, under the
  // exclusive lock, which no live writer can hold at the same time.
  // Throws storage::TableError (InUse) after the bounded wait.
  void lockForStatement(TableSlot& slot, bool write);

  // Closes the table of `file` if open; returns its virtual table's name, or
  // "" when it was not open.
  std::string forget(const std::filesystem::path& file);

 private:
  // Opens the table of `slot` afresh under its held lock, recovering an
  // interrupted write first; leaves the lock in `keep`.
  void openUnderLock(TableSlot& slot, const std::filesystem::path& file, storage::LockMode keep);

  std::filesystem::path folder_;
  storage::OpenOptions options_;
  TableOpener opener_;
  std::map<std::string, std::unique_ptr<TableSlot>> slots_;  // by vtabName
};

// Opens a table file with the format its extension names.
std::unique_ptr<storage::Table> openTableFile(const std::filesystem::path& file, const storage::OpenOptions& options);

}  // namespace engine
