// The command line driven as a user drives it: the built program in a
// process of its own, with no display, on copies of real tables; what it
// writes, its exit status, and what it does to the files.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextCursor>
#include <QPlainTextEdit>
#include <filesystem>
#include <functional>
#include <map>

#include "main/main_window_fixture.h"
#include "storage/script_transaction.h"
#include "storage/table_lock.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  QString out;
  QString err;
};

const QString kEscuela = QStringLiteral(TESSALINE_SOURCE_DIR "/examples/escuela");
const QString kFixtures = QStringLiteral(TESSALINE_FIXTURES);

// Runs the program with no display of any kind in its environment.
Outcome tessaline(const QStringList& arguments) {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) environment.remove(name);
  QProcess process;
  process.setProcessEnvironment(environment);
  process.start(QStringLiteral(TESSALINE_PROGRAM), arguments);
  if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit) {
    ADD_FAILURE() << "tessaline did not finish: " << process.readAllStandardError().toStdString();
    return {};
  }
  return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
          QString::fromUtf8(process.readAllStandardError())};
}

void copyFiles(const QString& from, const QString& to, const QStringList& nameFilters = {"*.db", "*.px", "*.mb",
                                                                                         "*.dbf"}) {
  QDir().mkpath(to);
  for (const QString& name : QDir(from).entryList(nameFilters, QDir::Files)) {
    ASSERT_TRUE(QFile::copy(from + "/" + name, to + "/" + name)) << name.toStdString();
  }
}

void writeFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(bytes);
}

QByteArray readFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Every file of a folder: its bytes and its modification time to the
// nanosecond.
std::map<std::string, std::pair<QByteArray, fs::file_time_type>> snapshot(const QString& folder) {
  std::map<std::string, std::pair<QByteArray, fs::file_time_type>> files;
  for (const auto& entry : fs::directory_iterator(folder.toStdString())) {
    // The folder's lock file is made by the first program that locks a
    // table there, check included; it is no table's.
    if (entry.path().filename() == storage::kLockFileName) continue;
    files[entry.path().filename().string()] = {readFile(QString::fromStdString(entry.path().string())),
                                               fs::last_write_time(entry.path())};
  }
  return files;
}

QStringList linesOf(const QString& text) {
  QStringList lines = text.split('\n');
  if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
  return lines;
}

class CommandLineTest : public ::testing::Test {
 protected:
  QString folder() const { return temp_.path() + "/escuela"; }
  void SetUp() override { copyFiles(kEscuela, folder()); }

  QString script(const QByteArray& text) {
    const QString path = temp_.path() + "/script" + QString::number(++scripts_) + ".sql";
    writeFile(path, text);
    return path;
  }

  QTemporaryDir temp_;
  int scripts_ = 0;
};

// ---- run and list

TEST_F(CommandLineTest, RunLogsEachStatementAndTheLastCount) {
  const Outcome notes = tessaline({"list", folder(), script("select count(*) as n from notas\n")});
  ASSERT_EQ(notes.status, 0) << notes.err.toStdString();
  const QString count = linesOf(notes.out).value(1).chopped(1);
  ASSERT_NE(count.toInt(), 0);

  const Outcome result = tessaline({"run", folder(), script("-- promote\r\n"
                                                            "update config set anioactual=2031\r\n"
                                                            "\r\n"
                                                            "delete from notas\r\n")});
  EXPECT_EQ(result.status, 0) << result.err.toStdString();
  EXPECT_EQ(result.err, "") << "no progress bar when stderr is not a terminal";
  EXPECT_EQ(linesOf(result.out), QStringList({"Ok. update config set anioactual=2031", "Ok. delete from notas",
                                              count + " registros afectados"}));
  const Outcome after = tessaline({"list", folder(), script("select count(*) as n from notas\n"
                                                            "select anioactual from config\n")});
  EXPECT_EQ(linesOf(after.out), QStringList({"n\t", "0\t", "anioactual\t", "2031\t"}));
}

TEST_F(CommandLineTest, RunStopsAtTheFirstFailureWithTheEngineMessage) {
  const Outcome result = tessaline({"run", folder(), script("update config set anioactual=2040\n"
                                                            "update noexiste set x=1\n"
                                                            "update config set anioactual=2050\n")});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(linesOf(result.out), QStringList({"Ok. update config set anioactual=2040"}));
  EXPECT_TRUE(result.err.contains("noexiste")) << result.err.toStdString();
  EXPECT_FALSE(result.out.contains("registros afectados"));
  const Outcome year = tessaline({"list", folder(), script("select anioactual from config\n")});
  EXPECT_EQ(linesOf(year.out).value(1), "2040\t") << "the statement after the failure never ran";
}

// ---- run's options: counts, one step, a dry run

// The year-change of the sample school, over three tables of both formats.
const QByteArray kYearChange = "update config set anioactual=anioactual+1\n"
                               "-- the grades go\n"
                               "delete from notas where nota < 3\n"
                               "update mvtpptal.dbf set INGRESO = INGRESO + 1 where TIPOMVTPPT = 'IN'\n"
                               "select * from estudiantes\n";

// What a folder's files hold beyond its tables' own: records and copies of
// a script, journals of a statement.
QStringList leftovers(const QString& folder) {
  return QDir(folder).entryList({"*.tss", "*.tsb", "*.tsj", "*.commit~", "*.new~"}, QDir::Files | QDir::Hidden);
}

TEST_F(CommandLineTest, CountsGoOnEachStatementsLine) {
  const Outcome result = tessaline({"run", "--counts", folder(), script(kYearChange)});
  ASSERT_EQ(result.status, 0) << result.err.toStdString();
  const QStringList lines = linesOf(result.out);
  ASSERT_EQ(lines.size(), 5) << result.out.toStdString();
  EXPECT_EQ(lines[0], "Ok. update config set anioactual=anioactual+1\t1 registros afectados");
  EXPECT_TRUE(QRegularExpression("^Ok\\. delete from notas where nota < 3\t[1-9][0-9]* registros afectados$")
                  .match(lines[1]).hasMatch()) << lines[1].toStdString();
  EXPECT_TRUE(lines[2].endsWith("'IN'\t15 registros afectados")) << lines[2].toStdString();
  EXPECT_EQ(lines[3], "Ok. select * from estudiantes\t0 registros afectados");
  EXPECT_EQ(lines[4], "0 registros afectados");
}

// Nothing of the folder changes, to the byte and the modification time, and
// the counts are those the statements would have had.
TEST_F(CommandLineTest, ADryRunCountsEveryStatementAndWritesNothing) {
  const auto before = snapshot(folder());
  const Outcome dry = tessaline({"run", "--dry-run", folder(), script(kYearChange)});
  ASSERT_EQ(dry.status, 0) << dry.err.toStdString();
  EXPECT_TRUE(snapshot(folder()) == before) << "a dry run changed the folder";
  EXPECT_EQ(leftovers(folder()), QStringList());
  const QStringList lines = linesOf(dry.out);
  ASSERT_EQ(lines.size(), 6) << dry.out.toStdString();
  EXPECT_EQ(lines.last(), "Simulación: todo se deshizo, no se escribió nada en las tablas");

  const Outcome real = tessaline({"run", "--counts", folder(), script(kYearChange)});
  ASSERT_EQ(real.status, 0) << real.err.toStdString();
  EXPECT_EQ(linesOf(real.out), lines.mid(0, 5)) << "the dry run's counts are the real run's";
  EXPECT_FALSE(snapshot(folder()) == before);
}

// The first failure, whatever it is, puts back every table the script had
// changed; a script that goes through keeps all of its changes.
TEST_F(CommandLineTest, AnAtomicScriptIsAllOrNothing) {
  storage::TableLock other((folder() + "/orvmaterias.db").toStdString());
  const struct {
    const char* name;
    QByteArray lastLine;
    const char* error;
  } failures[] = {
      {"a statement the engine refuses", "update noexiste set x = 1\n", "Table does not exist: noexiste"},
      {"a value that does not fit", "update config set anioactual = 'many'\n", "anioactual"},
      {"a table another program holds", "update orvmaterias set nombre = nombre\n",
       "orvmaterias.db is in use by another program"},
  };
  other.acquire(storage::LockMode::Write);
  qputenv("TESSALINE_LOCK_WAIT_MS", "100");
  const auto before = snapshot(folder());
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.name);
    const Outcome result = tessaline({"run", "--atomic", folder(), script(kYearChange + failure.lastLine)});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.err.startsWith("line 6: ") && result.err.contains(failure.error)) << result.err.toStdString();
    EXPECT_EQ(linesOf(result.out).size(), 4) << "the statements before the failure ran";
    EXPECT_TRUE(snapshot(folder()) == before) << "a table kept a change of the failed script";
    EXPECT_EQ(leftovers(folder()), QStringList());
  }
  qunsetenv("TESSALINE_LOCK_WAIT_MS");
  other.release();

  const Outcome done = tessaline({"run", "--atomic", folder(), script(kYearChange)});
  ASSERT_EQ(done.status, 0) << done.err.toStdString();
  EXPECT_EQ(leftovers(folder()), QStringList());
  const Outcome year = tessaline({"list", folder(), script("select anioactual from config\n")});
  EXPECT_EQ(linesOf(year.out).value(1), "2019\t");
}

// A Clipper table's .ntx indexes, which a write rebuilds but which bear
// other names than the table's, go back with it.
TEST_F(CommandLineTest, AnAtomicScriptPutsBackIndexFilesOfOtherNames) {
  const QString clipper = temp_.path() + "/clipper";
  copyFiles(kFixtures + "/dbase/clipper", clipper, {"people.dbf", "p*.ntx"});
  for (const QString& name : QDir(clipper).entryList(QDir::Files))
    QFile(clipper + "/" + name).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  const auto before = snapshot(clipper);
  const QByteArray changes = "update people set SALARY = SALARY + 1\n"
                             "insert into people (NAME, CITY, AGE, SALARY) values ('Zed', 'Quito', 40, 10)\n";
  const Outcome failed = tessaline({"run", "--atomic", clipper, script(changes + "update people set AGE = 'x'\n")});
  EXPECT_EQ(failed.status, 1);
  EXPECT_TRUE(failed.err.startsWith("line 3: ")) << failed.err.toStdString();
  EXPECT_TRUE(snapshot(clipper) == before);
  EXPECT_EQ(leftovers(clipper), QStringList());
  // The same statements on their own change the indexes: the test sees them.
  ASSERT_EQ(tessaline({"run", clipper, script(changes)}).status, 0);
  const auto after = snapshot(clipper);
  EXPECT_NE(after.at("pname.ntx").first, before.at("pname.ntx").first);
}

// Statements that make, rename or remove files are refused before anything
// runs, naming the line; so are the options' wrong uses.
TEST_F(CommandLineTest, AnAtomicScriptRefusesDataDefinition) {
  const auto before = snapshot(folder());
  for (const char* option : {"--atomic", "--dry-run"}) {
    SCOPED_TRACE(option);
    const Outcome result =
        tessaline({"run", option, folder(), script(kYearChange + "create index quien on estudiantes (nombres)\n")});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.startsWith("line 6: A data definition statement cannot run in a script that runs as one step"))
        << result.err.toStdString();
    EXPECT_TRUE(result.err.contains("create index quien on estudiantes (nombres)"));
    EXPECT_TRUE(snapshot(folder()) == before);
  }
  EXPECT_EQ(tessaline({"run", "--atomic", "--dry-run", folder(), script("select 1\n")}).status, 2);
  EXPECT_EQ(tessaline({"run", "--fast", folder(), script("select 1\n")}).status, 2);
  EXPECT_EQ(tessaline({"run", "--atomic", folder()}).status, 2);
}

// A script killed after it changed two tables (no process of ours left to
// finish it): whatever statement comes next, on either table, reading,
// writing or dropping it, finds both as they were before the script.
TEST_F(CommandLineTest, AKilledAtomicScriptIsPutBackByWhateverComesNext) {
  const struct {
    const char* next;
    bool dropsNotas;
  } cases[] = {
      {"select * from config", false},
      {"update notas set nota = nota", false},
      {"drop table notas", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.next);
    QDir(folder()).removeRecursively();
    copyFiles(kEscuela, folder());
    const auto before = snapshot(folder());
    const fs::path dir = folder().toStdString();
    const pid_t child = ::fork();
    if (child == 0) {
      storage::ScriptTransaction script(dir);
      storage::TableLock config(dir / "config.db"), notas(dir / "notas.db");
      config.acquire(storage::LockMode::Write);
      notas.acquire(storage::LockMode::Write);
      script.enlist(dir / "config.db");
      script.enlist(dir / "notas.db");
      fs::resize_file(dir / "notas.db", fs::file_size(dir / "notas.db") / 2);
      writeFile(folder() + "/config.db", "not a table any more");
      ::_exit(0);  // as a kill: nothing is put back
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_FALSE(leftovers(folder()).isEmpty());
    const Outcome result = tessaline({"run", folder(), script(QByteArray(c.next) + "\n")});
    EXPECT_EQ(result.status, 0) << result.err.toStdString();
    auto expected = before;
    if (c.dropsNotas)
      for (const char* gone : {"notas.db", "notas.px"}) expected.erase(gone);
    EXPECT_TRUE(snapshot(folder()) == expected);
    EXPECT_EQ(leftovers(folder()), QStringList());
  }
}

// The listing reaches standard output row by row; a line break inside a
// value reads as the line ends do, a lone CR stays.
TEST_F(CommandLineTest, ListWritesLineBreaksInValuesAsLineFeeds) {
  const Outcome result = tessaline({"list", folder(),
                                    script("select 'a' || char(13, 10) || 'b' as t, 'c' || char(13) || 'd' as u "
                                           "from config\n")});
  ASSERT_EQ(result.status, 0) << result.err.toStdString();
  EXPECT_EQ(result.out, "t\tu\t\na\nb\tc\rd\t\n");
}

// Cut at 4,096 characters, the third line would set the year to 205.
TEST_F(CommandLineTest, ALineOverTheLimitStopsRunAndListAtItsLine) {
  const QByteArray start = "update config set anioactual=205";
  const QByteArray tooLong = start + QByteArray(4096 - start.size(), ' ') + "0";
  for (const char* command : {"run", "list"}) {
    SCOPED_TRACE(command);
    const Outcome result = tessaline({command, folder(), script("update config set anioactual=2040\r\n"
                                                                "-- a comment\r\n" +
                                                                tooLong + "\r\nupdate config set anioactual=2060\r\n")});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.err.startsWith("line 3: the line has 4097 characters")) << result.err.toStdString();
    const Outcome year = tessaline({"list", folder(), script("select anioactual from config\n")});
    EXPECT_EQ(linesOf(year.out).value(1), "2040\t") << "nothing of the long line ran, nor anything after it";
  }
}

TEST_F(CommandLineTest, ScriptsAreReadInTheirEncoding) {
  // windows-1252 without a mark (the AnsiCodePage of tessaline.conf),
  // UTF-8 without one (what today's editors save) and UTF-16 with one: the
  // same statement each way.
  const QByteArray ansi = "update config set anioactual=2032 -- a\xf1o\r\n";
  QByteArray utf16 = "\xff\xfe";
  const QString text = QString::fromUtf8("update config set anioactual=2032 -- año\r\n");
  utf16.append(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
  for (const QByteArray& bytes : {ansi, text.toUtf8(), utf16}) {
    const Outcome result = tessaline({"run", folder(), script(bytes)});
    EXPECT_EQ(result.status, 0) << result.err.toStdString();
    EXPECT_EQ(linesOf(result.out).value(0), QString::fromUtf8("Ok. update config set anioactual=2032 -- año"));
  }
}

TEST_F(CommandLineTest, AMissingScriptFailsNamingIt) {
  const Outcome result = tessaline({"run", folder(), temp_.path() + "/nada.sql"});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.err.contains("nada.sql")) << result.err.toStdString();
}

// The same script through the window and through the command line, each on
// its own copy of the tables: the same log, count, listing and error.
class BothFacesTest : public MainWindowTest {
 protected:
  QString copyOfEscuela(const QString& name) {
    const QString path = tempPath() + "/" + name;
    copyFiles(kEscuela, path);
    return path;
  }
  QString scriptFile(const QStringList& lines) {
    const QString path = tempPath() + "/script.sql";
    writeFile(path, lines.join("\r\n").toUtf8().prepend("\xef\xbb\xbf"));
    return path;
  }
};

TEST_F(BothFacesTest, RunAndListMatchTheWindow) {
  const QStringList script = {"update estudiantes set igrado=igrado+1 where igrado!=-99",
                             "-- comment", "",
                             "select igrado, count(*) as n from estudiantes group by igrado",
                             "delete from estudiantes where igrado>11",
                             "select * from config"};
  const QString path = scriptFile(script);

  form().Edit1->SetText(copyOfEscuela("window"));
  setScript(script);
  form().btnEjecutar->Click();
  const Outcome run = tessaline({"run", copyOfEscuela("cli"), path});
  ASSERT_EQ(dialogs.texts(RecordedBox::Error), std::vector<QString>{});
  EXPECT_EQ(run.status, 0) << run.err.toStdString();
  EXPECT_EQ(linesOf(run.out), lines(*form().Memo2) + QStringList(dialogs.texts(RecordedBox::Message).at(0)));

  form().Memo3->Lines.Clear();
  form().btnAbrir->Click();
  const Outcome list = tessaline({"list", tempPath() + "/cli", path});
  EXPECT_EQ(list.status, 0) << list.err.toStdString();
  // Each statement adds the whole listing so far to the window: its text
  // ends with the whole listing, which is what the command line writes.
  EXPECT_TRUE(list.out.startsWith("\nigrado\tn\t\n")) << list.out.toStdString();
  EXPECT_TRUE(form().Memo3->Lines.Text().endsWith(QString(list.out).replace("\n", "\r\n") + "\r\n"));
}

// The window's box shows the engine's message and leaves the failing line
// selected in the editor; the command line writes the line's number with it.
TEST_F(BothFacesTest, ErrorsMatchTheWindowsErrorBox) {
  const QStringList script = {"update config set anioactual=2", "-- next", "", "select * form config",
                              "update config set anioactual=3"};
  const QString path = scriptFile(script);
  form().Edit1->SetText(copyOfEscuela("window"));
  setScript(script);
  Application->HandleEvent([&] { form().btnEjecutar->Click(); });
  const Outcome run = tessaline({"run", copyOfEscuela("cli"), path});
  EXPECT_EQ(run.status, 1);
  const QString message = R"(syntax error at "form", column 10 in statement: select * form config)";
  EXPECT_EQ(dialogs.texts(RecordedBox::Error), std::vector<QString>{message});
  EXPECT_EQ(run.err, "line 4: " + message + "\n");
  const QTextCursor cursor = form().Memo1->Editor()->textCursor();
  EXPECT_EQ(cursor.blockNumber(), 3);
  EXPECT_EQ(cursor.selectedText(), "select * form config");
}

TEST_F(CommandLineTest, ProgressShowsOnATerminalOnly) {
  // script(1) gives the program a terminal for its output.
  if (!QFile::exists("/usr/bin/script")) GTEST_SKIP() << "no script(1) to give the program a terminal";
  const QString sql = script("select * from config\nupdate config set anioactual=2033\n");
  QProcess process;
  process.start("/usr/bin/script", {"-qec", QString("'%1' run '%2' '%3'").arg(TESSALINE_PROGRAM, folder(), sql),
                                    "/dev/null"});
  ASSERT_TRUE(process.waitForFinished(120000));
  const QString terminal = QString::fromUtf8(process.readAllStandardOutput());
  EXPECT_EQ(process.exitCode(), 0) << terminal.toStdString();
  EXPECT_TRUE(terminal.contains("] 1/2 statements")) << terminal.toStdString();
  EXPECT_TRUE(terminal.contains("] 2/2 statements"));
  EXPECT_TRUE(terminal.contains("1 registros afectados"));

  // A long statement shows the rows it has read so far (262,144 here),
  // redrawn every millisecond for the test.
  const QString join = script("select count(*) from estudiantes a, estudiantes b, estudiantes c\n");
  QProcess longRun;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("TESSALINE_PROGRESS_MS", "1");
  longRun.setProcessEnvironment(environment);
  longRun.start("/usr/bin/script", {"-qec", QString("'%1' list '%2' '%3'").arg(TESSALINE_PROGRAM, folder(), join),
                                    "/dev/null"});
  ASSERT_TRUE(longRun.waitForFinished(120000));
  const QString shown = QString::fromUtf8(longRun.readAllStandardOutput());
  static const QRegularExpression rows("\\] 0/1 statements, [0-9]+ rows");
  EXPECT_TRUE(shown.contains(rows)) << shown.toStdString();
  EXPECT_TRUE(shown.contains("262144"));
}

// ---- check

TEST_F(CommandLineTest, CheckPassesSoundTablesWithoutChangingAByte) {
  copyFiles(kFixtures + "/dbase/dBase", folder(), {"dBaseIII.*", "dBaseIV.*"});
  copyFiles(kFixtures + "/paradox/db", folder(), {"CUSTOMER.*"});
  const auto before = snapshot(folder());
  const Outcome result = tessaline({"check", folder()});
  EXPECT_EQ(result.status, 0) << result.out.toStdString();
  const QStringList lines = linesOf(result.out);
  EXPECT_EQ(lines.size(), 13);
  EXPECT_TRUE(lines.contains("estudiantes.db: OK"));
  EXPECT_TRUE(lines.contains("mvtpptal.dbf: OK"));
  EXPECT_TRUE(lines.contains("dBaseIII.dbf: OK"));
  // CUSTOMER's index over text in the order ANSII850 is checked too.
  EXPECT_TRUE(lines.contains("CUSTOMER.DB: OK")) << result.out.toStdString();
  EXPECT_TRUE(snapshot(folder()) == before) << "check changed a file";
}

TEST_F(CommandLineTest, CheckNamesWhatIsWrongWithEachDamagedTable) {
  copyFiles(kFixtures + "/dbase/dBase", folder(), {"dBaseIII.*"});
  copyFiles(kFixtures + "/paradox/fields", folder(), {"memo.*"});
  struct Damage {
    const char* table;
    std::function<void(const QString& folder)> apply;
    const char* expected;
  };
  const std::vector<Damage> cases = {
      {"mvtpptal.dbf",
       [](const QString& f) {
         QFile file(f + "/mvtpptal.dbf");
         file.resize(file.size() - 300);
       },
       "mvtpptal.dbf: damaged dBASE table"},
      // Paradox header: the record count is the uint32 at 0x06.
      {"grupos.db",
       [](const QString& f) {
         QFile file(f + "/grupos.db");
         ASSERT_TRUE(file.open(QIODevice::ReadWrite));
         file.seek(6);
         file.write(QByteArray("\xe7\x03\x00\x00", 4));
       },
       "grupos.db: header says 999 records, the block chain holds 12"},
      // .PX: record size at 0x00, header size at 0x02, block size in KiB at
      // 0x05, root block at 0x1E; each entry is the key, then the child's
      // block number (2 bytes) and 4 more bytes. Swapping two children sends
      // lookups to the wrong data blocks.
      {"estudiantes.db",
       [](const QString& f) {
         QByteArray px = readFile(f + "/estudiantes.px");
         auto byte = [&](int at) { return static_cast<int>(static_cast<unsigned char>(px[at])); };
         auto u16 = [&](int at) { return byte(at) | byte(at + 1) << 8; };
         const int entry = u16(0x00), key = entry - 6;
         const int first = u16(0x02) + (u16(0x1E) - 1) * byte(0x05) * 1024 + 6 + key;
         const QByteArray child0 = px.mid(first, 2), child3 = px.mid(first + 3 * entry, 2);
         px.replace(first, 2, child3);
         px.replace(first + 3 * entry, 2, child0);
         writeFile(f + "/estudiantes.px", px);
       },
       "estudiantes.db: primary index estudiantes.px does not lead to data block 1"},
      {"estudiantes", [](const QString& f) { QFile::remove(f + "/estudiantes.px"); },
       "estudiantes.db: keyed table without its primary index (.PX)"},
      {"memo.db", [](const QString& f) { QFile(f + "/memo.mb").resize(1024); },
       "memo.db: Damaged Paradox file"},
      {"dBaseIII.dbf", [](const QString& f) { QFile(f + "/dBaseIII.dbt").resize(600); },
       "dBaseIII.dbf: damaged memo file"},
  };
  for (const Damage& damage : cases) {
    SCOPED_TRACE(damage.table);
    damage.apply(folder());
    const auto before = snapshot(folder());
    const Outcome result = tessaline({"check", folder(), damage.table});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.out.startsWith(damage.expected)) << result.out.toStdString();
    EXPECT_EQ(linesOf(result.out).size(), 1);
    EXPECT_TRUE(snapshot(folder()) == before) << "check changed a file";
  }
  // The folder as a whole: one line per table, the sound ones still OK.
  const Outcome all = tessaline({"check", folder()});
  EXPECT_EQ(all.status, 1);
  EXPECT_TRUE(linesOf(all.out).contains("notas.db: OK")) << all.out.toStdString();
}

// The .cdx as shipped keys only the first of the table's 9 records; a write
// builds it anew.
TEST_F(CommandLineTest, CheckVerifiesEveryTagOfAFoxProStructuralIndex) {
  copyFiles(kFixtures + "/dbase/foxpro", folder(), {"issue115.*"});
  const auto before = snapshot(folder());
  const Outcome stale = tessaline({"check", folder(), "issue115.dbf"});
  EXPECT_EQ(stale.status, 1);
  EXPECT_TRUE(stale.out.startsWith("issue115.dbf: issue115.cdx tag COD: record 2 has no entry; ")) << stale.out.toStdString();
  EXPECT_TRUE(stale.out.contains("issue115.cdx tag DENUMIRE: record 9 has no entry")) << stale.out.toStdString();
  EXPECT_TRUE(snapshot(folder()) == before) << "check changed a file";

  ASSERT_EQ(tessaline({"run", folder(), script("update issue115 set DENUMIRE = 'nou' where COD = '0002'\n")}).status, 0);
  const Outcome rebuilt = tessaline({"check", folder(), "issue115.dbf"});
  EXPECT_EQ(rebuilt.status, 0);
  EXPECT_EQ(linesOf(rebuilt.out), QStringList({"issue115.dbf: OK"}));
}

// Tables Harbour wrote with their .ntx indexes (any name): each is walked
// against the records; a record changed behind an index's back is named,
// and a statement of ours leaves every index current again.
TEST_F(CommandLineTest, CheckWalksTheClipperIndexesOfATable) {
  copyFiles(kFixtures + "/dbase/clipper", folder(), {"*.dbf", "*.ntx"});
  const Outcome sound = tessaline({"check", folder(), "people.dbf", "many.dbf"});
  EXPECT_EQ(sound.status, 0) << sound.out.toStdString();
  EXPECT_EQ(linesOf(sound.out), QStringList({"people.dbf: OK", "many.dbf: OK"}));
  // Another program sets record 2's AGE (after the flag, NAME 12 and CITY 8) and leaves page.ntx as it was.
  {
    QFile dbf(folder() + "/people.dbf");
    ASSERT_TRUE(dbf.open(QIODevice::ReadWrite));
    const QByteArray head = dbf.read(12);
    const int headerLength = static_cast<unsigned char>(head[8]) | static_cast<unsigned char>(head[9]) << 8;
    const int recordLength = static_cast<unsigned char>(head[10]) | static_cast<unsigned char>(head[11]) << 8;
    dbf.seek(headerLength + recordLength + 1 + 12 + 8);
    dbf.write(" 99");
  }
  const Outcome stale = tessaline({"check", folder(), "people.dbf"});
  EXPECT_EQ(stale.status, 1);
  EXPECT_TRUE(stale.out.contains("index file page.ntx (key AGE) files record 2 under 032 where its key is 099"))
      << stale.out.toStdString();
  EXPECT_TRUE(stale.out.contains("index file pcombo.ntx (key CITY + STR( AGE, 3 ) + DTOS( BORN )) files record 2"))
      << stale.out.toStdString();
  ASSERT_EQ(tessaline({"run", folder(), script("update people set CITY = 'Tacna' where AGE = 99\n")}).status, 0);
  const Outcome rebuilt = tessaline({"check", folder(), "people.dbf"});
  EXPECT_EQ(linesOf(rebuilt.out), QStringList({"people.dbf: OK"}));
}

// Tables Harbour's DBFCDX driver wrote in the FoxPro 2 layout (version
// 0x03 and 0x83 with a structural .cdx, 0xF5, binary fields, names in code
// page 866, memo blocks of one byte) are sound; each damage is named.
TEST_F(CommandLineTest, CheckPassesTheFoxPro2LayoutAndNamesItsDamage) {
  const QString harbour = temp_.path() + "/harbour";
  copyFiles(kFixtures + "/dbase/harbour", harbour, {"*"});
  QFile::remove(harbour + "/fp2stale.dbf");
  QFile::remove(harbour + "/fp2stale.cdx");
  const Outcome sound = tessaline({"check", harbour});
  EXPECT_EQ(sound.status, 0) << sound.out.toStdString();
  EXPECT_EQ(linesOf(sound.out), QStringList({"block1.dbf: OK", "cdxdbt.dbf: OK", "counted.dbf: OK", "cyrnames.dbf: OK", "fp2.dbf: OK",
                                             "fp2memo.dbf: OK", "hbtypes.dbf: OK", "vfpblock1.dbf: OK"}));

  struct Damage {
    const char* table;
    std::function<void(const QString& folder)> apply;
    const char* expected;
  };
  const auto patch = [](const QString& file, qint64 at, const QByteArray& bytes) {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    f.seek(at);
    f.write(bytes);
  };
  const std::vector<Damage> cases = {
      {"fp2.dbf", [](const QString& f) { QFile::remove(f + "/fp2.cdx"); },
       "fp2.dbf: its header claims a production index fp2.MDX (dBASE) or a structural index fp2.cdx (FoxPro 2) "
       "that is not there"},
      {"cdxdbt.dbf", [](const QString& f) { writeFile(f + "/cdxdbt.mdx", "x"); },
       "cdxdbt.dbf: both cdxdbt.MDX (a dBASE production index) and cdxdbt.cdx"},
      // Record 1's NAME changed behind the index's back: its tags are stale.
      {"fp2.dbf",
       [&](const QString& f) {
         QFile::remove(f + "/fp2.dbf");
         copyFiles(kFixtures + "/dbase/harbour", f, {"fp2.*"});
         patch(f + "/fp2.dbf", 0xA2 + 1, "zzz");
       },
       "fp2.dbf: fp2.cdx tag NAME: record 1 is filed under another key than its own"},
      // The descriptor's type letter (byte 11) made one no writer uses.
      {"hbtypes.dbf", [&](const QString& f) { patch(f + "/hbtypes.dbf", 32 + 11, "Z"); },
       "hbtypes.dbf: field SMALL of table"},
      // A table of no rows whose field has a type letter no writer uses.
      {"odd.dbf",
       [](const QString& f) {
         QByteArray header(32, '\0');
         header[0] = 0x03, header[8] = 65, header[10] = 5;
         QByteArray field(32, '\0');
         field.replace(0, 3, "ODD");
         field[11] = 'Z', field[16] = 4;
         writeFile(f + "/odd.dbf", header + field + "\r\x1a");
       },
       "odd.dbf: field ODD has type 'Z' (0x5A), which this program does not know"},
      // The second memo's block header (block 18 of 64 bytes) wiped.
      {"fp2memo.dbf", [&](const QString& f) { patch(f + "/fp2memo.fpt", 18 * 64, QByteArray(8, '\0')); },
       "fp2memo.dbf: damaged memo file"},
  };
  for (const Damage& damage : cases) {
    SCOPED_TRACE(damage.table);
    damage.apply(harbour);
    const auto before = snapshot(harbour);
    const Outcome result = tessaline({"check", harbour, damage.table});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.out.startsWith(damage.expected)) << result.out.toStdString();
    EXPECT_TRUE(snapshot(harbour) == before) << "check changed a file";
  }
}

// A .cdx that Harbour named otherwise than its table is that table's index,
// not the remains of a table of its own name.
TEST_F(CommandLineTest, CheckTakesAnIndexOfAnotherNameForItsTables) {
  copyFiles(kFixtures + "/dbase/clipper/foreign", folder(), {"fox.dbf", "extra.cdx"});
  const Outcome result = tessaline({"check", folder(), "fox.dbf"});
  EXPECT_EQ(linesOf(result.out), QStringList({"fox.dbf: OK"}));
  const Outcome all = tessaline({"check", folder()});
  EXPECT_FALSE(all.out.contains("extra")) << all.out.toStdString();
  EXPECT_EQ(all.status, 0) << all.out.toStdString();
}

TEST_F(CommandLineTest, CheckReportsALeftoverJournalAndNeverReplaysIt) {
  // Only the file's presence matters: check reports it without reading it,
  // and opening the table, which would replay it, never happens.
  for (const char* leftover : {"notas.db.tsj", "notas.db.commit~", "mvtpptal.dbf.tsj", "mvtpptal.dbf.tsb"}) {
    SCOPED_TRACE(leftover);
    writeFile(folder() + "/" + leftover, "journal bytes");
    const auto before = snapshot(folder());
    const Outcome result = tessaline({"check", folder(), QString(leftover).section('.', 0, 1)});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.out.contains(QString("an interrupted write left ") + leftover)) << result.out.toStdString();
    EXPECT_TRUE(snapshot(folder()) == before) << "check replayed or removed the leftover";
    QFile::remove(folder() + "/" + leftover);
  }
}

// Check reads each table under its shared lock: one a writer holds past the
// wait is reported in use, unchecked, and the others are checked.
TEST_F(CommandLineTest, CheckReportsATableAWriterHoldsAsInUse) {
  storage::TableLock writer((folder() + "/notas.db").toStdString());
  writer.acquire(storage::LockMode::Write);
  qputenv("TESSALINE_LOCK_WAIT_MS", "50");
  const Outcome held = tessaline({"check", folder(), "notas", "estudiantes"});
  EXPECT_EQ(held.status, 1);
  EXPECT_EQ(linesOf(held.out), QStringList({"notas.db: in use by another program (not checked: try again when it is done)",
                                            "estudiantes.db: OK"}));
  writer.release();
  const Outcome free = tessaline({"check", folder(), "notas"});
  qunsetenv("TESSALINE_LOCK_WAIT_MS");
  EXPECT_EQ(free.status, 0);
  EXPECT_EQ(linesOf(free.out), QStringList({"notas.db: OK"}));
}

// A DROP TABLE killed part way, and files another program left of a table
// it removed: both reported under the table's name, nothing removed.
TEST_F(CommandLineTest, CheckReportsWhatATableThatIsNotThereLeft) {
  writeFile(folder() + "/gone.db.new~", "a dropped table's file");
  writeFile(folder() + "/gone.px", "its index");
  writeFile(folder() + "/stray.MB", "another program's memos");
  const auto before = snapshot(folder());
  const Outcome result = tessaline({"check", folder()});
  EXPECT_EQ(result.status, 1);
  const QStringList lines = linesOf(result.out);
  EXPECT_TRUE(lines.contains("gone.db: no table; a CREATE TABLE, DROP TABLE or write cut short left gone.px gone.db.new~ "
                             "(not removed: the next statement that names the table removes them)"))
      << result.out.toStdString();
  EXPECT_TRUE(lines.contains("stray.db: no table, but files of its name are here: stray.MB (CREATE TABLE does not make "
                             "the table over them)"))
      << result.out.toStdString();
  EXPECT_TRUE(lines.contains("estudiantes.db: OK"));
  const Outcome named = tessaline({"check", folder(), "gone"});
  EXPECT_EQ(named.status, 1);
  EXPECT_TRUE(named.out.startsWith("gone.db: no table; a CREATE TABLE, DROP TABLE or write cut short left"))
      << named.out.toStdString();
  EXPECT_TRUE(snapshot(folder()) == before) << "check removed a file";
}

TEST_F(CommandLineTest, CheckOfAnUnknownTableOrFolderFails) {
  const Outcome table = tessaline({"check", folder(), "estudiantes", "nadie"});
  EXPECT_EQ(table.status, 1);
  EXPECT_TRUE(table.out.startsWith("nadie: Table does not exist")) << table.out.toStdString();
  EXPECT_TRUE(table.out.contains("estudiantes.db: OK"));
  const Outcome folderMissing = tessaline({"check", temp_.path() + "/nowhere"});
  EXPECT_EQ(folderMissing.status, 1);
  EXPECT_TRUE(folderMissing.err.contains("nowhere"));
}

// ---- usage

// ---- export and list --csv

TEST_F(CommandLineTest, ExportWritesTheOutputAndChangesNoByteOfTheFolder) {
  const auto before = snapshot(folder());
  const QString db = temp_.path() + "/escuela.db";
  const Outcome result = tessaline({"export", folder(), "--to", "sqlite", db});
  ASSERT_EQ(result.status, 0) << result.err.toStdString();
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");  // no progress bar off a terminal
  EXPECT_TRUE(QFile::exists(db));
  auto after = snapshot(folder());
  after.erase(".tessaline.lock");  // the folder's lock file, empty, made by the first use
  EXPECT_EQ(after, before);
  const Outcome csv = tessaline({"export", folder(), "--to", "csv", temp_.path() + "/csv", "--bom", "notas", "config"});
  ASSERT_EQ(csv.status, 0) << csv.err.toStdString();
  EXPECT_EQ(QDir(temp_.path() + "/csv").entryList(QDir::Files), (QStringList{"config.csv", "notas.csv"}));
  EXPECT_TRUE(readFile(temp_.path() + "/csv/notas.csv").startsWith("\xEF\xBB\xBFidnota,idestudiante"));
}

TEST_F(CommandLineTest, ExportShowsItsProgressOnATerminal) {
  if (!QFile::exists("/usr/bin/script")) GTEST_SKIP() << "no script(1) to give the program a terminal";
  QProcess process;
  process.start("/usr/bin/script", {"-qec", QString("'%1' export '%2' --to csv '%3'").arg(TESSALINE_PROGRAM, folder(),
                                                                                           temp_.path() + "/csv"),
                                    "/dev/null"});
  ASSERT_TRUE(process.waitForFinished(120000));
  const QString terminal = QString::fromUtf8(process.readAllStandardOutput());
  EXPECT_EQ(process.exitCode(), 0) << terminal.toStdString();
  EXPECT_TRUE(terminal.contains("] 0/10 tables")) << terminal.toStdString();
  EXPECT_TRUE(terminal.contains("] 10/10 tables")) << terminal.toStdString();
}

TEST_F(CommandLineTest, ExportFailuresNameTheTableAndLeaveNoOutput) {
  const Outcome missing = tessaline({"export", folder(), "--to", "postgresql", temp_.path() + "/x.sql", "nadie"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.err.contains("nadie")) << missing.err.toStdString();
  EXPECT_FALSE(QFile::exists(temp_.path() + "/x.sql"));
  const std::vector<QStringList> wrong = {{"export"},
                                          {"export", folder()},
                                          {"export", folder(), "--to", "xml", "x"},
                                          {"export", folder(), "--to", "sqlite"},
                                          {"export", folder(), "--to", "sqlite", "x.db", "--bom"},
                                          {"export", folder(), "--to", "csv", "x", "--frobnicate"},
                                          {"list", "--csv", folder()}};
  for (const QStringList& arguments : wrong) {
    SCOPED_TRACE(arguments.join(' ').toStdString());
    const Outcome result = tessaline(arguments);
    EXPECT_EQ(result.status, 2);
    EXPECT_TRUE(result.err.contains("tessaline --help")) << result.err.toStdString();
  }
}

TEST_F(CommandLineTest, ListAsCsvQuotesWhatNeedsItAndSeparatesStatements) {
  const Outcome result = tessaline(
      {"list", "--csv", folder(),
       script("select idnota, nota from notas where idnota < 3\nselect nombrecolegio from config\n")});
  ASSERT_EQ(result.status, 0) << result.err.toStdString();
  // The listing's forms (tessaline.conf: a decimal comma), so 1,9 is quoted.
  EXPECT_EQ(result.out,
            "idnota,nota\r\n1,\"1,9\"\r\n2,\"2,3\"\r\n\r\n"
            "nombrecolegio\r\nInstitución Educativa San José de la Montaña\r\n");
  // A line of one empty field is written "" (an empty line would be skipped).
  const Outcome empty = tessaline({"list", "--csv", folder(), script("select '' as e from config\n")});
  EXPECT_EQ(empty.out, "e\r\n\"\"\r\n");
}

TEST(CommandLineUsageTest, WrongCommandLinesExitWithTheUsageStatus) {
  const std::vector<QStringList> wrong = {
      {"frobnicate"}, {"run"}, {"run", "/tmp"}, {"list", "/tmp", "a.sql", "extra"}, {"check"}};
  for (const QStringList& arguments : wrong) {
    SCOPED_TRACE(arguments.join(' ').toStdString());
    const Outcome result = tessaline(arguments);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.contains("tessaline --help")) << result.err.toStdString();
  }
}

TEST(CommandLineUsageTest, HelpReadsLikeAManualPage) {
  const Outcome result = tessaline({"--help"});
  EXPECT_EQ(result.status, 0) << result.err.toStdString();
  const QStringList lines = linesOf(result.out);
  qsizetype previous = -1;
  for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "FILES", "EXIT STATUS", "EXAMPLES"}) {
    const qsizetype at = lines.indexOf(section);
    EXPECT_GT(at, previous) << section << " missing or out of place";
    previous = at;
  }
  for (const char* mention : {"tessaline run [--counts] [--atomic | --dry-run] FOLDER SCRIPT", "tessaline list FOLDER SCRIPT",
                              "tessaline check FOLDER [TABLE...]", "tessaline.conf"})
    EXPECT_TRUE(result.out.contains(mention)) << mention;
}

}  // namespace

namespace {

// What a person meets on a first try: the version, a folder with no tables
// in it (a mistyped path, say), and the window asked for with no display.
TEST(CommandLineFirstDayTest, PlainAnswers) {
  struct Case {
    QStringList arguments;
    int status;
    QString out;
    QString err;
  };
  QTemporaryDir empty;
  const Case cases[] = {
      {{"--version"}, 0, "tessaline " TESSALINE_VERSION "\n", ""},
      {{"check", empty.path()}, 1, "No tables (.db, .dbf) found in " + empty.path() + "\n", ""},
      {{}, 1, "",
       "tessaline: the window needs a graphical session, and none was found (DISPLAY is not set).\n"
       "Scripts run without one: tessaline run FOLDER SCRIPT (see tessaline --help).\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.join(' ').toStdString());
    const Outcome result = tessaline(c.arguments);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
}

}  // namespace
