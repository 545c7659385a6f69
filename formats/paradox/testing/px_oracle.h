// Runs px_oracle (px_oracle.c, built on pxlib) from tests: dumps a table as
// pxlib reads it, or has pxlib write one.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace paradox::testing {

struct OracleDump {
  int codePage = 0;
  std::vector<std::string> fieldNames;
  std::vector<int> fieldTypes;
  std::vector<std::vector<std::string>> rows;  // cells as px_oracle prints them
};

// Fails the current test (ADD_FAILURE) and returns an empty dump when the
// tool cannot read the table.
OracleDump oracleDump(const std::filesystem::path& table, const std::filesystem::path& blobs = {});

// Has pxlib write a level-7 table; `fields` is "Name:A10,Born:D,…", rows are
// tab-separated cells (\N for null). Returns false and fails the test on error.
bool oracleCreate(const std::filesystem::path& table, int keyFields, const std::string& fields,
                  const std::vector<std::string>& rows, const std::filesystem::path& blobs = {});

}  // namespace paradox::testing
