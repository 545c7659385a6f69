// The files that make up one Paradox table, and replacing several of them
// as one step: new versions are written beside the originals, an intent
// file lists the renames, and a table opened after a crash finishes them.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace paradox {

struct TableFiles {
  std::filesystem::path table;        // .DB
  std::filesystem::path blobs;        // .MB, empty when absent
  std::filesystem::path primaryIndex; // .PX, empty when absent
  std::vector<std::filesystem::path> secondaryIndexes;  // .Xnn .Ynn .XGn .YGn
  // Path for a family file that does not exist yet, e.g. ".PX" beside a ".db"
  // gets ".px": the extension follows the case of the table's own.
  std::filesystem::path sibling(const std::string& upperExtension) const;
  // The .Ynn/.YGn that goes with the .Xnn/.XGn `x` (same suffix, any
  // case); empty when there is none.
  std::filesystem::path pairedIndex(const std::filesystem::path& x) const;
};

// Finds the family files beside `table`, whatever the case of their names.
TableFiles findTableFiles(const std::filesystem::path& table);

// Temporary path beside `target` for its new version.
std::filesystem::path newVersionPath(const std::filesystem::path& target);

// Renames each (new version, target) pair as one step that a crash cannot
// leave half done (see recoverReplace); a pair with an empty new version
// removes its target in the same step. Throws TableError (IO).
void replaceFiles(const std::filesystem::path& table,
                  const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& renames);

// Finishes or undoes a replaceFiles() that a crash interrupted.
void recoverReplace(const std::filesystem::path& table);

// True while a replaceFiles() of `table` has begun and not finished.
bool replaceInProgress(const std::filesystem::path& table);

}  // namespace paradox
