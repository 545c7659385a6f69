#include "formats/paradox/testing/px_oracle.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "sysutils/testing/host_command.h"

namespace paradox::testing {
namespace {

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

using testing_support::hostPath;

int run(const std::string& command, std::string& output) { return testing_support::runHostCommand(command, output); }

std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> cells;
  std::size_t start = 0;
  while (true) {
    const auto tab = line.find('\t', start);
    cells.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return cells;
}

}  // namespace

OracleDump oracleDump(const std::filesystem::path& table, const std::filesystem::path& blobs) {
  OracleDump dump;
  std::string command = quoted(PX_ORACLE) + " dump " + quoted(hostPath(table));
  if (!blobs.empty()) command += " " + quoted(hostPath(blobs));
  std::string output;
  const int rc = run(command + " 2>/dev/null", output);
  if (rc != 0) {
    ADD_FAILURE() << "pxlib could not read " << table << " (exit " << rc << ")";
    return dump;
  }
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("codepage ", 0) == 0 && dump.rows.empty()) {
      dump.codePage = std::stoi(line.substr(9));
      continue;
    }
    if (line.rfind("field ", 0) == 0 && dump.rows.empty()) {
      // "field NAME TYPE SIZE": the name may hold blanks.
      const auto last = line.rfind(' ');
      const auto typeAt = line.rfind(' ', last - 1);
      dump.fieldNames.push_back(line.substr(6, typeAt - 6));
      dump.fieldTypes.push_back(std::stoi(line.substr(typeAt + 1, last - typeAt - 1)));
      continue;
    }
    dump.rows.push_back(splitTabs(line));
  }
  return dump;
}

bool oracleCreate(const std::filesystem::path& table, int keyFields, const std::string& fields,
                  const std::vector<std::string>& rows, const std::filesystem::path& blobs) {
  std::filesystem::path input = table;
  input += ".rows";
  {
    std::ofstream out(input, std::ios::binary);
    for (const auto& row : rows) out << row << '\n';
  }
  std::string command = quoted(PX_ORACLE) + " create " + quoted(hostPath(table)) + " " + std::to_string(keyFields) +
                        " " + quoted(fields);
  if (!blobs.empty()) command += " " + quoted(hostPath(blobs));
  std::string output;
  const int rc = run(command + " < " + quoted(hostPath(input)) + " 2>&1", output);
  std::filesystem::remove(input);
  if (rc != 0) ADD_FAILURE() << "pxlib could not write " << table << ": " << output;
  return rc == 0;
}

}  // namespace paradox::testing
