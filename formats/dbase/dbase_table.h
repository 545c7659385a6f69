// Opens a dBASE table file as a storage::Table.
//
// Reads dBASE III PLUS, IV, 5 and level 7, FoxPro 2 and Visual FoxPro tables
// with their memo files. Writes (insert, update, delete, memos) dBASE III
// PLUS, IV/5 and level 7, FoxPro 2 and Visual FoxPro tables in place, all or nothing
// through a rollback journal kept beside the table while a transaction runs
// (see storage/journal.h), with their production index (.MDX, formats/dbase/
// mdx_file.h; .CDX, compound_index.h) and the index files of any name that
// are theirs (index_ownership.h: .ntx, .NDX, .idx, .cdx) rebuilt in the
// same transaction.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "storage/schema_change.h"
#include "storage/table.h"

namespace dbase {

struct Header;

// The code page assumed for a table that names none (no language driver, no
// .cpg file beside it): dBASE's own DOS default.
inline constexpr const char* kDefaultCodePage = "ibm-437";

// `file` is the table's own file; its family files (memo, indexes, .cpg) are
// found beside it whatever the case of their names. A journal left beside it
// by an interrupted write is rolled back first. `fallbackCodePage` is used
// when the table does not say which code page its text is in. A memo file
// that another program changed, cut short or deleted is opened again as it
// is now before a statement starts to read or write. A table whose memo
// file is missing still reads and writes its other fields; reading or
// writing a memo field raises the error naming the missing file. Throws
// storage::TableError.
std::unique_ptr<storage::Table> openDbaseTable(const std::filesystem::path& file,
                                              const storage::OpenOptions& options,
                                              const std::string& fallbackCodePage = kDefaultCodePage);

// The code page of `file`'s text: a .cpg beside it, the level-7 driver
// name, the driver byte, else `fallbackCodePage`.
std::string tableCodePage(const std::filesystem::path& file, const Header& header, const std::string& fallbackCodePage);

// Writes a new, empty dBASE III PLUS table (and its .dbt when a column is a
// Memo) for `columns` of kinds Text, Integer, Number, Logical, Date or Memo,
// marked with the language driver of `codePage`, all or nothing, a crash
// included (storage::putNewTableInPlace). Refuses to overwrite; removes what
// a cut-short CREATE or DROP of the table left, and refuses other files of
// its name (storage::clearForNewTable). The caller holds the table's
// exclusive lock.
void createDbaseTable(const std::filesystem::path& file, const std::vector<storage::Column>& columns,
                      const std::string& codePage);

// The journal kept beside `file` while a write transaction runs.
std::filesystem::path journalPathFor(const std::filesystem::path& file);

// True when a write to `file` was interrupted and opening it will put the
// table back: its journal is there, or new versions of its files that a
// rewrite did not put in place (`<file>.new~`), or the copy an interrupted
// script left (storage/script_transaction.h: recoverScript, not the open,
// puts that back). Recovery must not run while
// another process may still be writing, so the caller takes the table's
// exclusive lock before it opens such a table (storage/table_lock.h).
bool hasInterruptedWrite(const std::filesystem::path& file);
// Puts the table back from its journal and removes those new versions.
void recoverInterruptedWrite(const std::filesystem::path& file);

// Data definition on an existing table, all or nothing (a crash included),
// with its production index (.MDX/.CDX) kept valid or rebuilt; refused,
// naming the reason, before any byte changes when that is not possible. The
// caller holds the table's exclusive lock. Throws storage::TableError.
// ALTER TABLE: a dropped column that an index tag uses is refused.
void alterDbaseTable(const std::filesystem::path& file, const storage::TableAlteration& change,
                     const storage::OpenOptions& options);
// CREATE INDEX: a tag of the table's production index (created when
// missing, with the header's flag set).
void createDbaseIndex(const std::filesystem::path& file, const storage::IndexDefinition& index,
                      const storage::OpenOptions& options);
// DROP INDEX: removes the tag.
void dropDbaseIndex(const std::filesystem::path& file, const std::string& indexName,
                    const storage::OpenOptions& options);

}  // namespace dbase
