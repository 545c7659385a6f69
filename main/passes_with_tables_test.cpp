// Both passes over real dBASE tables written and read back by an
// independent library (python3-dbf).
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTimer>

#include "main/main_window_fixture.h"

namespace {

class RealTablesTest : public MainWindowTest {
 protected:
  // Runs Debian's python3 (where python3-dbf lives) in the tables folder.
  QString python(const QString& code) {
    QProcess process;
    process.setWorkingDirectory(tempPath());
    process.start("/usr/bin/python3", {"-c", "import dbf\n" + code});
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit) {
      ADD_FAILURE() << "python3 did not run (is python3-dbf installed? scripts/install-deps.sh)";
      return {};
    }
    if (process.exitCode() != 0) {
      ADD_FAILURE() << "python3 failed: " << process.readAllStandardError().toStdString();
    }
    return QString::fromUtf8(process.readAllStandardOutput());
  }

  void createAlumnos() {
    python(
        "t = dbf.Table('alumnos.dbf', 'NOMBRE C(20); GRADO N(3,0)', codepage='cp1252')\n"
        "t.open(dbf.READ_WRITE)\n"
        "for n, g in [('Ana', 3), ('Luis', 11), ('Marta', 12)]: t.append((n, g))\n"
        "t.close()\n");
  }

  QString grades() {
    return python(
        "t = dbf.Table('alumnos.dbf'); t.open()\n"
        "print(','.join(str(int(r.grado)) for r in t if not dbf.is_deleted(r)))\n").trimmed();
  }
};

TEST_F(RealTablesTest, ExecutePassChangesTheTablesAndReportsTheLastCount) {
  createAlumnos();
  form().Edit1->SetText(tempPath());
  setScript({"-- promote", "update alumnos.dbf set grado=grado+1 where grado<12", "",
             "delete from alumnos.dbf where grado>=12"});
  form().btnEjecutar->Click();
  EXPECT_EQ(dialogs.texts(RecordedBox::Error), std::vector<QString>{});
  EXPECT_EQ(lines(*form().Memo2), QStringList({"Ok. update alumnos.dbf set grado=grado+1 where grado<12",
                                                "Ok. delete from alumnos.dbf where grado>=12"}));
  EXPECT_EQ(dialogs.texts(RecordedBox::Message), std::vector<QString>{"2 registros afectados"});
  EXPECT_EQ(grades(), "4");
}

TEST_F(RealTablesTest, ExecutePassStopsAtAFailingStatement) {
  createAlumnos();
  form().Edit1->SetText(tempPath());
  setScript({"update alumnos.dbf set grado=grado+1", "update noexiste.dbf set x=1",
             "update alumnos.dbf set grado=0"});
  form().btnEjecutar->Click();
  EXPECT_EQ(lines(*form().Memo2), QStringList{"Ok. update alumnos.dbf set grado=grado+1"});
  ASSERT_EQ(dialogs.texts(RecordedBox::Error).size(), 1u);
  EXPECT_TRUE(dialogs.texts(RecordedBox::Message).empty());
  EXPECT_EQ(grades(), "4,12,13") << "the first statement's change stays, the third never ran";
}

// The settings that make "Ejecutar" one step, or a dry run: the table, read
// by python3-dbf, is as before, and the log says why.
TEST_F(RealTablesTest, ExecutePassAsOneStepOrADryRunLeavesTheTable) {
  const struct {
    const char* settings;
    QStringList script;
    QStringList log;
    size_t errors;
  } cases[] = {
      {"ScriptTransaction=1\n",
       {"update alumnos.dbf set grado=grado+1", "delete from alumnos.dbf where grado>12", "update noexiste.dbf set x=1"},
       {"Ok. update alumnos.dbf set grado=grado+1", "Ok. delete from alumnos.dbf where grado>12",
        "Script deshecho: las tablas quedaron como estaban antes de ejecutarlo"},
       1},
      {"DryRun=1\nScriptTransaction=1\n",
       {"update alumnos.dbf set grado=grado+1", "delete from alumnos.dbf where grado>12"},
       {"Ok. update alumnos.dbf set grado=grado+1\t3 registros afectados",
        "Ok. delete from alumnos.dbf where grado>12\t1 registros afectados",
        QString::fromUtf8("Simulación: todo se deshizo, no se escribió nada en las tablas")},
       0},
  };
  createAlumnos();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    form_.reset();
    dialogs.boxes.clear();
    writeSettings(c.settings);
    form().Edit1->SetText(tempPath());
    setScript(c.script);
    form().btnEjecutar->Click();
    EXPECT_EQ(lines(*form().Memo2), c.log);
    EXPECT_EQ(dialogs.texts(RecordedBox::Error).size(), c.errors);
    EXPECT_EQ(grades(), "3,11,12");
  }
}

TEST_F(RealTablesTest, ScriptFilesWithoutAMarkWriteTheirTextAsTyped) {
  // What today's editors save (UTF-8, no mark) and what old ones saved (the
  // ANSI code page): the same letters reach the table either way.
  createAlumnos();
  form().Edit1->SetText(tempPath());
  const QString statement = QString::fromUtf8("update alumnos.dbf set nombre='Año' where grado=3");
  const QByteArray ansi = "update alumnos.dbf set nombre='A\xf1o' where grado=3\r\n";
  for (const QByteArray& bytes : {statement.toUtf8() + "\r\n", ansi}) {
    const QString file = tempPath() + "/script.sql";
    QFile::remove(file);
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(bytes);
    out.close();
    python("t = dbf.Table('alumnos.dbf'); t.open(dbf.READ_WRITE)\n"
           "for r in t:\n  if int(r.grado) == 3: dbf.write(r, nombre='Ana')\nt.close()\n");
    dialogs.chosenFile = file;
    form().Abrir1->Click();
    EXPECT_EQ(lines(*form().Memo1), QStringList{statement});
    form().btnEjecutar->Click();
    EXPECT_EQ(python("t = dbf.Table('alumnos.dbf'); t.open()\n"
                     "print([r.nombre.strip() for r in t if int(r.grado) == 3][0])\n")
                  .trimmed(),
              QString::fromUtf8("Año"));
  }
  EXPECT_TRUE(dialogs.texts(RecordedBox::Error).empty());
}

// ---- The result listing pass

// The listing is pasted into a spreadsheet in the user's language: values
// read as the settings file writes them.
TEST_F(RealTablesTest, ListingWritesValuesInTheFormsOfTheSettingsFile) {
  writeSettings("DateFormat=dd/MM/yyyy\nTimeFormat=HH:mm:ss\nDecimalSeparator=,\n");
  python(
      "t = dbf.Table('notas.dbf', 'NOMBRE C(10); NOTA N(5,2); FECHA D; APROBO L', codepage='cp1252')\n"
      "t.open(dbf.READ_WRITE)\n"
      "import datetime\n"
      "t.append(('Peña', 1.9, datetime.date(2012, 7, 3), True)); t.append(('Ana', 6, None, False))\n"
      "t.close()\n");
  form().Edit1->SetText(tempPath());
  setScript({"create table f.db (a char(8), t time, ts timestamp)",
             "insert into f.db values ('x', '2:30:05 PM', '7/3/2012 08:00:00')",
             "insert into f.db (a, ts) values ('y', '2012-07-03')"});
  form().btnEjecutar->Click();
  ASSERT_EQ(dialogs.texts(RecordedBox::Error), std::vector<QString>{});
  setScript({"select * from notas.dbf where fecha = '7/3/2012' or nota > 5.5", "select * from f.db"});
  form().Memo3->Lines.Clear();
  form().btnAbrir->Click();
  ASSERT_EQ(dialogs.texts(RecordedBox::Error), std::vector<QString>{});
  const QString notas = "NOMBRE\tNOTA\tFECHA\tAPROBO\t\r\nPeña\t1,9\t03/07/2012\tTrue\t\r\nAna\t6\t\tFalse\t\r\n";
  const QString f = "a\tt\tts\t\r\nx\t14:30:05\t03/07/2012 08:00:00\t\r\ny\t\t03/07/2012\t\r\n";
  EXPECT_EQ(form().Memo3->Lines.Text().toStdString(), (notas + "\r\n" + notas + f + "\r\n").toStdString());
  EXPECT_EQ(python("t = dbf.Table('notas.dbf'); t.open()\nprint(t[0].fecha, t[0].nota)\n").trimmed(), "2012-07-03 1.9")
      << "the file keeps its own forms";
}

class ListingPassTest : public RealTablesTest {
 protected:
  void SetUp() override {
    python(
        "t = dbf.Table('t.dbf', 'A N(3,0)'); t.open(dbf.READ_WRITE)\n"
        "for a in (1, 2): t.append((a,))\n"
        "t.close()\n"
        "v = dbf.Table('vacia.dbf', 'X C(5); Y C(5)'); v.open(dbf.READ_WRITE); v.close()\n");
    form().Edit1->SetText(tempPath());
    form().Memo3->Lines.Clear();
  }
  QString listing() { return form().Memo3->Lines.Text(); }
};

TEST_F(ListingPassTest, EachStatementAddsTheWholeListingSoFar) {
  setScript({"select a from t.dbf", "-- second", "select * from t.dbf where a > 1"});
  form().btnAbrir->Click();
  const QString first = "A\t\r\n1\t\r\n2\t\r\n";
  const QString second = "A\t\r\n2\t\r\n";
  EXPECT_EQ(listing(), first + "\r\n" + first + second + "\r\n");
  EXPECT_EQ(dialogs.texts(RecordedBox::Message), std::vector<QString>{"Terminé"});
  EXPECT_TRUE(form().Memo2->Lines.Text().isEmpty()) << "the listing pass writes no log";
  EXPECT_EQ(form().ProgressBar1->Max(), 3);
  EXPECT_EQ(form().ProgressBar1->Position(), 2);
}

TEST_F(ListingPassTest, ExecutedStatementsAddLineBreaksOnly) {
  setScript({"update t.dbf set a=a+1", "delete from t.dbf where a>100"});
  form().btnAbrir->Click();
  EXPECT_EQ(listing(), "\r\n\r\n\r\n\r\n\r\n");
  EXPECT_EQ(form().Memo3->Lines.Count(), 5);
}

TEST_F(ListingPassTest, EmptyResultGivesItsHeaderAndNullsGiveEmptyText) {
  python(
      "n = dbf.Table('n.dbf', 'K N(3,0); V C(5)'); n.open(dbf.READ_WRITE)\n"
      "n.append((1, 'x')); n.close()\n");
  setScript({"select * from vacia.dbf", "select k, null as V from n.dbf"});
  form().btnAbrir->Click();
  const QString first = "X\tY\t\r\n";
  EXPECT_EQ(listing(), first + "\r\n" + first + "K\tV\t\r\n1\t\t\r\n\r\n");
}

TEST_F(ListingPassTest, RepeatedColumnNamesAreLookedUpByTheirSuffixedNames) {
  setScript({"select a, a from t.dbf where a = 2"});
  form().btnAbrir->Click();
  EXPECT_EQ(listing(), "A\tA_1\t\r\n2\t2\t\r\n\r\n");
}

TEST_F(ListingPassTest, FailingStatementAddsNothingAndEndsThePass) {
  setScript({"select a from t.dbf where a = 1", "select * from noexiste.dbf", "select a from t.dbf"});
  form().btnAbrir->Click();
  EXPECT_EQ(listing(), "A\t\r\n1\t\r\n\r\n");
  EXPECT_EQ(dialogs.texts(RecordedBox::Error).size(), 1u);
  EXPECT_TRUE(dialogs.texts(RecordedBox::Message).empty());
}

TEST_F(ListingPassTest, ARowThatCannotBeReadEndsThePassWithAnErrorNamingTheTable) {
  python(
      "d = open('t.dbf', 'r+b'); d.seek(65 + 4 + 1); d.write(b'x!x'); d.close()\n");  // the second row's A
  setScript({"select a from t.dbf", "select a from t.dbf where a = 1"});
  form().btnAbrir->Click();
  ASSERT_EQ(dialogs.texts(RecordedBox::Error).size(), 1u);
  EXPECT_TRUE(dialogs.texts(RecordedBox::Error)[0].contains("t.dbf")) << dialogs.texts(RecordedBox::Error)[0].toStdString();
  EXPECT_EQ(listing(), "") << "the half-read listing is not shown";
  EXPECT_TRUE(dialogs.texts(RecordedBox::Message).empty());
}

TEST_F(ListingPassTest, EjecutarPressedDuringAPassStartsNothing) {
  setScript({"select a from t.dbf", "update t.dbf set a = a + 10"});
  // Ejecutar pressed while the listing pass waits after its first statement:
  // running the script a second time inside the first would apply its
  // updates twice.
  QTimer::singleShot(0, [this] { form().btnEjecutar->Click(); });
  form().btnAbrir->Click();
  EXPECT_TRUE(dialogs.texts(RecordedBox::Error).empty());
  EXPECT_EQ(dialogs.texts(RecordedBox::Message), (std::vector<QString>{"Terminé"}));
  setScript({"select a from t.dbf"});
  form().Memo3->Lines.Clear();
  form().btnAbrir->Click();
  EXPECT_EQ(listing(), "A\t\r\n11\t\r\n12\t\r\n\r\n") << "the update ran once";
}

TEST_F(ListingPassTest, EmptyEditorEndsAtOnce) {
  form().btnLimpiar->Click();
  form().btnAbrir->Click();
  EXPECT_EQ(listing(), "");
  EXPECT_EQ(dialogs.texts(RecordedBox::Message), std::vector<QString>{"Terminé"});
}

}  // namespace
