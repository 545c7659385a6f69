// What the dBASE tests share: fixtures, scratch folders, and the
// independent tools (python3-dbf, GDAL's ogrinfo) used as oracles.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "formats/dbase/dbase_table.h"
#include "storage/errors.h"
#include "storage/table.h"
#include "sysutils/testing/host_command.h"
#include "sysutils/testing/test_data.h"

namespace storage {
inline void PrintTo(const Value& v, std::ostream* os) { *os << v.describe(); }
}  // namespace storage

namespace dbase::testing {

namespace fs = std::filesystem;
using storage::Value;
using testing_support::hostPath;

// A name no other test process picks in the same folder: Wine gives every
// process of a run the same small ids, so the id alone is not enough.
inline std::string uniqueSuffix() {
  static std::atomic<unsigned> counter{0};
  return std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
         std::to_string(counter++);
}

inline fs::path fixture(const std::string& relative) { return sysutils::testing::testDataFile("dbase/" + relative); }

class ScratchFolder {
 public:
  ScratchFolder() : path_(fs::temp_directory_path() / ("dbase_test_" + uniqueSuffix())) {
    if (!fs::create_directory(path_)) throw std::runtime_error("cannot create a scratch folder " + path_.string());
  }
  ~ScratchFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Copies a fixture table and its family files (same base name) into `folder`,
// writable, and returns the copy of the table file.
inline fs::path copyFixture(const std::string& relative, const fs::path& folder) {
  const fs::path source = fixture(relative);
  for (const auto& entry : fs::directory_iterator(source.parent_path())) {
    if (entry.path().stem() != source.stem()) continue;
    const fs::path target = folder / entry.path().filename();
    fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing);
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  }
  return folder / source.filename();
}

// Throws for a file that is not there: an empty string would pass for its bytes.
inline std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void overwrite(const fs::path& p, std::size_t offset, const std::string& bytes) {
  std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs a shell command (paths in it through hostPath); throws with its
// output when it fails.
inline std::string run(const std::string& command) {
  std::string out;
  const int status = testing_support::runHostCommand(command + " 2>&1", out);
  if (status != 0) throw std::runtime_error("command failed: " + command + "\n" + out);
  return out;
}

// Runs a script with Debian's python3, which has python3-dbf (install it
// with scripts/install-deps.sh).
inline std::string python(const std::string& script) {
  if (!fs::exists("/usr/bin/python3"))
    throw std::runtime_error("/usr/bin/python3 is missing: run scripts/install-deps.sh");
  const fs::path file = fs::temp_directory_path() / ("dbase_test_" + uniqueSuffix() + ".py");
  std::ofstream(file, std::ios::binary) << script;
  try {
    std::string out = run("PYTHONIOENCODING=utf-8 /usr/bin/python3 '" + hostPath(file) + "'");
    fs::remove(file);
    return out;
  } catch (...) {
    fs::remove(file);
    throw;
  }
}

// Every record as python3-dbf reads it: "[DEL ]v1|v2|...".
inline std::string readWithPythonDbf(const fs::path& file) {
  return python("import dbf\n"
                "t = dbf.Table('" + hostPath(file) + "')\n"
                "t.open()\n"
                "for r in t:\n"
                "    print(('DEL ' if dbf.is_deleted(r) else '') + '|'.join('None' if v is None else str(v).strip() for v in r))\n"
                "t.close()\n");
}

inline std::string ogrinfo(const fs::path& table) {
  if (run("command -v ogrinfo || true").empty()) throw std::runtime_error("ogrinfo is missing: run scripts/install-deps.sh");
  return run("ogrinfo -ro -al -q '" + hostPath(table) + "'");
}

// A table written byte by byte, for cases no fixture shows. Descriptors
// carry the field's offset and `flags` (VFP's byte 18); Visual FoxPro
// versions (0x30-0x32) get the 263-byte back-link after the terminator.
struct HandField {
  std::string name;
  char type;
  int length;
  std::uint8_t flags = 0;
};
inline fs::path handMadeTable(const fs::path& file, std::uint8_t version, std::uint8_t driver,
                              const std::vector<HandField>& fields, const std::vector<std::string>& records,
                              std::uint8_t byte15 = 0) {
  const bool vfp = version >= 0x30 && version <= 0x32;
  const std::size_t headerLength = 32 + 32 * fields.size() + 1 + (vfp ? 263 : 0);
  std::size_t recordLength = 1;
  for (const HandField& f : fields) recordLength += static_cast<std::size_t>(f.length);
  std::string h(32, '\0');
  auto put16 = [&](std::size_t at, std::size_t v) { h[at] = char(v & 0xFF); h[at + 1] = char(v >> 8 & 0xFF); };
  h[0] = char(version);
  h[1] = 124, h[2] = 3, h[3] = 7;
  put16(4, records.size());
  put16(8, headerLength);
  put16(10, recordLength);
  h[15] = char(byte15);
  h[29] = char(driver);
  std::size_t offset = 1;
  for (const HandField& f : fields) {
    std::string d(32, '\0');
    d.replace(0, f.name.size(), f.name);
    d[11] = f.type;
    d[12] = char(offset);
    d[16] = char(f.length);
    d[18] = char(f.flags);
    h += d;
    offset += static_cast<std::size_t>(f.length);
  }
  h += '\r';
  if (vfp) h += std::string(263, '\0');
  for (const std::string& r : records) {
    if (r.size() + 1 != recordLength) throw std::runtime_error("record of the wrong length");
    h += ' ' + r;
  }
  h += '\x1A';
  std::ofstream(file, std::ios::binary) << h;
  return file;
}

inline int columnIndex(const storage::Table& table, const std::string& name) {
  const auto& columns = table.columns();
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i].name == name) return static_cast<int>(i);
  throw std::runtime_error("no column " + name + " in " + table.path().string());
}

struct Row {
  storage::RowId id;
  std::vector<Value> values;
};

inline std::vector<Row> readRows(storage::Table& table) {
  std::vector<Row> rows;
  auto cursor = table.scan();
  while (cursor->next()) {
    Row row{cursor->rowId(), {}};
    for (std::size_t i = 0; i < table.columns().size(); ++i) row.values.push_back(cursor->value(static_cast<int>(i)));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Each row's values by column name.
inline std::vector<std::map<std::string, Value>> rowsByName(const fs::path& file) {
  auto table = openDbaseTable(file, {});
  std::vector<std::map<std::string, Value>> out;
  for (const Row& r : readRows(*table)) {
    std::map<std::string, Value> m;
    for (std::size_t i = 0; i < r.values.size(); ++i) m[table->columns()[i].name] = r.values[i];
    out.push_back(m);
  }
  return out;
}

// A column definition as CREATE TABLE and ALTER TABLE hand it to the format.
inline storage::Column column(const std::string& name, storage::ColumnKind kind, int size = 0, int decimals = 0,
                              const std::string& formatType = "") {
  return {.name = name, .kind = kind, .size = size, .decimals = decimals, .formatType = formatType};
}

inline Value text(const std::string& s) { return Value::text(s); }
inline Value integer(std::int64_t i) { return Value::integer(i); }
inline Value real(double d) { return Value::real(d); }
inline Value blob(const std::string& s) { return Value::blob(storage::Bytes(s.begin(), s.end())); }

// Expects `call` to throw a TableError of `kind` whose message holds every one of `parts`.
template <typename Call>
void expectTableError(Call call, storage::TableError::Kind kind, const std::vector<std::string>& parts) {
  try {
    call();
    ADD_FAILURE() << "no error; expected one mentioning " << parts.front();
  } catch (const storage::TableError& e) {
    EXPECT_EQ(static_cast<int>(e.kind()), static_cast<int>(kind)) << e.what();
    for (const std::string& part : parts)
      EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << "'" << part << "' not in: " << e.what();
  }
}

}  // namespace dbase::testing
