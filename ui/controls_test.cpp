#include "ui/controls.h"

#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <QTest>

#include "sysutils/exception.h"
#include "ui/forms.h"
#include "ui/recording_dialogs.h"

namespace {

class ControlsTest : public ::testing::Test {
 protected:
  WithApplication app_;
  TForm form{nullptr};
};

TEST_F(ControlsTest, MemoCountLeavesOutTheEmptyLineAfterAFinalBreak) {
  struct Case {
    QString text;
    int count;
    QStringList lines;
  };
  const Case cases[] = {
      {"", 0, {}},
      {"\n", 1, {""}},
      {"a", 1, {"a"}},
      {"a\n", 1, {"a"}},
      {"a\n\n", 2, {"a", ""}},
      {"a\r\nb\rc\n", 3, {"a", "b", "c"}},
      {" \n--\n", 2, {" ", "--"}},
  };
  TMemo memo(&form);
  for (const Case& c : cases) {
    memo.Lines.SetText(c.text);
    ASSERT_EQ(memo.Lines.Count(), c.count) << c.text.toStdString();
    for (int i = 0; i < c.count; ++i) EXPECT_EQ(memo.Lines[i], c.lines[i]) << c.text.toStdString();
  }
}

TEST_F(ControlsTest, MemoAddAppendsALineAndABreak) {
  struct Case {
    QString before;
    QString added;
    QString text;  // CR LF line ends, as Lines.Text gives them
    int count;
  };
  const Case cases[] = {
      {"", "x", "x\r\n", 1},
      {"a\n", "x", "a\r\nx\r\n", 2},
      {"a", "x", "a\r\nx\r\n", 2},  // a last line without its break gets one first
      {"", "", "\r\n", 1},
      {"", "\r\n", "\r\n\r\n", 2},  // an entry ending in CR LF leaves an empty line
      {"a\n", "p\tq\r\n1\t\r\n", "a\r\np\tq\r\n1\t\r\n\r\n", 4},
  };
  TMemo memo(&form);
  for (const Case& c : cases) {
    memo.Lines.SetText(c.before);
    memo.Lines.Add(c.added);
    EXPECT_EQ(memo.Lines.Text(), c.text) << c.before.toStdString() << " + " << c.added.toStdString();
    EXPECT_EQ(memo.Lines.Count(), c.count) << c.before.toStdString() << " + " << c.added.toStdString();
  }
}

TEST_F(ControlsTest, MemoLineOutOfRangeNamesTheMemo) {
  TMemo memo(&form);
  memo.SetName("Memo9");
  memo.Lines.SetText("a\n");
  try {
    memo.Lines[1];
    FAIL() << "no error";
  } catch (const Exception& error) {
    EXPECT_NE(std::string(error.what()).find("Memo9"), std::string::npos) << error.what();
  }
}

TEST_F(ControlsTest, MemoAddsStayFastOnALongLog) {
  TMemo memo(&form);
  for (int i = 0; i < 20000; ++i) memo.Lines.Add(QStringLiteral("Ok. update t set a=%1").arg(i));
  EXPECT_EQ(memo.Lines.Count(), 20000);
  EXPECT_EQ(memo.Lines[19999], "Ok. update t set a=19999");
  // Programmatic adds keep no undo history to grow with them.
  EXPECT_FALSE(memo.Editor()->document()->isUndoAvailable());
  // The caret follows the newest line, so the log shows it.
  EXPECT_EQ(memo.Editor()->textCursor().position(), memo.Editor()->document()->characterCount() - 1);
}

TEST_F(ControlsTest, MemoSettingsReachTheEditor) {
  TMemo memo(&form);
  memo.SetWordWrap(false);
  memo.SetScrollBars(TScrollStyle::ssVertical);
  EXPECT_EQ(memo.Editor()->lineWrapMode(), QPlainTextEdit::NoWrap);
  EXPECT_EQ(memo.Editor()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(memo.Editor()->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_TRUE(memo.Editor()->tabChangesFocus());
}

TEST_F(ControlsTest, ProgressBarStepItWrapsToTheMinimum) {
  struct Case {
    int min, max, step, position;
    int after;
  };
  const Case cases[] = {
      {0, 16, 1, 0, 1},
      {0, 16, 1, 15, 16},
      {0, 16, 1, 16, 0},   // a step past the maximum starts over
      {5, 10, 3, 9, 5},    // ... at the minimum, not at zero
      {0, 10, 4, 8, 0},
      {0, 0, 1, 0, 0},     // an empty range stays at zero
  };
  TProgressBar bar(&form);
  for (const Case& c : cases) {
    bar.SetMin(0);
    bar.SetMax(c.max);
    bar.SetMin(c.min);
    bar.SetStep(c.step);
    bar.SetPosition(c.position);
    bar.StepIt();
    EXPECT_EQ(bar.Position(), c.after) << c.min << ".." << c.max << " step " << c.step << " from " << c.position;
  }
}

TEST_F(ControlsTest, ProgressBarKeepsItsPositionInsideTheRange) {
  TProgressBar bar(&form);
  bar.SetMax(20);
  bar.SetPosition(15);
  bar.SetMax(10);
  EXPECT_EQ(bar.Position(), 10);
  bar.SetPosition(-3);
  EXPECT_EQ(bar.Position(), 0);
  bar.SetMax(0);
  bar.StepIt();
  EXPECT_EQ(bar.Position(), 0);
}

TEST_F(ControlsTest, LabelGrowsToItsCaptionButNotBelowItsSize) {
  TLabel label(&form);
  label.SetBounds(10, 20, 400, 13);
  label.SetCaption("x");
  EXPECT_EQ(label.Width(), 400);
  label.SetCaption(QString(200, QLatin1Char('W')));
  EXPECT_GT(label.Width(), 400);
  EXPECT_EQ(label.Left(), 10);
  EXPECT_EQ(label.Top(), 20);
}

TEST_F(ControlsTest, ButtonClickErrorsGoToTheErrorBox) {
  RecordingDialogs dialogs;
  TButton button(&form);
  button.OnClick = [](TComponent*) { throw Exception("Table notas.dbf not found"); };
  QTest::mouseClick(button.Widget(), Qt::LeftButton);
  ASSERT_EQ(dialogs.boxes.size(), 1u);
  EXPECT_EQ(dialogs.boxes[0].kind, RecordedBox::Error);
  EXPECT_EQ(dialogs.boxes[0].text, "Table notas.dbf not found");
}

TEST_F(ControlsTest, ButtonWithoutHandlerDoesNothing) {
  RecordingDialogs dialogs;
  TButton button(&form);
  button.Click();
  EXPECT_TRUE(dialogs.boxes.empty());
}

}  // namespace
