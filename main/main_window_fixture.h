// For tests: a TForm1 built against a temporary control directory and
// settings file, with every box recorded instead of shown.
#pragma once

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <memory>

#include "main/main_window.h"
#include "ui/recording_dialogs.h"

class MainWindowTest : public ::testing::Test {
 protected:
  QString controlDirectory() const { return temp_.path() + "/ctl"; }
  QString settingsFile() const { return temp_.path() + "/tessaline.conf"; }
  QString tempPath() const { return temp_.path(); }

  void writeSettings(const QByteArray& text) {
    QFile file(settingsFile());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
  }

  TForm1& form() {
    if (!form_) form_ = std::make_unique<TForm1>(nullptr, TForm1::Startup{controlDirectory(), settingsFile()});
    return *form_;
  }

  void setScript(const QStringList& lines) { form().Memo1->Lines.SetText(lines.join('\n') + '\n'); }

  QStringList lines(const TMemo& memo) const {
    QStringList result;
    for (int i = 0; i < memo.Lines.Count(); ++i) result << memo.Lines[i];
    return result;
  }

  WithApplication app_;
  QTemporaryDir temp_;
  RecordingDialogs dialogs;
  std::unique_ptr<TForm1> form_;
};
