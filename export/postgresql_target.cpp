// The PostgreSQL output: a script psql loads in one transaction. Each table
// is a CREATE TABLE, a COPY of its rows in COPY's text form, then its key
// and indexes, made after the rows as a bulk load should.
#include <array>
#include <string>

#include "export/staged_output.h"
#include "export/target.h"
#include "export/value_text.h"

namespace tableexport {

namespace {

using storage::Value;

// Unquoted names in psql fold to lower case, so the output's names are
// lower case: `SELECT nombre FROM alumnos` then works as it did on the files.
std::string folded(std::string name) {
  for (char& ch : name)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return quotedName(name);
}

// Text in COPY's text form: backslash, tab and line breaks escaped.
// PostgreSQL text cannot hold a NUL character; it is left out.
void appendCopyText(std::string& out, const std::string& text) {
  static constexpr auto kSpecial = [] {
    std::array<bool, 256> special{};
    for (const unsigned char ch : {'\\', '\t', '\n', '\r', '\0'}) special[ch] = true;
    return special;
  }();
  std::size_t plain = 0;
  while (plain < text.size() && !kSpecial[static_cast<unsigned char>(text[plain])]) ++plain;
  out.append(text, 0, plain);  // all of it, as a rule
  for (std::size_t i = plain; i < text.size(); ++i) {
    switch (const char ch = text[i]) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\0': break;
      default: out += ch;
    }
  }
}

class PostgresqlTarget : public Target {
 public:
  PostgresqlTarget(const std::filesystem::path& file, const std::string& source) : file_(file) {
    std::string head = "-- Tables of ";
    appendCopyText(head, source);  // one line, whatever the folder's name
    head +=
        ", exported by tessaline.\n"
        "-- Load with: psql -v ON_ERROR_STOP=1 -f <this file> DATABASE\n"
        "SET client_encoding = 'UTF8';\n"
        "SET standard_conforming_strings = on;\n"
        "BEGIN;\n";
    file_.write(head);
  }

  void beginTable(const TableShape& shape) override {
    shape_ = &shape;
    nullInKey_ = false;
    std::string create = "\nCREATE TABLE " + folded(shape.name) + " (\n";
    std::string columns;
    for (std::size_t i = 0; i < shape.columns.size(); ++i) {
      create += (i ? ",\n  " : "  ") + folded(shape.columns[i].name) + " " + postgresqlType(shape.columns[i], shape.family);
      columns += (i ? ", " : "") + folded(shape.columns[i].name);
    }
    create += "\n);\nCOPY " + folded(shape.name) + " (" + columns + ") FROM stdin;\n";
    file_.write(create);
    logical_.clear();
    for (const storage::Column& c : shape.columns) logical_.push_back(c.kind == storage::ColumnKind::Logical);
  }

  void row(const std::vector<Value>& values) override {
    line_.clear();
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i) line_ += '\t';
      const Value& v = values[i];
      if (v.isNull()) line_ += "\\N";
      else if (v.isInteger()) {
        if (logical_[i]) line_ += v.asInteger() ? 't' : 'f';
        else appendInteger(line_, v.asInteger());
      } else if (v.isReal()) appendNumber(line_, v.asReal());
      else if (v.isText()) appendCopyText(line_, v.asText());
      else {
        line_ += '\\';  // COPY's escape before bytea's own "\x"
        appendHex(line_, v.asBlob());
      }
    }
    line_ += '\n';
    for (const int k : shape_->key) nullInKey_ = nullInKey_ || values[static_cast<std::size_t>(k)].isNull();
    file_.write(line_);
  }

  void endTable() override {
    std::string after = "\\.\n";
    const std::string table = folded(shape_->name);
    const auto columnList = [&](const std::vector<int>& columns) {
      std::string list;
      for (std::size_t i = 0; i < columns.size(); ++i)
        list += (i ? ", " : "") + folded(shape_->columns[static_cast<std::size_t>(columns[i])].name);
      return list;
    };
    if (!shape_->key.empty()) {
      // A key field left blank in some row (Paradox allows one such key)
      // cannot be part of a PRIMARY KEY; a unique index keeps the rest of
      // the rule.
      if (nullInKey_)
        after += "-- A key field is blank in some row: the key is a unique index.\nCREATE UNIQUE INDEX " +
                 folded(shape_->name + "_pkey") + " ON " + table + " (" + columnList(shape_->key) + ");\n";
      else
        after += "ALTER TABLE " + table + " ADD PRIMARY KEY (" + columnList(shape_->key) + ");\n";
    }
    for (const storage::SecondaryIndexInfo& index : shape_->indexes)
      after += "CREATE INDEX " + folded(shape_->name + "_" + index.name) + " ON " + table + " (" +
               columnList(index.columns) + ");\n";
    file_.write(after);
  }

  void finish() override {
    file_.write("\nCOMMIT;\n");
    file_.commit();
  }

 private:
  StagedFile file_;
  const TableShape* shape_ = nullptr;
  std::vector<bool> logical_;
  bool nullInKey_ = false;
  std::string line_;
};

}  // namespace

std::unique_ptr<Target> makePostgresqlTarget(const std::filesystem::path& file, const std::string& source) {
  return std::make_unique<PostgresqlTarget>(file, source);
}

}  // namespace tableexport
