// What the export hands each output format: a table's shape, then its rows.
// Internal to the export unit.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "storage/table.h"

namespace tableexport {

enum class Family { Paradox, Dbase };

struct TableShape {
  std::string name;        // the table's name in the output (distinct, see folder_export.cpp)
  std::string sourceFile;  // for messages
  Family family = Family::Dbase;
  std::vector<storage::Column> columns;  // names distinct; with withDeleted, the flag column last
  std::vector<int> key;                  // columns of the primary key, in key order
  std::vector<storage::DeclaredIndex> indexes;
};

// One output. Rows of one table at a time come between beginTable() and
// endTable(); finish() puts the whole output in place. Destroyed without
// finish(), it removes all it wrote.
class Target {
 public:
  virtual ~Target() = default;
  virtual void beginTable(const TableShape& shape) = 0;
  virtual void row(const std::vector<storage::Value>& values) = 0;
  virtual void endTable() = 0;
  virtual void finish() = 0;
};

std::unique_ptr<Target> makeSqliteTarget(const std::filesystem::path& file);
std::unique_ptr<Target> makePostgresqlTarget(const std::filesystem::path& file, const std::string& source);
std::unique_ptr<Target> makeCsvTarget(const std::filesystem::path& folder, bool byteOrderMark);

}  // namespace tableexport
