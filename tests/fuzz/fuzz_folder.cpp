/*
 * Cuts one fuzz input into named files, keeps a scratch folder for them and reads that folder
 * back. A caller empties the folder with freshFolder before writeFiles fills it from the parts
 * splitFamily found. folderFiles takes a snapshot by name, so two of them show whether a step
 * changed a file, and finding stops the process.
 */
#include "tests/fuzz/fuzz_folder.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "storage/table_lock.h"

namespace fuzz {

namespace fs = std::filesystem;

std::vector<FamilyFile> splitFamily(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<FamilyFile> files;
  // With <=, an input that ends in a separator still gets one last, empty part, which is skipped;
  // start then lies past the end and the loop stops.
  for (std::size_t start = 0; start <= input.size();) {
    std::size_t end = input.find(kFileSeparator, start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view part = input.substr(start, end - start);
    const std::size_t newline = part.find('\n');
    const std::string_view extension = part.substr(0, newline);
    bool named = newline != std::string_view::npos && !extension.empty() && extension.size() <= 3;
    for (const char c : extension) named = named && std::isalnum(static_cast<unsigned char>(c));
    if (named) {
      std::string name = "fuzz." + std::string(extension);
      // The first part of a name wins. "dbf\nAB" becomes fuzz.dbf holding AB, and a later "dbf"
      // part is dropped, while "DBF" counts as another name.
      bool repeated = false;
      for (const FamilyFile& file : files) repeated = repeated || file.name == name;
      if (!repeated) files.push_back({std::move(name), std::string(part.substr(newline + 1))});
    }
    start = end + kFileSeparator.size();
  }
  return files;
}

namespace {

const fs::path& folderPath() {
  static const fs::path folder = [] {
    const fs::path memory("/dev/shm");
    const fs::path base = fs::is_directory(memory) ? memory : fs::temp_directory_path();
    return base / ("tessaline-fuzz-" + std::to_string(::getpid()));
  }();
  return folder;
}

}  // namespace

// The comma expression builds the static path before the handler is registered. Exit undoes the
// two in reverse order, so the path still exists when the handler runs.
const fs::path& freshFolder() {
  // Gone when the run ends (a run stopped by a find keeps it, with the input).
  static const bool removedAtExit [[maybe_unused]] = (folderPath(), std::atexit([] {
                                                        std::error_code ignored;
                                                        fs::remove_all(folderPath(), ignored);
                                                      }) == 0);
  fs::remove_all(folderPath());
  fs::create_directories(folderPath());
  return folderPath();
}

void writeFiles(const fs::path& folder, const std::vector<FamilyFile>& files) {
  for (const FamilyFile& file : files) {
    std::ofstream out(folder / file.name, std::ios::binary | std::ios::trunc);
    out.write(file.bytes.data(), static_cast<std::streamsize>(file.bytes.size()));
  }
}

std::map<std::string, std::string> folderFiles(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename() == storage::kLockFileName) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

void finding(const std::string& what) {
  std::fprintf(stderr, "FINDING: %s\n", what.c_str());
  std::fflush(stderr);
  // abort runs no atexit handlers, which is why the folder survives a finding.
  std::abort();
}

}  // namespace fuzz
