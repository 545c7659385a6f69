// What the window and the command line share when they run a script: the
// session set-up, which lines are statements, the statement loop and the
// listing's format. Both faces call these so a script behaves the same in
// either.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <string>

#include "main/settings.h"

class TQuery;

// Where the session is prepared from. The defaults are the program's own:
// the control directory of its path and the settings file beside it (a
// QCoreApplication must exist).
struct SessionStartup {
  QString controlDirectory;
  QString settingsFile;
  static SessionStartup Defaults();
};

// Reads the settings, prepares the control directory and opens the default
// session with them. Returns the settings read.
Settings PrepareSession(const SessionStartup& startup);

// A script line as the passes see it: cut to the fixed buffer a line is
// read through.
QString ScriptLine(QString line);

// Empty lines and "--" comments are not statements; a line of spaces, or
// one with spaces before "--", is.
bool IsSkippedLine(const QString& line);

// The script's lines as a pass reads them. The count and each line are
// asked afresh before every statement: the window's script may be edited
// while a pass runs.
struct ScriptSource {
  std::function<int()> lineCount;
  std::function<QString(int index)> line;  // already through ScriptLine()
};

// Runs every statement of `script` in order against the tables in `path`,
// then `afterStatement` with its line index. The first failure propagates,
// as it was raised, once `onFailure` has been told its line index.
void RunScript(const QString& path, TQuery& query, const ScriptSource& script,
               const std::function<void(int lineIndex)>& afterStatement,
               const std::function<void(int lineIndex)>& onFailure = {});

// "line 14: <message>": a failure with the line it stopped at, counted from
// 1 as an editor shows lines.
QString WithLineNumber(int lineIndex, const QString& message);

// Statements `RunScript` would run: the lines that are not skipped.
int CountStatements(const ScriptSource& script);

// The execute pass's log entry for a statement that succeeded.
QString ExecutedLogLine(const QString& line);

// The execute pass's closing message.
QString RowsAffectedMessage(std::int64_t rowsAffected);

// Appends the query's current result to `listing`: a line of field names,
// then one line per remaining row, each field followed by a tab, each line
// by CR LF. A statement without a result adds an empty line.
void AppendListing(TQuery& query, QString& listing);

// The same as CSV (RFC 4180), for spreadsheets: a header line of field
// names, then a line per row, fields in the listing's forms, quoted where
// they need it, each line ended by CR LF. A statement without a result adds
// nothing.
void AppendCsvListing(TQuery& query, std::string& listing);
