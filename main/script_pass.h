// What the window and the command line share when they run a script: the
// session set-up, which lines are statements, the statement loop and the
// listing's format. Both faces call these so a script behaves the same in
// either.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "main/settings.h"
#include "sysutils/exception.h"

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

// The longest line a pass runs, in UTF-16 code units (an editor line is
// read through a buffer of this size).
inline constexpr int kMaxScriptLineLength = 4096;

// A line longer than kMaxScriptLineLength: the pass stops there and nothing
// of the line runs, since running a cut statement would run one the user
// did not write. Its message starts "line N: ", N counted from 1 as an
// editor shows lines.
class ScriptLineTooLong : public Exception {
 public:
  ScriptLineTooLong(int lineIndex, qsizetype length);
};

// Empty lines and "--" comments are not statements; a line of spaces, or
// one with spaces before "--", is.
bool IsSkippedLine(const QString& line);

// The script's lines as a pass reads them. The count and each line are
// asked afresh before every statement: the window's script may be edited
// while a pass runs.
struct ScriptSource {
  std::function<int()> lineCount;
  std::function<QString(int index)> line;
};

// What stays of a pass's changes.
enum class ScriptScope {
  EachStatement,  // each statement's, as it succeeds (the window's own way)
  WholeScript,    // all or none: the first failure puts every table back (--atomic)
  DryRun,         // none: every table is put back at the end too (--dry-run)
};

// Runs every statement of `script` in order against the tables in `path`,
// then `afterStatement` with its line index. The first failure propagates,
// as it was raised, once `onFailure` has been told its line index; a line
// that is too long fails so (ScriptLineTooLong) before any of it runs.
// Outside EachStatement the whole pass is one script transaction of `query`
// (TQuery::BeginScript): a data definition statement stops it at its line
// before any statement runs; a failure to put the tables back is added to
// the failure's message.
void RunScript(const QString& path, TQuery& query, const ScriptSource& script,
               const std::function<void(int lineIndex)>& afterStatement,
               const std::function<void(int lineIndex)>& onFailure = {},
               ScriptScope scope = ScriptScope::EachStatement);

// "line 14: <message>": a failure with the line it stopped at, counted from
// 1 as an editor shows lines; a message that starts so already is kept.
QString WithLineNumber(int lineIndex, const QString& message);

// Statements `RunScript` would run: the lines that are not skipped.
int CountStatements(const ScriptSource& script);

// The execute pass's log entry for a statement that succeeded; with its
// count, "<entry>\t<n> registros afectados".
QString ExecutedLogLine(const QString& line);
QString ExecutedLogLine(const QString& line, std::int64_t rowsAffected);

// The log's closing word on a dry run, and on a script of one step that
// failed.
QString DryRunNote();
QString ScriptPutBackNote();

// The execute pass's closing message.
QString RowsAffectedMessage(std::int64_t rowsAffected);

// The query's current result as listed: a line of field names, then one
// line per remaining row, each field followed by a tab, each line by
// `lineEnd`. A statement without a result gives an empty line. The text is
// UTF-8, handed to `out` in pieces of about 64 KiB as the rows are read, so
// a listing of any length takes the same memory. With `lineEnd` "\n", the
// CR LF pairs inside values become LF too, as a text with plain line feeds
// reads.
void WriteListing(TQuery& query, std::string_view lineEnd, const std::function<void(std::string_view)>& out);

// Appends the query's current result to `listing`, lines ending in CR LF
// (WriteListing).
void AppendListing(TQuery& query, QString& listing);

// The same as CSV (RFC 4180), for spreadsheets: a header line of field
// names, then a line per row, fields in the listing's forms, quoted where
// they need it, each line ended by CR LF, handed to `out` in pieces as
// WriteListing does. A statement without a result gives nothing.
void WriteCsvListing(TQuery& query, const std::function<void(std::string_view)>& out);
