// Data definition statements of the dialect, run by our own code on the
// table files; SQLite never sees them (it would create tables of its own).
//
//   CREATE TABLE name (col type [, ...] [, PRIMARY KEY (col [, ...])])
//   DROP TABLE name
//   ALTER TABLE name ADD [COLUMN] col type | DROP [COLUMN] col [, ...]
//   CREATE [UNIQUE] [ASC | DESC] INDEX name ON table (col [, ...])
//   DROP INDEX table.name, DROP INDEX table.PRIMARY
//
// The name's extension picks the format (.db Paradox, .dbf dBASE); a bare
// name is a Paradox table. Types follow the classic mapping: CHAR(n),
// VARCHAR(n), SMALLINT, INTEGER, DECIMAL(p,s), NUMERIC(p,s), FLOAT(p,s),
// MONEY, DATE, TIME, TIMESTAMP, BOOLEAN, AUTOINC, BYTES(n), BLOB(n,subtype).
#pragma once

#include <memory>
#include <string>

namespace engine {

class Connection;

class DataDefinition {
 public:
  virtual ~DataDefinition() = default;
  // Reads `statement` (statement_reader.h) when it is a data definition
  // statement, and returns nullptr when it is not. Throws EDBEngineError on
  // a syntax error.
  static std::unique_ptr<DataDefinition> parse(const std::string& statement);
  // Changes the folder's files. Throws EDBEngineError naming the table.
  virtual void run(Connection& connection) = 0;
};

}  // namespace engine
