// For tests: the files of the repository's testdata/ folder, which test
// programs know as TESSALINE_FIXTURES.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace sysutils::testing {

// The path of a test data file, `relative` to testdata/. A missing file
// throws, naming it, so that the test fails with that message rather than
// going on with an empty buffer or a table that was never opened.
inline std::filesystem::path testDataFile(const std::string& relative) {
  const std::filesystem::path file = std::filesystem::path(TESSALINE_FIXTURES) / relative;
  if (!std::filesystem::is_regular_file(file)) throw std::runtime_error("test data file missing: " + file.string());
  return file;
}

inline std::string testDataBytes(const std::string& relative) {
  const std::filesystem::path file = testDataFile(relative);
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read test data file " + file.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace sysutils::testing
