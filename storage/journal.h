// All-or-nothing writes to a set of table files, through a rollback journal.
//
// Every file of a table is opened as a JournaledFile. Changes go to a small
// cache of changed pages. Before changed pages reach the table file, the
// bytes they changed (only those: an update of one field of every row
// journals that field, not the rows) go to the journal, a file beside the
// table, which is then fsync'd, so whatever happens next, the journal can
// put every byte back. What a page changes is found by comparing it with
// what the file still holds under it, so no copy of the page as it was is
// kept in memory. Commit writes the pages, fsyncs the files, then deletes
// the journal; rollback (or recovery after a crash, when a later open finds
// the journal) copies the original bytes back and truncates each file to its
// original size. Bytes appended past the original end are never journaled:
// the truncation removes them.
//
// A journal found beside a table may come from anywhere (a folder copied
// from another machine), so recovery trusts none of it: it checks the whole
// journal (checksums chained over the header and every record) and that each
// file it names is a regular file of that table's own family, the very file
// the journal was written for (device, inode, size), before it writes a byte.
//
// Memory stays small whatever the size of the transaction: the cache is
// written out whenever it grows past a few megabytes. A page may be cached,
// written and changed again; its second record then holds the bytes of the
// first change, and recovery puts records back newest first, so the oldest
// bytes win.
//
// Writing a full cache out (the comparison, journal records, their fsync,
// then the pages) is handed to a second thread while the statement goes on
// filling the next one, so a big statement does not wait for the disk at
// every spill. One spill runs at a time and in order, so a page still
// reaches its file only after the journal records before it are synced.
// Pages on their way out stay readable from memory until the spill is done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "storage/os_file.h"
#include "storage/page_pool.h"

namespace storage {

class Journal;

// Whether `name` (a bare file name) is `table` itself or a file its format
// keeps beside it under the same base name: .dbt/.fpt memos and the
// .cdx/.mdx index of a .dbf;
// .mb blobs, .px and .Xnn/.Ynn/.XGn/.YGn indexes of a .db. Case is ignored,
// as the programs sharing these folders ignore it.
bool inTableFamily(const std::filesystem::path& table, const std::string& name);

// Whether a journal of `table` may hold `name` (a bare file name), and
// recovery restore it: the files of its family, and beside a .dbf the
// index files that a table does not record and that may have any base
// name: Clipper's .ntx, dBASE III's .NDX, FoxPro's .idx and compound
// .cdx files (ntx_file.h says which belong to a table; recovery
// also checks that the file is the very one the journal was written for).
// New versions (`<file>.new~`) are only ever made of family files.
bool journalMayHold(const std::filesystem::path& table, const std::string& name);

// The most files one journal holds.
inline constexpr std::size_t kMostJournaledFiles = 16;

// New versions of a table's files (`<file>.new~`, any file of its family,
// see inTableFamily) left by a rewrite that a crash cut short before it put
// them in place. Only regular files count: a link or anything else under
// such a name is left alone. Removing them is for the holder of the table's
// exclusive lock (no writer of ours can be making them then).
std::vector<std::filesystem::path> leftoverNewVersions(const std::filesystem::path& table);
bool hasLeftoverNewVersions(const std::filesystem::path& table);
void removeLeftoverNewVersions(const std::filesystem::path& table);

// What an interrupted write leaves beside a table's file `<file>`: its
// journal, a replace intent (Paradox rewrites) and new versions.
inline constexpr const char* kJournalSuffix = ".tsj";
inline constexpr const char* kReplaceIntentSuffix = ".commit~";
inline constexpr const char* kNewVersionSuffix = ".new~";
// The file whose journal, intent or new version `name` is (`t.db` for
// `T.DB.tsj`, in the case `name` has); empty when it is none of those.
std::string leftoverOf(const std::string& name);

// Whole tables made and removed all or nothing, a crash included.
//
// The table's own file is what makes a table for every program: its other
// files are nothing without it. So CREATE TABLE writes the table's own file
// under its new-version name first, then the others under theirs, each
// synced, then puts the others in place and the table's own file last; DROP
// TABLE first renames the table's own file to its new-version name (the
// table is gone at once for every program), then removes the rest, and that
// name last. The new version of a table's file with no table beside it is
// then the sign of a CREATE or DROP of ours cut short, and the files that
// belong to the table are ours to remove (removeRemainsOfTable). DROP needs
// no intent file of its own: it writes nothing, so it runs on a full disk,
// and its sign is the table's own file, so one from elsewhere (a copied
// folder) can only have us remove the files of a table that is not there.

// Whether `name` (a bare file name) is a file DROP TABLE removes with
// `table`: `table` itself, its family (inTableFamily), the files other
// programs keep beside it under its name (Paradox .VAL validity checks,
// .TV and .FAM views; dBASE .NDX indexes, a .CPG code page), and what an
// interrupted write of ours leaves beside any of them (the suffixes above).
// Case is ignored.
bool belongsToTable(const std::filesystem::path& table, const std::string& name);

// The files of a table that is not there. `ours`: what a cut-short CREATE
// or DROP TABLE of `table` left (when the new version of its file is
// there: every regular file that belongs to it; otherwise only the
// journals, intents and new versions of its files). `strays`: the other
// files that belong to it (but an .NDX, which may be any table's), which
// no sign shows to be ours (another program's, an older version's): a new
// table is not made over them.
// Both empty when a file of `table`'s name is there (in any case).
struct TableRemains {
  std::vector<std::filesystem::path> ours;
  std::vector<std::filesystem::path> strays;
};
TableRemains remainsOfTable(const std::filesystem::path& table);
// Removes remainsOfTable(table).ours, the sign last, the folder synced in
// between. For the holder of the table's exclusive lock. Throws TableError
// (IO) naming the file that cannot be removed.
void removeRemainsOfTable(const std::filesystem::path& table);

// Makes way for a new table of that name: removes removeRemainsOfTable's
// remains, and throws TableError naming the strays when there are any. For
// the holder of the table's exclusive lock.
void clearForNewTable(const std::filesystem::path& table);

// Puts a new table in place: the caller has written and synced
// `<table>.new~` first, then `<file>.new~` for each of `others`; these are
// renamed, `others` first, and the folder synced. Throws TableError (IO);
// the caller then abandons the table.
void putNewTableInPlace(const std::filesystem::path& table, const std::vector<std::filesystem::path>& others);
// After a failure to make `table`: removes what was made of it, as far as
// it can (what it cannot, the next removeRemainsOfTable removes). Throws
// nothing, so the failure's own error reaches the user.
void abandonNewTable(const std::filesystem::path& table) noexcept;

// Removes `table` and every file that belongs to it, as above. For the
// holder of the table's exclusive lock. Throws TableError (IO): when the
// table itself cannot go, nothing has changed; when another file cannot,
// the table is gone and the next removeRemainsOfTable removes the rest.
void dropTableFiles(const std::filesystem::path& table);

class JournaledFile {
 public:
  static constexpr std::size_t kPageSize = 8192;

  // Opens `path` read-write when `writable` (and the file allows it), else
  // read-only. A file that may be read but not written here (marked
  // read-only, a symbolic link, a file with more than one name) opens
  // read-only, and a transaction on it fails saying why. Throws TableError
  // (IO) naming the file, also for what is not a regular file.
  JournaledFile(std::filesystem::path path, bool writable);
  ~JournaledFile();
  JournaledFile(const JournaledFile&) = delete;
  JournaledFile& operator=(const JournaledFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  bool writable() const { return writable_; }
  // Why the file is not writable, to follow its name in a message: "is
  // read-only", "is a symbolic link, ...".
  const std::string& readOnlyReason() const { return readOnlyReason_; }
  // Size including changes not yet written to the file.
  std::uint64_t size() const { return size_; }

  // Reads up to `length` bytes at `offset`, changes of the running
  // transaction included. Returns the number of bytes read (short at the end).
  std::size_t read(std::uint64_t offset, void* data, std::size_t length) const;
  // Only inside a transaction of a Journal that holds this file.
  void write(std::uint64_t offset, const void* data, std::size_t length);

  // The caller holds bytes [offset, offset + length) of the file as they are
  // now (a scan's buffer) and keeps them so, every later write to that range
  // copied in, until it drops them (null `data`): reads, and the first write
  // to a page, take those bytes from there instead of reading the disk again.
  // One window at a time: a new one replaces the last. A rollback, and the
  // start of a transaction, drop it.
  void setWindow(std::uint64_t offset, const std::uint8_t* data, std::size_t length);
  const std::uint8_t* window() const { return window_; }

 private:
  friend class Journal;
  struct Page {
    std::uint8_t* bytes = nullptr;  // kPageSize of them, from pages_
  };
  using Pages = std::map<std::uint64_t, Page>;
  std::size_t readFromDisk(std::uint64_t offset, void* data, std::size_t length) const;
  // As readFromDisk, taking what the window holds from there.
  std::size_t readUncached(std::uint64_t offset, std::uint8_t* data, std::size_t length) const;
  Page& pageForWrite(std::uint64_t pageNumber);
  Page newPage(std::uint64_t pageNumber);  // as the file holds it, for the cache
  // As readUncached, taking the pages of a spill still being written from memory.
  std::size_t readBelowCache(std::uint64_t offset, std::uint8_t* data, std::size_t length) const;
  // Records what `pages` change, from the file as it is before they are
  // written: writeCachedPages or writeSpilledPages follows (or a rollback).
  // A page changed after it was written is read again, so its second record
  // holds the bytes of the first change.
  void journalChanges(const Pages& pages);
  void writeCachedPages();  // the journal must be synced first
  // Moves the cache to `spilling_` for Journal::spill's writer, which
  // journals its pages and writes them out from there.
  void handCacheToSpill();
  void writeSpilledPages();  // on the writer; the journal must be synced first
  void spillDone();          // back on the statement's thread, the writer finished
  void discardCachedPages();
  // Empties the cache, keeping its buffers for the pages written next.
  void clearCache();
  void syncToDisk();
  void refreshSize();  // from the file on disk; drops the cache

  std::filesystem::path path_;
  OsFile file_;
  bool writable_ = false;
  std::string readOnlyReason_ = "is read-only";
  std::uint64_t size_ = 0;
  std::uint64_t diskSize_ = 0;      // what the file holds now on disk
  std::uint64_t originalSize_ = 0;  // at the start of the transaction
  FileIdentity identity_;  // at the start of the transaction
  Pages cache_;
  // The pages of the spill being written (see Journal::spill); only read
  // while it runs.
  Pages spilling_;
  std::uint64_t spilledSize_ = 0;  // what the file holds on disk once that spill is done
  // The page written last: writes of one record after another hit it.
  Page* lastPage_ = nullptr;
  std::uint64_t lastPageNumber_ = 0;
  // The pages' buffers. Those of pages written out go to the next ones: a
  // transaction that rewrites a big file reuses the same few megabytes,
  // freed at its end.
  PagePool pages_{kPageSize};
  // journalChanges' reads of the file, kept for the next spill.
  std::vector<std::uint8_t> originals_;
  const std::uint8_t* window_ = nullptr;
  std::uint64_t windowOffset_ = 0;
  std::size_t windowLength_ = 0;
  Journal* journal_ = nullptr;
  int indexInJournal_ = -1;
};

class Journal {
 public:
  // `path` is where the journal is kept while a transaction runs. The files
  // of a transaction must live in the same folder as the journal.
  explicit Journal(std::filesystem::path path);
  ~Journal();  // rolls back a transaction still open
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Puts back the files named in a journal left by an interrupted
  // transaction, then deletes it. False when there is no journal at `path`.
  // The journal of table `t.dbf` is `t.dbf.tsj`; it may only name `t.dbf`
  // and the files of its family (see inTableFamily). Throws TableError
  // naming the journal, having changed nothing, when the journal or a file
  // it names is not what it should be; TableError (IO) when a read or write
  // fails.
  static bool recover(const std::filesystem::path& path);

  void begin(const std::vector<JournaledFile*>& files);
  bool active() const { return active_; }
  void commit();
  void rollback();

 private:
  friend class JournaledFile;
  // `runs`: the changed bytes of the page at `offset`, as journal.cpp lays them out.
  void saveOriginal(int fileIndex, std::uint64_t offset, const std::vector<std::uint8_t>& runs);
  void syncBeforeOverwrite();
  // Writes out the full cache of `file` on the writer thread (see the top of
  // this file), after waiting for the spill before it.
  void spill(JournaledFile& file);
  // Waits for the running spill; rethrows its failure.
  void waitForSpill();
  std::vector<std::uint8_t> header() const;
  void createFile();
  void flushBuffer();
  void finish();

  std::filesystem::path path_;
  std::vector<JournaledFile*> files_;
  bool active_ = false;
  OsFile file_;  // the journal, once created
  std::vector<std::uint8_t> buffer_;  // records not yet written to the journal
  bool unsynced_ = false;             // records written since the last fsync
  std::uint64_t chain_ = 0;           // checksum of the header or of the last record
  JournaledFile* spilling_ = nullptr; // whose pages the running spill writes
  std::future<void> spill_;
};

}  // namespace storage
