#include "main/command_line.h"

#include <QFile>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <filesystem>
#include <string>

#include "engine/catalog.h"
#include "engine/query.h"
#include "engine/row_progress.h"
#include "engine/session.h"
#include "export/folder_export.h"
#include "main/console.h"
#include "main/script_pass.h"
#include "scriptfile/script_file.h"
#include "storage/journal.h"
#include "tablecheck/folder_check.h"
#include "storage/os_file.h"

namespace {

const char kHelp[] = R"(NAME
    tessaline - run SQL maintenance scripts on Paradox and dBASE tables

SYNOPSIS
    tessaline
    tessaline run [--counts] [--atomic | --dry-run] FOLDER SCRIPT
    tessaline list FOLDER SCRIPT
    tessaline list --csv FOLDER SCRIPT
    tessaline check FOLDER [TABLE...]
    tessaline export FOLDER --to sqlite|postgresql|csv OUTPUT [--bom]
                     [--with-deleted] [TABLE...]
    tessaline --help
    tessaline --version

DESCRIPTION
    With no arguments, tessaline opens its window. With a command, it does
    the same work with no window and needs no display.

    A script holds one SQL statement per line. Empty lines and lines that
    start with "--" are skipped. A script file in UTF-8 or UTF-16 carries a
    byte-order mark; one without is read in the ANSI code page of
    tessaline.conf. Tables are named by file name (mvtpptal.dbf,
    alumnos.db) or by bare name (alumnos: the Paradox table, else the
    dBASE one), without regard to case, or by a quoted path to a table of
    another folder ("../historico/notas2019.db"). Every statement is all
    or nothing for the tables it changes; the first that fails stops the
    script.

COMMANDS
    run [--counts] [--atomic | --dry-run] FOLDER SCRIPT
        Runs every statement of SCRIPT against the tables in FOLDER, as the
        window's "Ejecutar" does. Writes "Ok. " and the statement for each
        one that succeeds, then "N registros afectados": the rows the last
        statement affected. A statement that fails stops the script; its
        error goes to standard error after its line's number, counted from
        1 ("line 14: syntax error at "FORM", column 10 ...").

        --counts
            Adds each statement's affected rows to its line, after a tab:
            "Ok. UPDATE ...<TAB>12 registros afectados".

        --atomic
            Runs the whole script as one step: every table a statement
            changes keeps a copy of its files as the script found them, and
            its lock, until the script's end; the first failure puts every
            such table back, and a crash or a full disk leaves each of them
            as it was before the script or after it, never a mix (the next
            open of any of them puts them all back). Costs a copy of each
            table changed, made at its first change. CREATE, ALTER and DROP
            statements are refused in such a script, before anything runs.
            Tables of another folder cannot be changed in it.

        --dry-run
            As --atomic, with each statement's count on its line as
            --counts writes it, and every table put back at the end: not a
            byte of the folder's tables changes. The last line says so.

    list FOLDER SCRIPT
        Runs the script as the window's "Abrir" does and writes the listing
        to standard output: for each statement a line of field names, then
        one line per row, each value followed by a tab. A statement with no
        result gives an empty line. With --csv, each result is CSV (RFC
        4180) for spreadsheets: a header line, then the rows, quoted where
        needed, CR LF after each line, an empty line between statements.

    check FOLDER [TABLE...]
        Checks every .db and .dbf table of FOLDER, or only the TABLEs
        named, without changing a byte: opens it, reads every row and every
        memo or blob it refers to, compares the record counts of the header
        with the data, follows the Paradox block chain, the order of its
        keys and its primary index (.PX). A journal (.tsj) or replace
        intent (.commit~) left by an interrupted write is reported and not
        replayed. Writes one line per table, "TABLE: OK" or "TABLE: " and
        what is wrong. Index files that are not verified (.MDX, .CDX, .NDX,
        Paradox .Xnn/.Ynn) are named after OK. A folder with no tables is
        said so, with exit status 1: a mistyped folder is not sound.

    export FOLDER --to sqlite FILE.db [TABLE...]
    export FOLDER --to postgresql FILE.sql [TABLE...]
    export FOLDER --to csv FOLDER [--bom] [TABLE...]
        Copies every table of FOLDER, or only the TABLEs named, into a new
        SQLite database, a script that psql loads (CREATE TABLE, COPY, the
        keys and indexes), or a folder of CSV files, one per table with a
        header line (--bom starts each with a UTF-8 byte-order mark, for
        spreadsheets that want one). Changes no byte of FOLDER. Every
        table is locked shared before the first row is read, so the copy is
        of one moment; a table another program holds longer than the lock
        wait stops the export, named. The output is written under a
        temporary name and put in place at the end; a failure leaves
        nothing. Deleted dBASE records are left out; --with-deleted keeps
        them, with a _deleted column that is true for them.

    While run, list or export works and standard error is a terminal, a progress
    bar there shows the statements (tables) done of the total and, while a long
    statement runs, the rows it has read or inserted so far.

FILES
    tessaline.conf
        Beside the program, read by the window and the commands alike.
        SessionPassword is the password offered to protected Paradox tables;
        AnsiCodePage the code page of script files without a byte-order
        mark and of dBASE tables that name none (windows-1252 by default).
        ParadoxBlockSize the bytes of the data blocks of Paradox tables
        that CREATE TABLE makes (2048 by default; 32768 lets one grow to
        2 GB). ScriptTransaction=1 makes the window's "Ejecutar" run a
        script as run --atomic does, DryRun=1 as run --dry-run.

    /tmp
        The Paradox network control directory; a stale PDOXUSRS.NET there
        is removed at start.

EXIT STATUS
    0   every statement succeeded, or every table checked is sound
    1   a statement failed, the script could not be read, or check found
        something wrong
    2   the command line is wrong (unknown command, missing argument)

EXAMPLES
    Run the year-end script on a school's folder:
        tessaline run /srv/escuela fin_de_curso.sql

    Check every table before and after, and stop on a problem:
        tessaline check /srv/escuela && tessaline run /srv/escuela fin_de_curso.sql

    List two tables' rows into a file:
        tessaline list /srv/escuela consulta.sql > listado.txt

    Check only two tables:
        tessaline check /srv/escuela alumnos mvtpptal.dbf
)";

void write(std::FILE* stream, const QString& text) {
  const QByteArray bytes = text.toUtf8();
  std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream);
}

int usage(const QString& problem) {
  write(stderr, QStringLiteral("tessaline: ") + problem + QStringLiteral("\nTry 'tessaline --help'.\n"));
  return kExitUsage;
}

// Statements done of the total, redrawn in place on stderr, and the rows a
// long statement has read or inserted so far, redrawn by a watcher thread;
// nothing when stderr is not a terminal.
class ProgressBar {
 public:
  explicit ProgressBar(int total, const char* unit = "statements")
      : total_(total), unit_(unit), shown_(ErrorIsTerminal()) {
    if (!shown_) return;
    draw();
    watcher_ = std::jthread([this](std::stop_token stop) { watch(stop); });
  }
  ~ProgressBar() {
    if (watcher_.joinable()) {
      watcher_.request_stop();
      wake_.notify_all();
      watcher_.join();
    }
    clear();
  }
  void step() {
    const std::lock_guard lock(mutex_);
    ++done_;
    statementStart_ = engine::rowsVisited();
    paused_ = false;
    drawLocked(0);
  }
  // Leaves the line empty for what is written next, until the next step.
  void clear() {
    const std::lock_guard lock(mutex_);
    paused_ = true;
    if (shown_) std::fputs("\r\033[K", stderr);
  }

 private:
  // How often a running statement's rows are redrawn:
  // TESSALINE_PROGRESS_MS, or half a second.
  static std::chrono::milliseconds interval() {
    const char* ms = std::getenv("TESSALINE_PROGRESS_MS");
    return std::chrono::milliseconds(ms && *ms ? std::max(1, std::atoi(ms)) : 500);
  }
  void watch(std::stop_token stop) {
    const auto every = interval();
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      wake_.wait_for(lock, every, [&] { return stop.stop_requested(); });
      const std::int64_t rows = engine::rowsVisited() - statementStart_;
      if (!stop.stop_requested() && !paused_ && rows > 0) drawLocked(rows);
    }
  }
  void draw() {
    const std::lock_guard lock(mutex_);
    drawLocked(0);
  }
  void drawLocked(std::int64_t rows) {
    if (!shown_) return;
    constexpr int kWidth = 30;
    const int filled = total_ > 0 ? done_ * kWidth / total_ : kWidth;
    std::fprintf(stderr, "\r[%s%s] %d/%d %s", std::string(filled, '#').c_str(),
                 std::string(kWidth - filled, ' ').c_str(), done_, total_, unit_);
    if (rows > 0) std::fprintf(stderr, ", %lld rows", static_cast<long long>(rows));
    std::fputs("\033[K", stderr);
    std::fflush(stderr);
  }
  int total_;
  const char* unit_;
  int done_ = 0;
  bool shown_;
  bool paused_ = false;
  std::int64_t statementStart_ = engine::rowsVisited();
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread watcher_;
};

// The script file's lines, as the window's editor would hold them.
QStringList scriptLines(const QString& path, const Settings& settings) {
  QStringList lines = LoadScriptFile(path, settings.AnsiCodePage).text.split(QLatin1Char('\n'));
  if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();  // the final line break
  return lines;
}

enum class Pass { Execute, List, ListCsv };

// What `run` was asked for besides its FOLDER and SCRIPT.
struct RunOptions {
  bool counts = false;
  ScriptScope scope = ScriptScope::EachStatement;
};

int runPass(Pass pass, const QString& folder, const QString& scriptPath, const RunOptions& options = {}) {
  int failedLine = -1;
  try {
    const Settings settings = PrepareSession(SessionStartup::Defaults());
    const QStringList lines = scriptLines(scriptPath, settings);
    const ScriptSource script{[&] { return static_cast<int>(lines.size()); },
                              [&](int index) { return lines[index]; }};
    TQuery query;
    int csvStatements = 0;
    ProgressBar bar(CountStatements(script));  // its destructor clears it when a statement fails
    RunScript(folder, query, script, [&](int lineIndex) {
      bar.clear();
      if (pass == Pass::Execute) {
        const QString line = script.line(lineIndex);
        write(stdout, (options.counts ? ExecutedLogLine(line, query.RowsAffected()) : ExecutedLogLine(line)) +
                          QLatin1Char('\n'));
      } else if (pass == Pass::ListCsv) {
        if (csvStatements++) std::fputs("\r\n", stdout);  // an empty line between statements
        WriteCsvListing(query, [](std::string_view piece) { std::fwrite(piece.data(), 1, piece.size(), stdout); });
      } else {
        WriteListing(query, "\n", [](std::string_view piece) { std::fwrite(piece.data(), 1, piece.size(), stdout); });
      }
      std::fflush(stdout);
      bar.step();
    }, [&](int lineIndex) { failedLine = lineIndex; }, options.scope);
    bar.clear();
    if (pass == Pass::Execute) write(stdout, RowsAffectedMessage(query.RowsAffected()) + QLatin1Char('\n'));
    if (options.scope == ScriptScope::DryRun) write(stdout, DryRunNote() + QLatin1Char('\n'));
    return kExitOk;
  } catch (const std::exception& error) {
    std::fflush(stdout);
    const QString message = QString::fromUtf8(error.what());
    write(stderr, (failedLine < 0 ? message : WithLineNumber(failedLine, message)) + QLatin1Char('\n'));
    return kExitFailed;
  }
}

int check(const QString& folder, const QStringList& names) {
  const std::filesystem::path dir = storage::pathFromUtf8(folder.toUtf8().toStdString());
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    write(stderr, QStringLiteral("Tables folder does not exist: ") + folder + QLatin1Char('\n'));
    return kExitFailed;
  }
  PrepareSession(SessionStartup::Defaults());
  const storage::OpenOptions options{Session.Passwords(), Session.DefaultCodePage()};
  std::vector<std::filesystem::path> tables;
  int status = kExitOk;
  if (names.isEmpty()) {
    tables = tablecheck::TablesIn(dir);
    if (tables.empty()) {
      write(stdout, QStringLiteral("No tables (.db, .dbf) found in ") + folder + QLatin1Char('\n'));
      return kExitFailed;
    }
  } else {
    const engine::Catalog catalog(dir, options, nullptr);
    for (const QString& name : names) {
      try {
        tables.push_back(catalog.resolve(name.toStdString()));
      } catch (const std::exception& error) {
        // A table that is not there is reported for what of it is.
        bool remains = false;
        for (const std::filesystem::path& file : catalog.candidates(name.toStdString())) {
          const storage::TableRemains left = storage::remainsOfTable(file);
          if (left.ours.empty() && left.strays.empty()) continue;
          tables.push_back(file);
          remains = true;
        }
        if (!remains) write(stdout, name + QStringLiteral(": ") + QString::fromUtf8(error.what()) + QLatin1Char('\n'));
        status = kExitFailed;
      }
    }
  }
  for (const std::filesystem::path& table : tables) {
    const tablecheck::TableReport report = tablecheck::CheckTable(table, options);
    write(stdout, QString::fromStdString(report.line()) + QLatin1Char('\n'));
    std::fflush(stdout);
    if (!report.ok()) status = kExitFailed;
  }
  return status;
}

// export FOLDER --to FORMAT OUTPUT [--bom] [--with-deleted] [TABLE...]
int exportTables(const QStringList& arguments) {
  tableexport::ExportRequest request;
  request.folder = QFile::encodeName(arguments.value(1)).toStdString();
  bool formatGiven = false;
  for (int i = 2; i < arguments.size(); ++i) {
    const QString& argument = arguments[i];
    if (argument == QLatin1String("--to")) {
      const QString format = arguments.value(++i).toLower();
      if (format == QLatin1String("sqlite")) request.format = tableexport::Format::Sqlite;
      else if (format == QLatin1String("postgresql")) request.format = tableexport::Format::Postgresql;
      else if (format == QLatin1String("csv")) request.format = tableexport::Format::Csv;
      else return usage(QStringLiteral("export --to takes sqlite, postgresql or csv, not '") + format + QLatin1Char('\''));
      if (i + 1 >= arguments.size()) return usage(QStringLiteral("export --to ") + format + QStringLiteral(" needs an OUTPUT"));
      request.output = QFile::encodeName(arguments[++i]).toStdString();
      formatGiven = true;
    } else if (argument == QLatin1String("--bom")) {
      request.byteOrderMark = true;
    } else if (argument == QLatin1String("--with-deleted")) {
      request.withDeleted = true;
    } else if (argument.startsWith(QLatin1String("--"))) {
      return usage(QStringLiteral("export does not know the option '") + argument + QLatin1Char('\''));
    } else {
      request.tables.push_back(argument.toStdString());
    }
  }
  if (arguments.size() < 2 || arguments[1].startsWith(QLatin1String("--")))
    return usage(QStringLiteral("export needs a FOLDER"));
  if (!formatGiven) return usage(QStringLiteral("export needs --to sqlite FILE, --to postgresql FILE or --to csv FOLDER"));
  if (request.byteOrderMark && request.format != tableexport::Format::Csv)
    return usage(QStringLiteral("--bom is for --to csv"));
  try {
    PrepareSession(SessionStartup::Defaults());
    request.options = {Session.Passwords(), Session.DefaultCodePage()};
    std::unique_ptr<ProgressBar> bar;
    request.onTable = [&](int index, int total, const std::string&) {
      if (!bar) bar = std::make_unique<ProgressBar>(total, "tables");
      if (index > 0) bar->step();
    };
    tableexport::exportFolder(request);
    return kExitOk;
  } catch (const std::exception& error) {
    write(stderr, QString::fromUtf8(error.what()) + QLatin1Char('\n'));
    return kExitFailed;
  }
}

}  // namespace

bool IsCommandLineArgument(const QString& argument) {
  // Arguments that start with '-' are the window toolkit's own (-style …),
  // but for the help options.
  return !argument.startsWith(QLatin1Char('-')) || argument == QLatin1String("--help") ||
         argument == QLatin1String("-h") || argument == QLatin1String("--version");
}

int RunCommandLine(const QStringList& arguments) {
  const QString command = arguments.value(0);
  if (command == QLatin1String("--help") || command == QLatin1String("-h") || command == QLatin1String("help")) {
    write(stdout, QString::fromUtf8(kHelp));
    return kExitOk;
  }
  if (command == QLatin1String("--version")) {
    write(stdout, QStringLiteral("tessaline " TESSALINE_VERSION "\n"));
    return kExitOk;
  }
  if (command == QLatin1String("run")) {
    RunOptions options;
    QStringList operands;
    for (const QString& argument : arguments.mid(1)) {
      if (argument == QLatin1String("--counts")) {
        options.counts = true;
      } else if (argument == QLatin1String("--atomic") || argument == QLatin1String("--dry-run")) {
        const ScriptScope scope =
            argument == QLatin1String("--atomic") ? ScriptScope::WholeScript : ScriptScope::DryRun;
        if (options.scope != ScriptScope::EachStatement && options.scope != scope)
          return usage(QStringLiteral("run takes --atomic or --dry-run, not both"));
        options.scope = scope;
      } else if (argument.startsWith(QLatin1String("--"))) {
        return usage(QStringLiteral("run has no option '") + argument + QLatin1Char('\''));
      } else {
        operands << argument;
      }
    }
    if (options.scope == ScriptScope::DryRun) options.counts = true;
    if (operands.size() != 2) return usage(QStringLiteral("run needs a FOLDER and a SCRIPT"));
    return runPass(Pass::Execute, operands[0], operands[1], options);
  }
  if (command == QLatin1String("list") && arguments.contains(QLatin1String("--csv"))) {
    QStringList rest = arguments;
    rest.removeAll(QLatin1String("--csv"));
    if (rest.size() != 3) return usage(QStringLiteral("list --csv needs a FOLDER and a SCRIPT"));
    return runPass(Pass::ListCsv, rest[1], rest[2]);
  }
  if (command == QLatin1String("list")) {
    if (arguments.size() != 3) return usage(command + QStringLiteral(" needs a FOLDER and a SCRIPT"));
    return runPass(Pass::List, arguments[1], arguments[2]);
  }
  if (command == QLatin1String("check")) {
    if (arguments.size() < 2) return usage(QStringLiteral("check needs a FOLDER"));
    return check(arguments[1], arguments.mid(2));
  }
  if (command == QLatin1String("export")) return exportTables(arguments);
  return usage(QStringLiteral("unknown command '") + command + QLatin1Char('\''));
}
