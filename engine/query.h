// The query object: one SQL statement against a folder of Paradox and dBASE
// tables, run through SQLite with one virtual table per table file.
//
// Statement text is UTF-8. Failures raise EDBEngineError or EDatabaseError
// (errors.h) with a message that names the statement's table or the problem.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/errors.h"
#include "storage/table.h"

class TQuery;

// The statement's lines; changing them closes and unprepares the query.
class TQueryText {
 public:
  void Clear();
  void Add(const std::string& line);
  std::string Text() const;  // lines each followed by CR LF
  int Count() const { return static_cast<int>(lines_.size()); }

 private:
  friend class TQuery;
  explicit TQueryText(TQuery& owner) : owner_(owner) {}
  TQuery& owner_;
  std::vector<std::string> lines_;
};

// One column of an open result, valid while the query stays open.
class TField {
 public:
  const std::string& FieldName() const { return name_; }
  // The value as text; a null value gives "".
  std::string AsString() const;
  bool IsNull() const;

 private:
  friend class TQuery;
  TField(TQuery& owner, int index, std::string name, std::optional<storage::ColumnKind> kind)
      : owner_(owner), index_(index), name_(std::move(name)), kind_(kind) {}
  TQuery& owner_;
  int index_;
  std::string name_;
  std::optional<storage::ColumnKind> kind_;  // a table field's kind, which its text form follows
};

class TQuery {
 public:
  TQuery();
  ~TQuery();
  TQuery(const TQuery&) = delete;
  TQuery& operator=(const TQuery&) = delete;

  TQueryText SQL;

  void SetDatabaseName(const std::string& directory);
  const std::string& DatabaseName() const { return databaseName_; }

  void Prepare();
  bool Prepared() const;
  void ExecSQL();
  void Open();
  void Close();
  bool Active() const;

  // Rows the last prepared statement affected; -1 before any prepare.
  std::int64_t RowsAffected() const;

  // A script as one step (storage/script_transaction.h): from BeginScript
  // on, every table a statement changes keeps its before-image and its
  // write lock until CommitScript makes the changes stay or RollbackScript
  // puts every such table back as BeginScript found it. Data definition
  // statements are refused meanwhile (they make, rename and remove files),
  // with a message naming the statement. RollbackScript closes the query
  // and its tables; its failure (a file that cannot be written) throws
  // EDBEngineError, and the next open of any of the tables puts them back.
  void BeginScript();
  void CommitScript();
  void RollbackScript();
  bool InScript() const;
  // Whether `statement` is one of those (CREATE, ALTER or DROP).
  static bool IsDataDefinition(const std::string& statement);
  // The refusal of one inside such a script.
  static std::string DataDefinitionInScriptMessage(const std::string& statement);

  int FieldCount() const;
  TField& Fields(int index);
  TField& FieldByName(const std::string& name);
  bool Eof() const;
  void Next();

 private:
  friend class TQueryText;
  friend class TField;
  struct State;
  void TextChanged();
  void Unprepare();
  void LockTables();
  bool RunAsScan();
  static void refuseUnknownStatement(const std::string& statement);
  std::string databaseName_;
  std::unique_ptr<State> state_;
};
