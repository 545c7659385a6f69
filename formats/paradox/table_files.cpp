#include "formats/paradox/table_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <regex>

#include "formats/paradox/binary_file.h"
#include "storage/errors.h"

namespace paradox {
namespace fs = std::filesystem;
namespace {

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

fs::path intentPath(const fs::path& table) { return fs::path(table.string() + ".commit~"); }

void syncDirectory(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

void renameOrThrow(const fs::path& from, const fs::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) throwIoError("replace", to);
}

}  // namespace

fs::path TableFiles::sibling(const std::string& upperExtension) const {
  const std::string ext = table.extension().string();
  const bool lower = !ext.empty() && std::islower(static_cast<unsigned char>(ext.back()));
  std::string wanted = upperExtension;
  if (lower)
    for (char& c : wanted) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  fs::path p = table;
  return p.replace_extension(wanted);
}

TableFiles findTableFiles(const fs::path& table) {
  TableFiles files;
  files.table = table;
  const std::string stem = upper(table.stem().string());
  static const std::regex secondary(R"(\.(X[0-9A-F]{2}|Y[0-9A-F]{2}|XG[0-9]|YG[0-9]))");
  std::error_code ec;
  const fs::path dir = table.has_parent_path() ? table.parent_path() : fs::path(".");
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const fs::path& p = entry.path();
    if (upper(p.stem().string()) != stem) continue;
    const std::string ext = upper(p.extension().string());
    if (ext == ".MB") files.blobs = p;
    else if (ext == ".PX") files.primaryIndex = p;
    else if (std::regex_match(ext, secondary)) files.secondaryIndexes.push_back(p);
  }
  std::sort(files.secondaryIndexes.begin(), files.secondaryIndexes.end());
  return files;
}

fs::path newVersionPath(const fs::path& target) { return fs::path(target.string() + ".new~"); }

void replaceFiles(const fs::path& table, const std::vector<std::pair<fs::path, fs::path>>& renames) {
  const fs::path intent = intentPath(table);
  {
    std::ofstream out(intent, std::ios::trunc);
    for (const auto& [from, to] : renames) out << from.filename().string() << '\t' << to.filename().string() << '\n';
    out << "end\n";
    out.close();
    if (!out) throwIoError("write", intent);
  }
  {
    int fd = ::open(intent.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
  }
  syncDirectory(table.parent_path());
  for (const auto& [from, to] : renames) renameOrThrow(from, to);
  syncDirectory(table.parent_path());
  std::remove(intent.c_str());
}

bool replaceInProgress(const fs::path& table) {
  std::error_code ec;
  return fs::exists(intentPath(table), ec);
}

void recoverReplace(const fs::path& table) {
  const fs::path intent = intentPath(table);
  std::error_code ec;
  if (!fs::exists(intent, ec)) return;
  std::ifstream in(intent);
  std::vector<std::pair<fs::path, fs::path>> renames;
  std::string line;
  bool complete = false;
  const fs::path dir = table.parent_path();
  while (std::getline(in, line)) {
    if (line == "end") {
      complete = true;
      break;
    }
    const auto tab = line.find('\t');
    if (tab == std::string::npos) break;
    renames.emplace_back(dir / line.substr(0, tab), dir / line.substr(tab + 1));
  }
  in.close();
  for (const auto& [from, to] : renames) {
    if (!fs::exists(from, ec)) continue;
    if (complete) renameOrThrow(from, to);
    else fs::remove(from, ec);
  }
  syncDirectory(dir);
  fs::remove(intent, ec);
}

}  // namespace paradox
