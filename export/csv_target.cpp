// The CSV output: a folder with one RFC 4180 file per table (<table>.csv):
// a header line of field names, then a line per row, CR LF after each, a
// field quoted when it holds a comma, a quote or a line break.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "export/csv_field.h"
#include "export/staged_output.h"
#include "export/target.h"
#include "export/value_text.h"

namespace tableexport {

void appendCsvField(std::string& out, std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += text;
    return;
  }
  out += '"';
  for (const char ch : text) {
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
}

namespace {

namespace fs = std::filesystem;
using storage::Value;

class CsvTarget : public Target {
 public:
  CsvTarget(const fs::path& folder, bool byteOrderMark) : folder_(folder), byteOrderMark_(byteOrderMark) {
    std::error_code ec;
    if (!fs::is_directory(folder_, ec)) {
      if (fs::exists(fs::symlink_status(folder_, ec)))
        throw std::runtime_error("Export folder " + folder_.string() + " is a file, not a folder");
      if (!fs::create_directories(folder_, ec))
        throw std::runtime_error("Export folder " + folder_.string() + " cannot be made: " + ec.message());
      madeFolder_ = true;
    }
  }
  ~CsvTarget() override {
    files_.clear();  // removes what was not put in place
    std::error_code ec;
    if (madeFolder_ && !finished_) fs::remove(folder_, ec);  // only when empty
  }

  void beginTable(const TableShape& shape) override {
    files_.push_back(std::make_unique<StagedFile>(folder_ / (shape.name + ".csv")));
    logical_.clear();
    line_.clear();
    if (byteOrderMark_) line_ += "\xEF\xBB\xBF";
    for (std::size_t i = 0; i < shape.columns.size(); ++i) {
      if (i) line_ += ',';
      appendCsvField(line_, shape.columns[i].name);
      logical_.push_back(shape.columns[i].kind == storage::ColumnKind::Logical);
    }
    line_ += "\r\n";
    files_.back()->write(line_);
  }

  void row(const std::vector<Value>& values) override {
    line_.clear();
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i) line_ += ',';
      const Value& v = values[i];
      if (v.isNull()) continue;
      if (v.isInteger()) {
        if (logical_[i]) line_ += v.asInteger() ? "True" : "False";
        else appendInteger(line_, v.asInteger());
      } else if (v.isReal()) appendNumber(line_, v.asReal());
      else if (v.isText()) appendCsvField(line_, v.asText());
      else appendHex(line_, v.asBlob());
    }
    // A row of one NULL field would be an empty line, which readers skip.
    if (line_.empty()) line_ += "\"\"";
    line_ += "\r\n";
    files_.back()->write(line_);
  }

  void endTable() override { files_.back()->closeStream(); }

  void finish() override {
    for (const std::unique_ptr<StagedFile>& file : files_) file->commit();
    finished_ = true;
  }

 private:
  fs::path folder_;
  bool byteOrderMark_;
  bool madeFolder_ = false;
  bool finished_ = false;
  std::vector<std::unique_ptr<StagedFile>> files_;
  std::vector<bool> logical_;
  std::string line_;
};

}  // namespace

std::unique_ptr<Target> makeCsvTarget(const fs::path& folder, bool byteOrderMark) {
  return std::make_unique<CsvTarget>(folder, byteOrderMark);
}

}  // namespace tableexport
