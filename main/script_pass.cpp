#include "main/script_pass.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>
#include <string>
#include <vector>

#include "engine/errors.h"
#include "engine/query.h"
#include "engine/session.h"
#include "export/csv_field.h"
#include "main/control_directory.h"
#include "sqlrunner/sqlrunner.h"

SessionStartup SessionStartup::Defaults() {
  const QStringList arguments = QCoreApplication::arguments();
  return {ControlDirectoryFor(arguments.isEmpty() ? QString() : arguments.first()), SettingsFileBesideProgram()};
}

Settings PrepareSession(const SessionStartup& startup) {
  const Settings settings = ReadSettings(startup.settingsFile);
  if (Session.Active()) Session.SetActive(false);
  Session.SetConfigMode({TConfigModeItem::cfmSession});
  PrepareControlDirectory(startup.controlDirectory);
  Session.SetNetFileDir(QFile::encodeName(startup.controlDirectory).toStdString());
  if (settings.SessionPassword) Session.AddPassword(settings.SessionPassword->toStdString());
  // dBASE files that name no code page come from programs that write the
  // system's ANSI code page (Calc among them).
  Session.SetDefaultCodePage(settings.AnsiCodePage.toStdString());
  Session.SetParadoxBlockSize(settings.ParadoxBlockSize);
  Session.SetTextForms({settings.DateFormat.toStdString(), settings.TimeFormat.toStdString(),
                        settings.DecimalSeparator.toStdString()});
  Session.SetActive(true);
  return settings;
}

ScriptLineTooLong::ScriptLineTooLong(int lineIndex, qsizetype length)
    : Exception(WithLineNumber(lineIndex, QStringLiteral("the line has %1 characters, more than the %2 a statement "
                                                         "may have; nothing of it ran")
                                              .arg(length)
                                              .arg(kMaxScriptLineLength))
                    .toStdString()) {}

bool IsSkippedLine(const QString& line) {
  return line.isEmpty() || line.startsWith(QLatin1String("--"));
}

void RunScript(const QString& path, TQuery& query, const ScriptSource& script,
               const std::function<void(int lineIndex)>& afterStatement,
               const std::function<void(int lineIndex)>& onFailure, ScriptScope scope) {
  const bool oneStep = scope != ScriptScope::EachStatement;
  if (oneStep) {
    // Refused before anything runs: a long script is not run only to be
    // put back at its line 40.
    for (int i = 0; i < script.lineCount(); ++i) {
      const std::string line = script.line(i).toStdString();
      if (IsSkippedLine(script.line(i)) || !TQuery::IsDataDefinition(line)) continue;
      if (onFailure) onFailure(i);
      throw EDBEngineError(TQuery::DataDefinitionInScriptMessage(line));
    }
    query.BeginScript();
  }
  // Whatever else ends the pass early (a failure after a statement ran)
  // puts the tables back too: a script of one step is never left open.
  struct RollBackOnExit {
    TQuery& query;
    ~RollBackOnExit() {
      if (!query.InScript()) return;
      try {
        query.RollbackScript();
      } catch (...) {
      }
    }
  } rollBackOnExit{query};
  for (int i = 0; i < script.lineCount(); ++i) {
    const QString line = script.line(i);
    if (IsSkippedLine(line)) continue;
    try {
      if (line.size() > kMaxScriptLineLength) throw ScriptLineTooLong(i, line.size());
      EjecutarSQL(path, query, line);
    } catch (const std::exception& failure) {
      if (onFailure) onFailure(i);
      if (!oneStep) throw;
      try {
        query.RollbackScript();
      } catch (const std::exception& putBack) {
        throw EDBEngineError(std::string(failure.what()) + "; " + putBack.what());
      }
      throw;
    } catch (...) {
      if (onFailure) onFailure(i);
      if (oneStep) query.RollbackScript();
      throw;
    }
    afterStatement(i);
  }
  if (scope == ScriptScope::DryRun) query.RollbackScript();
  if (scope == ScriptScope::WholeScript) query.CommitScript();
}

QString WithLineNumber(int lineIndex, const QString& message) {
  const QString prefix = QStringLiteral("line %1: ").arg(lineIndex + 1);
  return message.startsWith(prefix) ? message : prefix + message;  // a failure of the line rules names it already
}

int CountStatements(const ScriptSource& script) {
  int statements = 0;
  for (int i = 0; i < script.lineCount(); ++i) statements += IsSkippedLine(script.line(i)) ? 0 : 1;
  return statements;
}

QString ExecutedLogLine(const QString& line) { return QLatin1String("Ok. ") + line; }

QString ExecutedLogLine(const QString& line, std::int64_t rowsAffected) {
  return ExecutedLogLine(line) + QLatin1Char('\t') + RowsAffectedMessage(rowsAffected);
}

QString DryRunNote() {
  return QStringLiteral("Simulación: todo se deshizo, no se escribió nada en las tablas");
}

QString ScriptPutBackNote() {
  return QStringLiteral("Script deshecho: las tablas quedaron como estaban antes de ejecutarlo");
}

QString RowsAffectedMessage(std::int64_t rowsAffected) {
  return QString::number(rowsAffected) + QLatin1String(" registros afectados");
}

namespace {

// Bytes of listing gathered before they are handed on.
constexpr std::size_t kListingPiece = 64 * 1024;

// `text` with each CR LF pair as LF.
void appendWithLineFeeds(std::string& to, const std::string& text) {
  std::size_t from = 0;
  for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", from)) {
    to.append(text, from, at - from);
    to += '\n';
    from = at + 2;
  }
  to.append(text, from, std::string::npos);
}

}  // namespace

void WriteListing(TQuery& query, std::string_view lineEnd, const std::function<void(std::string_view)>& out) {
  const bool lineFeeds = lineEnd == "\n";
  auto append = [&](std::string& to, const std::string& text) {
    if (lineFeeds && text.find('\r') != std::string::npos) appendWithLineFeeds(to, text);
    else to += text;
  };
  std::string piece;
  piece.reserve(kListingPiece + 4096);
  const int fieldCount = query.FieldCount();
  // Values are looked up by their column's name; a result's names are
  // unique and its fields stay put while it is open, so once is enough.
  std::vector<TField*> fields;
  fields.reserve(static_cast<std::size_t>(fieldCount));
  for (int field = 0; field < fieldCount; ++field) {
    const std::string& name = query.Fields(field).FieldName();
    append(piece, name);
    piece += '\t';
    fields.push_back(&query.FieldByName(name));
  }
  piece += lineEnd;
  while (!query.Eof()) {
    for (TField* field : fields) {
      append(piece, field->AsString());
      piece += '\t';
    }
    piece += lineEnd;
    if (piece.size() >= kListingPiece) {
      out(piece);
      piece.clear();
    }
    query.Next();
  }
  if (!piece.empty()) out(piece);
}

void AppendListing(TQuery& query, QString& listing) {
  WriteListing(query, "\r\n", [&](std::string_view piece) {
    listing += QString::fromUtf8(piece.data(), static_cast<qsizetype>(piece.size()));
  });
}

void WriteCsvListing(TQuery& query, const std::function<void(std::string_view)>& out) {
  const int fieldCount = query.FieldCount();
  if (fieldCount == 0) return;
  std::string piece;
  piece.reserve(kListingPiece + 4096);
  for (int field = 0; field < fieldCount; ++field) {
    if (field) piece += ',';
    tableexport::appendCsvField(piece, query.Fields(field).FieldName());
  }
  piece += "\r\n";
  for (; !query.Eof(); query.Next()) {
    const std::size_t lineStart = piece.size();
    for (int field = 0; field < fieldCount; ++field) {
      if (field) piece += ',';
      tableexport::appendCsvField(piece, query.Fields(field).AsString());
    }
    // A line of one empty field would be an empty line, which readers skip.
    if (fieldCount == 1 && piece.size() == lineStart) piece += "\"\"";
    piece += "\r\n";
    if (piece.size() >= kListingPiece) {
      out(piece);
      piece.clear();
    }
  }
  if (!piece.empty()) out(piece);
}
