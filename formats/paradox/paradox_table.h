// Opens and creates Paradox tables (.DB with their .PX, .MB family) as
// storage::Table.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "storage/schema_change.h"
#include "storage/table.h"

namespace paradox {

// `file` is the table's own file; its family files (memo, indexes) are found
// beside it whatever the case of their names. A password-protected table
// opens with one of options.passwords. When another program changed, cut
// short or deleted one of its files, the table loads it again as it is now
// before a statement starts to read or write. Throws storage::TableError.
std::unique_ptr<storage::Table> openParadoxTable(const std::filesystem::path& file,
                                              const storage::OpenOptions& options);

// The journal kept beside `file` while an in-place write runs.
std::filesystem::path journalPathFor(const std::filesystem::path& file);

// True when a write to `file` was interrupted and opening it will finish or
// undo it: its journal, its replace-intent file or a leftover new version
// of one of its files is there, or the copy an interrupted script left
// (storage/script_transaction.h: recoverScript, not the open, puts that
// back). Recovery must not run while another process
// may still be writing, so the caller takes the table's exclusive lock
// before it opens such a table (storage/table_lock.h).
bool hasInterruptedWrite(const std::filesystem::path& file);

// Creates an empty table (and its primary index when keyFieldCount > 0).
// `columns` give name, kind and size (for blob columns: the bytes of the
// value kept in the record, 1 to 240); a column's formatType picks a Paradox
// type letter ("S", "$", "#", "B", …) where the kind alone does not. `level`
// is the Paradox file level: 4, 5 or 7. `blockSize` is the bytes of its data
// blocks: 1024, 2048 (0: the default), 4096, and at level 7 16384 or 32768;
// larger when a record needs it. All or nothing, a crash included
// (storage::putNewTableInPlace); what a cut-short CREATE or DROP of the
// table left goes first, other files of its name are refused
// (storage::clearForNewTable). The caller holds the table's exclusive lock.
// Throws storage::TableError.
void createParadoxTable(const std::filesystem::path& file, const std::vector<storage::Column>& columns,
                        int keyFieldCount, int level = 7, int codePage = 1252, int blockSize = 0);

// Data definition on an existing table, all or nothing (a crash included),
// with every index file kept valid or rebuilt; refused, naming the reason,
// before any byte changes when that is not possible. The caller holds the
// table's exclusive lock. Throws storage::TableError.
// ALTER TABLE: a dropped column that the key or an index uses is refused.
void alterParadoxTable(const std::filesystem::path& file, const storage::TableAlteration& change,
                       const storage::OpenOptions& options);
// CREATE INDEX: a single-field index named as its field becomes .Xnn/.Ynn,
// any other a composite .XGn/.YGn.
void createParadoxIndex(const std::filesystem::path& file, const storage::IndexDefinition& index,
                        const storage::OpenOptions& options);
// DROP INDEX; storage::kPrimaryIndexName drops the primary index.
void dropParadoxIndex(const std::filesystem::path& file, const std::string& indexName,
                      const storage::OpenOptions& options);

}  // namespace paradox
