// Case folding of file names and keywords, which are ASCII: the classic
// programs match both without regard to case, and only for A-Z.
#pragma once

#include <cctype>
#include <string>

namespace storage {

inline std::string asciiUpper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

inline std::string asciiLower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace storage
