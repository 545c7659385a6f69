// The execute pass's line rules and control flow, with a fake statement
// runner in place of the engine.
#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>

#include "engine/errors.h"
#include "main/fake_sqlrunner.h"
#include "main/main_window_fixture.h"
#include "main/window_description.h"

namespace {

class ExecutePassTest : public MainWindowTest {
 protected:
  ExecutePassTest() {
    FakeRunnerStatements.clear();
    FakeRunnerAction = nullptr;
  }
  ~ExecutePassTest() override { FakeRunnerAction = nullptr; }

  QStringList log() { return lines(*form().Memo2); }
  std::vector<QString> messages() const { return dialogs.texts(RecordedBox::Message); }
  std::vector<QString> errors() const { return dialogs.texts(RecordedBox::Error); }
};

QStringList okLines(const QStringList& statements) {
  QStringList result;
  for (const QString& statement : statements) result << "Ok. " + statement;
  return result;
}

TEST_F(ExecutePassTest, SampleScriptRunsItsElevenStatements) {
  form().Edit1->SetText("/data/colegio");
  form().btnEjecutar->Click();
  const QStringList script = InitialScript();
  const QStringList expected = {script[0], script[1], script[3], script[4],  script[5], script[7],
                                script[8], script[9], script[10], script[13], script[15]};
  EXPECT_EQ(FakeRunnerStatements, expected);
  EXPECT_EQ(log(), okLines(expected));
  EXPECT_EQ(form().RutaTablas(), "/data/colegio");
  EXPECT_EQ(form().ProgressBar1->Max(), 16);
  EXPECT_EQ(form().ProgressBar1->Position(), 11) << "skipped lines do not step";
  EXPECT_EQ(form().ProgressBar1->Step(), 1);
  EXPECT_TRUE(form().ProgressBar1->Smooth());
  // The query never prepared a statement: the engine's count is -1.
  EXPECT_EQ(messages(), std::vector<QString>{"-1 registros afectados"});
  EXPECT_TRUE(errors().empty());
}

TEST_F(ExecutePassTest, LineRulesDecideWhatIsAStatement) {
  struct Case {
    QString line;
    bool runs;
  };
  const Case cases[] = {
      {"", false},           {"--", false},         {"-- comment", false}, {"--delete from t", false},
      {"-", true},           {"x", true},           {"   ", true},         {" -- indented", true},
      {"\t--tab", true},     {"-x", true},          {"select 1; select 2", true},
  };
  QStringList script;
  QStringList expected;
  for (const Case& c : cases) {
    script << c.line;
    if (c.runs) expected << c.line;
  }
  setScript(script);
  form().btnEjecutar->Click();
  EXPECT_EQ(FakeRunnerStatements, expected) << "statements are passed exactly as written";
  EXPECT_EQ(log(), okLines(expected));
}

// A cut line would run a statement the user did not write: a line of up
// to 4,096 characters runs whole, a longer one stops either pass at its
// line (counted from 1) before anything of it runs.
TEST_F(ExecutePassTest, ALineOverTheLimitStopsEitherPassAtItsLine) {
  const QString longest = "delete from t where id = 15" + QString(4096 - 27, ' ');
  const QString tooLong = longest + "0";  // cut, it would delete row 15 in place of 150
  ASSERT_EQ(longest.size(), 4096);
  for (const bool listing : {false, true}) {
    SCOPED_TRACE(listing ? "Abrir" : "Ejecutar");
    FakeRunnerStatements.clear();
    dialogs.boxes.clear();
    form().Memo2->Lines.Clear();
    setScript({longest, "-- next", tooLong, "update a set x=1"});
    (listing ? form().btnAbrir : form().btnEjecutar)->Click();
    EXPECT_EQ(FakeRunnerStatements, QStringList{longest});
    if (!listing) {
      EXPECT_EQ(log(), QStringList{"Ok. " + longest});
    }
    EXPECT_TRUE(messages().empty()) << "no final message";
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_TRUE(errors()[0].startsWith("line 3: the line has 4097 characters")) << errors()[0].toStdString();
    EXPECT_EQ(form().Memo1->Editor()->textCursor().blockNumber(), 2) << "the line is selected";
  }
}

TEST_F(ExecutePassTest, EmptyEditorRunsNothingAndReportsTheKeptCount) {
  form().btnLimpiar->Click();
  form().btnEjecutar->Click();
  EXPECT_TRUE(FakeRunnerStatements.isEmpty());
  EXPECT_EQ(form().ProgressBar1->Max(), 0);
  EXPECT_EQ(messages(), std::vector<QString>{"-1 registros afectados"});
}

TEST_F(ExecutePassTest, FailureStopsThePassWithoutLogOrFinalMessage) {
  setScript({"update a set x=1", "update b set x=1", "update c set x=1"});
  FakeRunnerAction = [](const QString& statement) {
    if (statement.contains(" b ")) throw EDBEngineError("Table b not found in /data");
  };
  form().btnEjecutar->Click();
  EXPECT_EQ(FakeRunnerStatements, QStringList({"update a set x=1", "update b set x=1"}));
  EXPECT_EQ(log(), QStringList{"Ok. update a set x=1"});
  EXPECT_EQ(form().ProgressBar1->Position(), 1);
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(errors(), std::vector<QString>{"Table b not found in /data"});
  // The editor shows where the pass stopped: the line selected, the cursor at its end.
  const QTextCursor cursor = form().Memo1->Editor()->textCursor();
  EXPECT_EQ(cursor.blockNumber(), 1);
  EXPECT_EQ(cursor.selectedText(), "update b set x=1");
  EXPECT_EQ(cursor.position(), cursor.block().position() + cursor.block().length() - 1);
}

TEST_F(ExecutePassTest, TheHandlerItselfLetsTheErrorThrough) {
  setScript({"update a set x=1"});
  FakeRunnerAction = [](const QString&) { throw EDBEngineError("locked"); };
  EXPECT_THROW(form().btnEjecutarClick(nullptr), EDBEngineError);
}

TEST_F(ExecutePassTest, ClearingTheEditorDuringThePassEndsItWithTheFinalMessage) {
  setScript({"update a set x=1", "update b set x=1", "update c set x=1"});
  // Runs while the pass lets pending messages through after statement 1.
  FakeRunnerAction = [this](const QString& statement) {
    if (statement.contains(" a ")) QTimer::singleShot(0, [this] { form().btnLimpiar->Click(); });
  };
  form().btnEjecutar->Click();
  EXPECT_EQ(FakeRunnerStatements, QStringList{"update a set x=1"});
  EXPECT_EQ(messages(), std::vector<QString>{"-1 registros afectados"});
}

TEST_F(ExecutePassTest, NoSecondPassStartsWhileOneRuns) {
  setScript({"update config set anioactual=anioactual+1", "update b set x=1"});
  // Clicks that arrive while the pass lets pending messages through.
  FakeRunnerAction = [this](const QString& statement) {
    if (!statement.contains("config")) return;
    QTimer::singleShot(0, [this] {
      form().btnEjecutar->Click();
      form().btnAbrir->Click();
      form().Abrir1->Click();
    });
  };
  form().btnEjecutar->Click();
  EXPECT_EQ(FakeRunnerStatements, QStringList({"update config set anioactual=anioactual+1", "update b set x=1"}))
      << "each statement ran once";
  EXPECT_EQ(messages(), std::vector<QString>{"-1 registros afectados"});
  EXPECT_TRUE(dialogs.fileDialogs.empty()) << "no script was loaded over the running one";
  // Once the pass is over, the button works again.
  FakeRunnerAction = nullptr;
  form().btnEjecutar->Click();
  EXPECT_EQ(FakeRunnerStatements.size(), 4);
}

TEST_F(ExecutePassTest, LinesAreReadAfreshAsThePassGoes) {
  setScript({"update a set x=1"});
  FakeRunnerAction = [this](const QString& statement) {
    if (statement == "update a set x=1") {
      // A line added meanwhile runs too; the log shows the line as it
      // stands after its statement ran.
      form().Memo1->Lines.Add("update b set x=1");
      QStringList script = lines(*form().Memo1);
      script[0] = "update a set x=2";
      setScript(script);
    }
  };
  form().btnEjecutar->Click();
  EXPECT_EQ(FakeRunnerStatements, QStringList({"update a set x=1", "update b set x=1"}));
  EXPECT_EQ(log(), QStringList({"Ok. update a set x=2", "Ok. update b set x=1"}));
  EXPECT_EQ(form().ProgressBar1->Max(), 1) << "the maximum is set once, at the start";
}

TEST_F(ExecutePassTest, SecondPassGoesOnFromThePositionAndWraps) {
  form().btnEjecutar->Click();
  EXPECT_EQ(form().ProgressBar1->Position(), 11);
  form().btnEjecutar->Click();
  // 12..16, then past 16 back to 0, then 1..5.
  EXPECT_EQ(form().ProgressBar1->Position(), 5);
  EXPECT_EQ(log().size(), 22);
}

}  // namespace
