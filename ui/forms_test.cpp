#include "ui/forms.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QFontInfo>
#include <QMainWindow>
#include <QTest>

#include "sysutils/exception.h"
#include "ui/recording_dialogs.h"

namespace {

class FormsTest : public ::testing::Test {
 protected:
  WithApplication app_;
};

TEST_F(FormsTest, ComponentsAreFoundByNameAndReleasedWithTheirOwner) {
  TForm form(nullptr);
  auto* edit = new TEdit(&form);
  edit->SetName("Edit1");
  EXPECT_EQ(form.FindComponent("edit1"), edit);
  EXPECT_EQ(form.FindComponent("Edit2"), nullptr);
  delete edit;
  EXPECT_EQ(form.ComponentCount(), 0);
}

TEST_F(FormsTest, ClientSizeExcludesTheMenuBar) {
  TForm form(nullptr);
  auto* menu = new TMainMenu(&form);
  new TMenuItem(menu, "Archivo");
  form.SetClientSize(640, 480);
  form.SetMenu(menu);
  form.Show();
  EXPECT_EQ(form.ClientWidth(), 640);
  EXPECT_EQ(form.ClientHeight(), 480);
}

TEST_F(FormsTest, MenuItemErrorsGoToTheErrorBox) {
  RecordingDialogs dialogs;
  TForm form(nullptr);
  auto* menu = new TMainMenu(&form);
  auto* archivo = new TMenuItem(menu, "Archivo");
  auto* abrir = new TMenuItem(archivo, "Abrir");
  abrir->OnClick = [](TComponent*) { throw Exception("File does not exist."); };
  abrir->Action()->trigger();
  EXPECT_EQ(dialogs.texts(RecordedBox::Error), std::vector<QString>{"File does not exist."});
}

TEST_F(FormsTest, TabOrderFollowsTheNumbersNotTheCreationOrder) {
  TForm form(nullptr);
  auto* second = new TButton(&form);
  auto* first = new TEdit(&form);
  auto* bar = new TProgressBar(&form);
  second->SetTabOrder(1);
  bar->SetTabOrder(2);
  first->SetTabOrder(0);
  EXPECT_FALSE(bar->TabStop());
  form.Show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(form.Window()));
  EXPECT_TRUE(first->Focused()) << "focus starts at tab order 0";
  QTest::keyClick(first->Widget(), Qt::Key_Tab);
  EXPECT_TRUE(second->Focused());
  QTest::keyClick(second->Widget(), Qt::Key_Tab);
  EXPECT_TRUE(first->Focused()) << "the progress bar takes no focus";
}

}  // namespace

namespace {

// The faces of the window description and Qt's own texts, as a user of the
// Spanish window sees them (fonts-wine, fonts-liberation and
// qt6-translations-l10n come with the program's dependencies).
TEST_F(FormsTest, DesignFacesAndQtsTextsAreThere) {
  for (const char* face : {"Tahoma", "MS Sans Serif"}) {
    EXPECT_EQ(QFontInfo(QtFont(TFont{QString::fromLatin1(face), 13})).family(), QString::fromLatin1(face));
  }
  EXPECT_EQ(QFontInfo(QtFont(TFont{QStringLiteral("Courier New"), 12})).family(), QStringLiteral("Liberation Mono"));
  EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Cancelar"));
}

}  // namespace
