#include "main/script_pass.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include "engine/query.h"
#include "engine/session.h"
#include "export/csv_field.h"
#include "main/control_directory.h"
#include "sqlrunner/sqlrunner.h"

namespace {

// A script line is read through a fixed buffer of this many characters;
// the rest of a longer line is not seen.
constexpr int kMaxLineLength = 4096;

}  // namespace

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

QString ScriptLine(QString line) {
  if (line.size() > kMaxLineLength) {
    // Never half a surrogate pair.
    line.truncate(line[kMaxLineLength - 1].isHighSurrogate() ? kMaxLineLength - 1 : kMaxLineLength);
  }
  return line;
}

bool IsSkippedLine(const QString& line) {
  return line.isEmpty() || line.startsWith(QLatin1String("--"));
}

void RunScript(const QString& path, TQuery& query, const ScriptSource& script,
               const std::function<void(int lineIndex)>& afterStatement,
               const std::function<void(int lineIndex)>& onFailure) {
  for (int i = 0; i < script.lineCount(); ++i) {
    const QString line = script.line(i);
    if (IsSkippedLine(line)) continue;
    try {
      EjecutarSQL(path, query, line);
    } catch (...) {
      if (onFailure) onFailure(i);
      throw;
    }
    afterStatement(i);
  }
}

QString WithLineNumber(int lineIndex, const QString& message) {
  return QStringLiteral("line %1: ").arg(lineIndex + 1) + message;
}

int CountStatements(const ScriptSource& script) {
  int statements = 0;
  for (int i = 0; i < script.lineCount(); ++i) statements += IsSkippedLine(script.line(i)) ? 0 : 1;
  return statements;
}

QString ExecutedLogLine(const QString& line) { return QLatin1String("Ok. ") + line; }

QString RowsAffectedMessage(std::int64_t rowsAffected) {
  return QString::number(rowsAffected) + QLatin1String(" registros afectados");
}

void AppendListing(TQuery& query, QString& listing) {
  const int fieldCount = query.FieldCount();
  for (int field = 0; field < fieldCount; ++field) {
    listing += QString::fromStdString(query.Fields(field).FieldName()) + QLatin1Char('\t');
  }
  listing += QLatin1String("\r\n");
  while (!query.Eof()) {
    for (int field = 0; field < fieldCount; ++field) {
      const std::string& name = query.Fields(field).FieldName();
      listing += QString::fromStdString(query.FieldByName(name).AsString()) + QLatin1Char('\t');
    }
    listing += QLatin1String("\r\n");
    query.Next();
  }
}

void AppendCsvListing(TQuery& query, std::string& listing) {
  const int fieldCount = query.FieldCount();
  if (fieldCount == 0) return;
  for (int field = 0; field < fieldCount; ++field) {
    if (field) listing += ',';
    tableexport::appendCsvField(listing, query.Fields(field).FieldName());
  }
  listing += "\r\n";
  for (; !query.Eof(); query.Next()) {
    for (int field = 0; field < fieldCount; ++field) {
      if (field) listing += ',';
      tableexport::appendCsvField(listing, query.Fields(field).AsString());
    }
    // A line of one empty field would be an empty line, which readers skip.
    if (fieldCount == 1 && listing.ends_with("\n")) listing += "\"\"";
    listing += "\r\n";
  }
}
