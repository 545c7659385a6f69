// Reading real Paradox files, checked against pxlib's reading of them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "formats/paradox/paradox_table.h"
#include "formats/paradox/testing/px_oracle.h"
#include "codepage/codepage.h"
#include "storage/errors.h"

namespace fs = std::filesystem;
using storage::ColumnKind;
using storage::TableError;
using storage::Value;

namespace {

const fs::path kFixtures = fs::path(TESSALINE_FIXTURES) / "paradox";

std::unique_ptr<storage::Table> open(const fs::path& file, std::vector<std::string> passwords = {}) {
  storage::OpenOptions options;
  options.passwords = std::move(passwords);
  return paradox::openParadoxTable(file, options);
}

std::vector<std::vector<Value>> readAll(storage::Table& table, const storage::KeyRange& range = {}) {
  std::vector<std::vector<Value>> rows;
  auto cursor = table.scan(range);
  while (cursor->next()) {
    std::vector<Value> row;
    for (std::size_t c = 0; c < table.columns().size(); ++c) row.push_back(cursor->value(static_cast<int>(c)));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\\') out += "\\\\";
    else out += c;
  }
  return out;
}

// Our value in the helper's notation (times without milliseconds).
std::string oracleNotation(const Value& v) {
  if (v.isNull()) return "NULL";
  if (v.isInteger()) return std::to_string(v.asInteger());
  if (v.isReal()) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15g", v.asReal());
    return buf;
  }
  if (v.isBlob()) {
    std::string hex;
    char buf[4];
    for (auto b : v.asBlob()) {
      std::snprintf(buf, sizeof buf, "%02x", b);
      hex += buf;
    }
    return hex;
  }
  return escaped(v.asText());
}

fs::path sibling(const fs::path& table, const std::string& ext) {
  for (const auto& e : fs::directory_iterator(table.parent_path())) {
    std::string stem = e.path().stem().string(), want = table.stem().string();
    std::string x = e.path().extension().string();
    auto lower = [](std::string s) {
      for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    };
    if (lower(stem) == lower(want) && lower(x) == lower(ext)) return e.path();
  }
  return {};
}

// Compares every cell of a table with pxlib's reading. pxlib does not flag
// blank numbers, dates and times as null (it prints their raw value), shows
// BCD as text with the garbage tail of old files, and calls a Bytes value
// starting with 0 null: those cells are compared with that in mind.
void expectSameAsPxlib(const fs::path& file) {
  SCOPED_TRACE(file.string());
  auto table = open(file, {"123"});
  auto ours = readAll(*table);
  auto theirs = paradox::testing::oracleDump(file, sibling(file, ".mb"));
  ASSERT_EQ(theirs.fieldNames.size(), table->columns().size());
  for (std::size_t c = 0; c < theirs.fieldNames.size(); ++c) EXPECT_EQ(table->columns()[c].name, theirs.fieldNames[c]);
  ASSERT_EQ(ours.size(), theirs.rows.size());
  for (std::size_t r = 0; r < ours.size(); ++r) {
    ASSERT_EQ(theirs.rows[r].size(), ours[r].size()) << "row " << r;
    for (std::size_t c = 0; c < ours[r].size(); ++c) {
      const Value& v = ours[r][c];
      const int type = theirs.fieldTypes[c];
      std::string expected = theirs.rows[r][c];
      if (type == 1)  // we drop the trailing blanks of Alpha fields
        while (!expected.empty() && expected.back() == ' ') expected.pop_back();
      SCOPED_TRACE("row " + std::to_string(r) + " column " + theirs.fieldNames[c]);
      if (v.isNull() && type != 1 && type != 9 && !(type >= 0x0C && type <= 0x10)) continue;
      if (type == 0x17 && !v.isNull()) {
        const double want = std::strtod(expected.c_str(), nullptr);
        EXPECT_NEAR(v.asReal(), want, std::fabs(want) * 1e-12) << expected;
        continue;
      }
      if (type == 0x18 && expected == "NULL") continue;
      // Formatted memos are opaque rich text: ICU and iconv disagree on the
      // control characters 0x1A/0x1C of code page 437 that they hold.
      if (type == 0x0E) continue;
      // pxlib keeps the 8-byte prefix of OLE values; we drop it as for graphics.
      if (type == 0x0F && expected.size() > 16) expected = expected.substr(16);
      // pxlib prints the text of a table without a code page undecoded.
      if (type == 1 && theirs.codePage == 0)
        expected = codepage::CodePage("hp-roman8").decode(expected);
      std::string mine = oracleNotation(v);
      if ((type == 0x14 || type == 0x15) && mine.size() > 4 && mine[mine.size() - 4] == '.')
        mine.resize(mine.size() - 4);
      EXPECT_TRUE(mine == expected) << "ours:  " << mine.substr(0, 160) << "\npxlib: " << expected.substr(0, 160);
    }
  }
}

TEST(ParadoxRead, EveryFixtureReadsAsPxlibReadsIt) {
  int tables = 0;
  for (const auto& entry : fs::recursive_directory_iterator(kFixtures)) {
    std::string ext = entry.path().extension().string();
    if (ext != ".db" && ext != ".DB") continue;
    expectSameAsPxlib(entry.path());
    ++tables;
  }
  EXPECT_GT(tables, 30);
}
}  // namespace
