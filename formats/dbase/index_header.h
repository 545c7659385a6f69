// What the readers of the dBASE family's index files share about their
// headers: how a damaged file is reported, and how a text of a header (a
// key expression, a FOR clause) is read.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>

#include "storage/errors.h"

namespace dbase {

// Throws the Corruption error that names index file `file` (as given:
// a path or a file name) and what is wrong with it.
[[noreturn]] inline void damagedIndex(const std::string& file, const std::string& what) {
  throw storage::TableError(storage::TableError::Kind::Corruption, "damaged index file " + file + ": " + what);
}
[[noreturn]] inline void damagedIndex(const std::filesystem::path& file, const std::string& what) {
  damagedIndex(file.string(), what);
}

// The text of `max` bytes at `p`, up to its first NUL, without the blanks
// around it.
inline std::string headerText(const std::uint8_t* p, std::size_t max) {
  std::size_t n = 0;
  while (n < max && p[n]) ++n;
  std::string s(reinterpret_cast<const char*>(p), n);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  s.erase(0, std::min(s.size(), s.find_first_not_of(' ')));
  return s;
}

}  // namespace dbase
