#include "ui/dialogs.h"

#include <gtest/gtest.h>

#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include "ui/forms.h"
#include "ui/recording_dialogs.h"

namespace {

TEST(QtNameFiltersTest, TurnsDescriptionPatternPairsIntoQtFilters) {
  struct Case {
    QString filter;
    QStringList expected;
  };
  const Case cases[] = {
      {"SQL files (*.sql)|*.SQL|Any file (*.*)|*.*",
       {"SQL files (*.sql) (*.[sS][qQ][lL])", "Any file (*.*) (*)"}},
      {"Tables|*.db;*.DBF", {"Tables (*.[dD][bB] *.[dD][bB][fF])"}},
      {"", {}},
      {"Lonely description", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(QtNameFilters(c.filter), c.expected) << c.filter.toStdString();
}

class DialogsTest : public ::testing::Test {
 protected:
  WithApplication app_;
};

TEST_F(DialogsTest, ShowMessageGoesThroughTheSeamWithTheApplicationTitle) {
  RecordingDialogs dialogs;
  Application->SetTitle("Tessaline");
  ShowMessage("Terminé");
  Application->SetTitle({});
  ASSERT_EQ(dialogs.boxes.size(), 1u);
  EXPECT_EQ(dialogs.boxes[0], (RecordedBox{RecordedBox::Message, "Tessaline", "Terminé"}));
}

TEST_F(DialogsTest, FileDialogReportsTheChoiceOrTheCancel) {
  RecordingDialogs dialogs;
  TOpenDialog dialog(nullptr);
  dialog.SetFilter("SQL files (*.sql)|*.SQL|Any file (*.*)|*.*");
  EXPECT_FALSE(dialog.Execute());
  dialogs.chosenFile = "/data/script.sql";
  EXPECT_TRUE(dialog.Execute());
  EXPECT_EQ(dialog.FileName(), "/data/script.sql");
  ASSERT_EQ(dialogs.fileDialogs.size(), 2u);
  EXPECT_EQ(dialogs.fileDialogs[0].kind, TFileDialogKind::Open);
  EXPECT_EQ(dialogs.fileDialogs[0].filterIndex, 1);
}

// The real box: OK is the default button, so Enter closes it.
TEST_F(DialogsTest, EnterClosesTheRealMessageBox) {
  bool pressed = false;
  QTimer timer;
  timer.setInterval(10);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      QTest::keyClick(box, Qt::Key_Return);
      pressed = true;
    }
  });
  timer.start();
  QTimer::singleShot(5000, [] {
    if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
  });
  TQtDialogs().ShowMessage("Tessaline", "3 registros afectados");
  EXPECT_TRUE(pressed) << "the box closed without Enter";
}

}  // namespace
