// A whole script all or nothing over the tables it changes, a crash
// included.
//
// Every statement is already all or nothing through its table's journal
// (journal.h). A script transaction adds a before-image: the first time a
// statement of the script is about to change a table, a copy of each file
// of the table's family (journal.h, inTableFamily) is made beside it,
// `<file>.tsb` (and of the index files of other names the table keeps,
// `<table>.<index file>.tsb`), synced, and named in the script's record,
// `.tessaline-<id>.tss` in the tables folder, which is synced before the
// statement writes a byte. The statements then run and commit as usual,
// the table's lock held until the script's end. The script commits by
// removing its record (then the before-images); it rolls back by copying
// every before-image back over its file in place (the file keeps its inode,
// which programs holding it open go on reading), truncating it to its old
// size and giving it back its old modification time, removing the family
// files the script made and whatever an interrupted statement left, and
// only then removing the record.
//
// So after a crash a table with a before-image beside it is either named in
// a record (the script did not finish: every table the record names is put
// back, whatever their statements' journals say, which are removed unread)
// or not (the script committed, or had not yet touched the table: the
// before-image is a leftover and goes). That is settled by the next open of
// the table by any process of ours (recoverScript), under the exclusive
// locks of every table of the record.
//
// A record found in a folder may come from anywhere (a folder copied from
// elsewhere), so it is trusted only when all of it checks out: its header's
// checksum and those chained over its entries, the folder it was written in
// (device and inode), and each before-image it names, which must be the
// very file it made (a regular file with one name, the same device, inode,
// size and status-change time). An entry cut short by a crash was never
// synced, so its table was not yet touched: it is read as not there.
//
// Memory stays small whatever the size of the tables: files are copied
// through the kernel (a clone where the file system shares extents) or
// through a fixed buffer. The cost is disk: a full copy of each table the
// script changes, made once, at its first change.
//
// Tables must be in the transaction's folder: one record ties them.
//
// Unlike the rest of storage, this unit still calls the POSIX file API
// itself for what os_file.h does not offer yet: a clone or in-kernel copy
// of a whole file, an unnamed record given its name once whole, and the OFD
// lock that marks a record's writer alive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace storage {

// Beside a file `<file>` of a table an interrupted script still owns.
inline constexpr const char* kBeforeImageSuffix = ".tsb";
// `.tessaline-<16 hex digits>.tss`, in the tables folder.
inline constexpr const char* kScriptRecordPrefix = ".tessaline-";
inline constexpr const char* kScriptRecordSuffix = ".tss";

class ScriptTransaction {
 public:
  // Nothing is written until the first enlist().
  explicit ScriptTransaction(std::filesystem::path folder);
  // Rolls back when neither commit() nor rollback() ran; throws nothing (a
  // failure leaves the record, and the next open puts the tables back).
  ~ScriptTransaction();
  ScriptTransaction(const ScriptTransaction&) = delete;
  ScriptTransaction& operator=(const ScriptTransaction&) = delete;

  const std::filesystem::path& folder() const { return folder_; }

  // Keeps the before-image of `table` (a .db or .dbf file of the folder)
  // before the script first changes it; nothing for a table already
  // enlisted. For the holder of the table's write lock, which keeps it to
  // the script's end. Throws TableError naming the table (another folder's)
  // or the file that cannot be copied (IO: a full disk), having changed no
  // table.
  // `otherFiles`: bare names of the index files of other names a write of
  // the table keeps (Table::indexFilesOfOtherNames), copied with it as
  // `<table>.<name>.tsb`.
  void enlist(const std::filesystem::path& table, const std::vector<std::string>& otherFiles = {});
  bool enlisted(const std::filesystem::path& table) const;
  // The tables enlisted, in the order they were.
  std::vector<std::filesystem::path> tables() const;

  // Makes the script's changes stay. Throws TableError (IO) when the record
  // cannot be removed: the script then counts as not done, and rollback()
  // is what follows.
  void commit();
  // Puts every enlisted table back as the script found it. Throws
  // TableError (IO) when a file cannot be written: the record stays, and
  // the next open of any of the tables puts them all back.
  void rollback();
  bool finished() const { return finished_; }

  // What the record keeps of one table (script_transaction.cpp).
  struct Entry;

 private:
  void createRecord();
  void appendToRecord(const Entry& entry);

  std::filesystem::path folder_;
  std::filesystem::path record_;
  int recordFd_ = -1;
  std::uint64_t chain_ = 0;  // checksum of the header or of the last entry
  std::vector<Entry> entries_;
  bool finished_ = false;
};

// Whether a before-image of one of `table`'s files is beside it that no
// script transaction of this process owns: an interrupted script's, or a
// leftover of one that finished.
bool hasScriptLeftovers(const std::filesystem::path& table);

// Settles hasScriptLeftovers(table): when a record of the folder names the
// table, puts back every table it names and removes the record; then
// removes the before-images of `table` no record names. Takes the
// exclusive lock of each table itself, in name order: the caller holds no
// lock of its own on any of them. Throws TableError naming the record,
// having changed nothing, when a record that names the table does not
// check out; TableError (InUse) when a lock cannot be had in the bounded
// wait; TableError (IO) when a file cannot be written.
void recoverScript(const std::filesystem::path& table);

// The record that names `table`'s before-images, checked; empty when none
// does. For reports (check), which change nothing. Throws as recoverScript
// for a record that does not check out.
std::filesystem::path scriptRecordOf(const std::filesystem::path& table);

}  // namespace storage
