// The check of a dBASE .NDX index against its table's records.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace dbase {

// `ndx` walked and compared with `table`'s records when its key is one we
// compute (ndx_file.h): keys in order, a sound tree, one entry per record
// (deleted ones included, as dBASE keeps them; one per key in a unique
// index) holding the record's own key. `verified` is false, with no
// problems, for any other key or a header we cannot read, and for a date
// key when a record's date is blank (dBASE's key for it is not known). The
// file is treated as hostile: every block is checked against the file's
// size and read once at most. Never changes a byte.
struct NdxCheck {
  bool verified = false;
  std::vector<std::string> problems;
};
NdxCheck checkNdx(const std::filesystem::path& ndx, const std::filesystem::path& table);

}  // namespace dbase
