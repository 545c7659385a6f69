#include "main/main_window.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QTest>
#include <algorithm>
#include <filesystem>

#include "engine/session.h"
#include "main/main_window_fixture.h"
#include "main/window_description.h"

namespace {

using MainWindowStartTest = MainWindowTest;

TEST_F(MainWindowStartTest, StartsWithTheSampleScriptAndEmptyPanels) {
  const QString expected = QString::fromUtf8(
      "update estudiantes set igrado=igrado+1 where (situacionfinal=1 or situacionfinal=4 or situacionfinal is null) "
      "and  igrado!=-99\r\n"
      "update estudiantes set situacionfinal=null, observaciones=null, motivoentrbod=null, gradoantesbod=null, "
      "estapazsalvo=true\r\n"
      "-- Ojo que también son borrados los grados de aceleración: 99 y que en este momento son igrado=100\r\n"
      "delete from estudiantes where igrado>11\r\n"
      "delete from notas\r\n"
      "update config set anioactual=2019\r\n"
      "-- ajustar: update orvmaterias set tiponota='N'\r\n"
      "update orvmaterias set subido=false\r\n"
      "update orvprofesores set subido=false\r\n"
      "update estudiantes set subido=false\r\n"
      "update movmat set subido=false\r\n"
      "--Es mejor algo que no borre porque los grupos que empiezan que no tienen estudiantes se borrran y despues "
      "no pueden matricular\r\n"
      "--delete from grupos where cast(igrado as char(3))||igrupo not in (select cast(igrado as char(3))||igrupo "
      "from estudiantes) and igrado!=-99 \r\n"
      "insert into grupos (igrado,igrupo) SELECT distinct  igrado,igrupo from estudiantes where cast(igrado as "
      "char(3))||igrupo not in (select cast(igrado as char(3))||igrupo from grupos)\r\n"
      "-- Para evitar que usen logros del año pasado al arrancar nuevo año\r\n"
      "delete from conceval\r\n");
  EXPECT_EQ(form().Memo1->Lines.Text(), expected);
  EXPECT_EQ(form().Memo1->Lines.Count(), 16);
  EXPECT_EQ(form().Edit1->Text(), "");
  EXPECT_EQ(form().Memo2->Lines.Text(), "");
  EXPECT_EQ(form().Memo3->Lines.Text(), "");
  EXPECT_EQ(form().ProgressBar1->Position(), 0);
  EXPECT_EQ(form().RutaTablas(), "");
  EXPECT_EQ(form().StatusBar1->SimpleText(), "");
}

TEST_F(MainWindowStartTest, ControlsAreLaidOutAsDesigned) {
  struct Expected {
    const char* name;
    int left, top, width, height;
    int tabOrder;
    const char* caption;
  };
  const Expected table[] = {
      {"Label1", 32, 16, 61, 13, -1, "Ruta Tablas:"},
      {"Edit1", 104, 8, 377, 21, 1, nullptr},
      {"Label2", 32, 51, 508, 13, -1,
       "insert into mvtpptal.db (imvtPptal, tipoMvtPptal, icuenta,tipocuenta,ingreso,egreso) select * from "
       "mvtpptal.dbf"},
      {"Memo1", 33, 70, 761, 251, 0, nullptr},
      {"btnEjecutar", 32, 328, 75, 25, 8, "Ejecutar"},
      {"btnAbrir", 136, 328, 75, 25, 9, "Abrir"},
      {"btnLimpiar", 264, 328, 75, 25, 10, "Limpiar"},
      {"Memo2", 800, 48, 249, 289, 3, nullptr},
      {"Memo3", 33, 359, 1097, 193, 5, nullptr},
      {"btnSaveAsDBF", 33, 566, 113, 25, 6, "Grabar como DBF"},
      {"btnSaveAsDB", 168, 566, 123, 25, 7, "Grabar como DB"},
      {"ProgressBar1", 0, 597, 777, 17, 2, nullptr},
      {"StatusBar1", 0, 597, 1137, 19, -1, nullptr},
  };
  for (const Expected& e : table) {
    SCOPED_TRACE(e.name);
    auto* control = dynamic_cast<TControl*>(form().FindComponent(e.name));
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control->Left(), e.left);
    EXPECT_EQ(control->Top(), e.top);
    if (auto* label = dynamic_cast<TLabel*>(control)) {
      // A stand-in face larger than the original may grow a label.
      EXPECT_GE(control->Width(), e.width);
      EXPECT_GE(control->Height(), e.height);
      EXPECT_EQ(label->Caption(), e.caption);
    } else {
      EXPECT_EQ(control->Width(), e.width);
      EXPECT_EQ(control->Height(), e.height);
    }
    if (auto* button = dynamic_cast<TButton*>(control)) {
      EXPECT_EQ(button->Caption(), e.caption);
    }
    EXPECT_EQ(control->TabOrder(), e.tabOrder);
  }

  EXPECT_EQ(form().Caption(), "Tessaline");
  EXPECT_EQ(form().ClientWidth(), 1137);
  EXPECT_EQ(form().ClientHeight(), 616);
  EXPECT_EQ(form().Left(), 98);
  EXPECT_EQ(form().Top(), 0);
  EXPECT_EQ(form().Window()->findChild<QWidget*>()->font().families().first(), "MS Sans Serif");

  QPlainTextEdit* memo1 = form().Memo1->Editor();
  EXPECT_EQ(memo1->font().families().first(), "Tahoma");
  EXPECT_EQ(memo1->font().pixelSize(), 13);
  EXPECT_FALSE(form().Memo1->WordWrap());
  EXPECT_EQ(form().Memo1->ScrollBars(), TScrollStyle::ssBoth);
  EXPECT_TRUE(form().Memo2->WordWrap());
  EXPECT_EQ(form().Memo2->ScrollBars(), TScrollStyle::ssBoth);
  EXPECT_FALSE(form().Memo2->WantReturns());
  EXPECT_EQ(form().Memo2->Editor()->palette().color(QPalette::Base), QColor(192, 192, 192));
  EXPECT_TRUE(form().Memo3->WordWrap());
  EXPECT_EQ(form().Memo3->ScrollBars(), TScrollStyle::ssBoth);
  EXPECT_EQ(form().Memo3->Editor()->font().families().first(), "Courier New");
  EXPECT_EQ(form().Memo3->Editor()->font().pixelSize(), 12);
}

TEST_F(MainWindowStartTest, MenuArchivoHoldsAbrirGuardarSalir) {
  const QList<QAction*> menus = form().Window()->menuBar()->actions();
  ASSERT_EQ(menus.size(), 1);
  EXPECT_EQ(menus[0]->text(), "Archivo");
  QStringList items;
  for (QAction* action : menus[0]->menu()->actions()) items << action->text();
  EXPECT_EQ(items, QStringList({"Abrir", "Guardar", "Salir"}));
  EXPECT_EQ(form().Abrir1->Caption(), "Abrir");
  EXPECT_EQ(form().Guardar1->Caption(), "Guardar");
  EXPECT_EQ(form().Salir1->Caption(), "Salir");
}

TEST_F(MainWindowStartTest, LimpiarEmptiesOnlyTheEditor) {
  form().Edit1->SetText("/data");
  form().Memo2->Lines.Add("Ok. x");
  form().Memo3->Lines.Add("A\t");
  form().btnLimpiar->Click();
  EXPECT_EQ(form().Memo1->Lines.Count(), 0);
  EXPECT_EQ(form().Memo1->Lines.Text(), "");
  EXPECT_EQ(form().Edit1->Text(), "/data");
  EXPECT_EQ(form().Memo2->Lines.Count(), 1);
  EXPECT_EQ(form().Memo3->Lines.Count(), 1);
  EXPECT_TRUE(dialogs.boxes.empty());
}

TEST_F(MainWindowStartTest, GrabarComoDBShowsTheHintAndGrabarComoDBFDoesNothing) {
  form().btnSaveAsDBF->Click();
  EXPECT_TRUE(dialogs.boxes.empty());
  form().btnSaveAsDB->Click();
  EXPECT_EQ(dialogs.texts(RecordedBox::Message), std::vector<QString>{"Copiar y pegar en Calc y grabar como DBF"});
  EXPECT_EQ(form().Memo1->Lines.Count(), 16);
}

TEST_F(MainWindowStartTest, SalirClosesTheWindow) {
  form().Show();
  ASSERT_TRUE(form().Visible());
  form().Salir1->Action()->trigger();
  EXPECT_FALSE(form().Visible());
}

// Focus starts in the editor; Tab walks the controls in their tab order
// (the progress bar takes no focus) and comes back round.
TEST_F(MainWindowStartTest, KeyboardWalksTheTabOrderAndPressesButtons) {
  form().Show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(form().Window()));
  EXPECT_TRUE(form().Memo1->Focused());

  const TControl* chain[] = {form().Edit1,       form().Memo2,       form().Memo3,      form().btnSaveAsDBF,
                             form().btnSaveAsDB, form().btnEjecutar, form().btnAbrir,   form().btnLimpiar,
                             form().Memo1};
  for (const TControl* next : chain) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), next->Widget()) << "expected " << next->Name().toStdString();
  }
  EXPECT_EQ(form().Memo1->Lines.Count(), 16) << "Tab typed no character into the editor";

  // Enter in the log inserts nothing; Space or Enter presses a focused button.
  form().Memo2->SetFocus();
  QTest::keyClick(form().Memo2->Widget(), Qt::Key_Return);
  EXPECT_EQ(form().Memo2->Lines.Text(), "");
  EXPECT_TRUE(dialogs.boxes.empty());
  form().btnSaveAsDB->SetFocus();
  QTest::keyClick(form().btnSaveAsDB->Widget(), Qt::Key_Space);
  QTest::keyClick(form().btnSaveAsDB->Widget(), Qt::Key_Return);
  EXPECT_EQ(dialogs.texts(RecordedBox::Message).size(), 2u);
  EXPECT_EQ(dialogs.texts(RecordedBox::Message)[0], "Copiar y pegar en Calc y grabar como DBF");
}

// ---- Construction: session, control directory, password

TEST_F(MainWindowStartTest, ConstructorPreparesTheSession) {
  writeSettings("SessionPassword=quenadoly\nAnsiCodePage=windows-1252\n");
  Session.SetActive(false);
  form();
  EXPECT_TRUE(Session.Active());
  EXPECT_EQ(Session.ConfigMode(), TConfigMode{TConfigModeItem::cfmSession});
  EXPECT_EQ(Session.NetFileDir(), controlDirectory().toStdString());
  EXPECT_TRUE(QFileInfo(controlDirectory()).isDir()) << "a missing control directory is created";
  const auto& passwords = Session.Passwords();
  EXPECT_NE(std::find(passwords.begin(), passwords.end(), "quenadoly"), passwords.end());
}

TEST_F(MainWindowStartTest, MissingSettingsOfferNoPassword) {
  const size_t before = Session.Passwords().size();
  form();  // no settings file at all
  EXPECT_EQ(Session.Passwords().size(), before);
  EXPECT_TRUE(Session.Active());
}

TEST_F(MainWindowStartTest, StaleControlFileIsRemovedAndOtherFilesStay) {
  ASSERT_TRUE(QDir().mkdir(controlDirectory()));
  QFile stale(controlDirectory() + "/PDOXUSRS.NET");
  ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
  stale.close();
  QFile other(controlDirectory() + "/PARADOX.LCK");
  ASSERT_TRUE(other.open(QIODevice::WriteOnly));
  other.close();
  form();
  EXPECT_FALSE(QFileInfo::exists(controlDirectory() + "/PDOXUSRS.NET"));
  EXPECT_TRUE(QFileInfo::exists(controlDirectory() + "/PARADOX.LCK"));
}

TEST_F(MainWindowStartTest, ControlFileSymlinkIsRemovedNotFollowed) {
  namespace fs = std::filesystem;
  ASSERT_TRUE(QDir().mkdir(controlDirectory()));
  const fs::path target = (tempPath() + "/precious.txt").toStdString();
  QFile precious(QString::fromStdString(target.string()));
  ASSERT_TRUE(precious.open(QIODevice::WriteOnly));
  precious.write("keep me");
  precious.close();
  const fs::path link = (controlDirectory() + "/PDOXUSRS.NET").toStdString();
  fs::create_symlink(target, link);
  form();
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(link)));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), 7u);
}

TEST_F(MainWindowStartTest, ControlFileThatIsADirectoryIsLeftAlone) {
  ASSERT_TRUE(QDir().mkpath(controlDirectory() + "/PDOXUSRS.NET/inner"));
  form();
  EXPECT_TRUE(QFileInfo(controlDirectory() + "/PDOXUSRS.NET/inner").isDir());
}

TEST(MainWindowConstructionTest, UnusableControlDirectoryStopsConstruction) {
  WithApplication app;
  QTemporaryDir temp;
  // Two levels missing: only one is ever created, so the engine refuses it.
  const TForm1::Startup startup{temp.path() + "/missing/tmp", temp.path() + "/none.conf"};
  EXPECT_THROW(TForm1(nullptr, startup), Exception);
  EXPECT_FALSE(QFileInfo::exists(temp.path() + "/missing"));
}

TEST(MainWindowConstructionTest, DefaultStartupUsesTmpAndTheSettingsBesideTheProgram) {
  WithApplication app;
  const TForm1::Startup startup = TForm1::Startup::Defaults();
  EXPECT_EQ(startup.controlDirectory, "/tmp");
  EXPECT_EQ(startup.settingsFile, QCoreApplication::applicationDirPath() + "/tessaline.conf");
}

// ---- Script files through the Archivo menu

class ScriptFilesTest : public MainWindowTest {
 protected:
  QString file(const QString& name) const { return tempPath() + "/" + name; }
  void write(const QString& name, const QByteArray& content) const {
    QFile f(file(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
  }
  QByteArray read(const QString& name) const {
    QFile f(file(name));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
  }
  void open(const QString& name) {
    dialogs.chosenFile = name.isEmpty() ? QString() : file(name);
    form().Abrir1->Click();
  }
  void save(const QString& name) {
    dialogs.chosenFile = name.isEmpty() ? QString() : file(name);
    form().Guardar1->Click();
  }
};

TEST_F(ScriptFilesTest, DialogsOfferTheScriptFilterWithItsFirstEntry) {
  form().OpenDialog1->SetFilterIndex(2);
  open({});
  save({});
  ASSERT_EQ(dialogs.fileDialogs.size(), 2u);
  for (const RecordedFileDialog& shown : dialogs.fileDialogs) {
    EXPECT_EQ(shown.filter, "SQL files (*.sql)|*.SQL|Any file (*.*)|*.*");
    EXPECT_EQ(shown.filterIndex, 1);
  }
  EXPECT_EQ(dialogs.fileDialogs[0].kind, TFileDialogKind::Open);
  EXPECT_EQ(dialogs.fileDialogs[1].kind, TFileDialogKind::Save);
  EXPECT_EQ(form().Memo1->Lines.Count(), 16) << "a cancelled dialog changes nothing";
  EXPECT_TRUE(QDir(tempPath()).entryList(QDir::Files).isEmpty());
}

TEST_F(ScriptFilesTest, SavingInAFreshRunWritesTheAnsiCodePage) {
  save("inicio");
  const QByteArray expected = (InitialScript().join("\r\n") + "\r\n").toLatin1();
  EXPECT_EQ(read("inicio"), expected) << "no mark, CR LF, no extension added";
  EXPECT_TRUE(dialogs.boxes.empty());
}

TEST_F(ScriptFilesTest, SavingReusesTheEncodingOfTheLastLoad) {
  write("utf8.sql", "\xEF\xBB\xBF" "update t set a='\xC3\xB1'\nselect 1");
  open("utf8.sql");
  EXPECT_EQ(lines(*form().Memo1), QStringList({QString::fromUtf8("update t set a='ñ'"), "select 1"}));
  save("copia.sql");
  EXPECT_EQ(read("copia.sql"), "\xEF\xBB\xBF" "update t set a='\xC3\xB1'\r\nselect 1");
}

TEST_F(ScriptFilesTest, SavingNeverOverwritesEvenTheFileJustLoaded) {
  write("script.sql", "delete from notas\r\n");
  open("script.sql");
  form().Memo1->Lines.Add("delete from conceval");
  save("script.sql");
  EXPECT_EQ(dialogs.texts(RecordedBox::Error), std::vector<QString>{"File already exists. Cannot overwrite."});
  EXPECT_EQ(read("script.sql"), "delete from notas\r\n");
}

TEST_F(ScriptFilesTest, OpeningAMissingFileLeavesTheEditor) {
  open("nada.sql");
  EXPECT_EQ(dialogs.texts(RecordedBox::Error), std::vector<QString>{"File does not exist."});
  EXPECT_EQ(form().Memo1->Lines.Count(), 16);
}

TEST_F(ScriptFilesTest, OpeningEmptyOrBrokenUtf8FilesEmptiesTheEditorQuietly) {
  write("vacio.sql", "");
  write("roto.sql", "\xEF\xBB\xBF" "ok\r\n\xC3");
  for (const QString name : {"vacio.sql", "roto.sql"}) {
    SCOPED_TRACE(name.toStdString());
    form().Memo1->Lines.SetText("x\n");
    open(name);
    EXPECT_EQ(form().Memo1->Lines.Count(), 0);
  }
  EXPECT_TRUE(dialogs.boxes.empty());
}

TEST_F(ScriptFilesTest, UnreadableFileRaisesTheSystemErrorNamingIt) {
  ASSERT_TRUE(QDir().mkdir(file("carpeta.sql")));
  open("carpeta.sql");
  ASSERT_EQ(dialogs.texts(RecordedBox::Error).size(), 1u);
  EXPECT_TRUE(dialogs.texts(RecordedBox::Error)[0].contains(file("carpeta.sql")));
  EXPECT_EQ(form().Memo1->Lines.Count(), 16);
}

}  // namespace
