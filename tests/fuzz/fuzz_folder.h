// What the fuzz targets share: a scratch folder of their own (on a memory
// file system where there is one, since writes sync), the splitting of one
// input into the files of a table family, and the rule for what counts as
// a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// Between two files of a family in one input. Seeds are made by
// tests/fuzz/pack_family.py; the dictionary holds it, so mutations keep it.
inline constexpr std::string_view kFileSeparator = "\n#TESSALINE-FILE#";

struct FamilyFile {
  std::string name;   // "fuzz." and the extension the part names
  std::string bytes;
};

// An input is parts separated by kFileSeparator, each "<extension>\n<bytes>"
// with an extension of 1 to 3 letters or digits; other parts are skipped.
std::vector<FamilyFile> splitFamily(const std::uint8_t* data, std::size_t size);

// A fresh, empty folder for this process (the same one every call).
const std::filesystem::path& freshFolder();

void writeFiles(const std::filesystem::path& folder, const std::vector<FamilyFile>& files);

// Every file of the folder but the lock file, by name.
std::map<std::string, std::string> folderFiles(const std::filesystem::path& folder);

// A property the harness checks failed: reported as a crash.
[[noreturn]] void finding(const std::string& what);

}  // namespace fuzz
