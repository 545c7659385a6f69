// For tests: a dialogs seam that records every box instead of showing it,
// and answers file dialogs with a scripted reply.
#pragma once

#include <QApplication>
#include <functional>
#include <vector>

#include "ui/dialogs.h"
#include "ui/forms.h"

struct RecordedBox {
  enum Kind { Message, Error } kind;
  QString title;
  QString text;
  bool operator==(const RecordedBox&) const = default;
};

struct RecordedFileDialog {
  TFileDialogKind kind;
  QString filter;
  int filterIndex;
};

class RecordingDialogs : public TDialogs {
 public:
  // Installs itself as the application's seam until destroyed.
  RecordingDialogs() : previous_(Application->SetDialogs(this)) {}
  ~RecordingDialogs() override { Application->SetDialogs(previous_); }

  std::vector<RecordedBox> boxes;
  std::vector<RecordedFileDialog> fileDialogs;
  // The file the next file dialogs choose; empty: the user cancels.
  QString chosenFile;

  std::vector<QString> texts(RecordedBox::Kind kind) const {
    std::vector<QString> result;
    for (const RecordedBox& box : boxes) {
      if (box.kind == kind) result.push_back(box.text);
    }
    return result;
  }

  void ShowMessage(const QString& title, const QString& text) override {
    boxes.push_back({RecordedBox::Message, title, text});
  }
  void ShowError(const QString& title, const QString& text) override {
    boxes.push_back({RecordedBox::Error, title, text});
  }
  bool ExecuteFileDialog(TFileDialogKind kind, TFileDialog& dialog) override {
    fileDialogs.push_back({kind, dialog.Filter(), dialog.FilterIndex()});
    if (chosenFile.isEmpty()) return false;
    dialog.SetFileName(chosenFile);
    return true;
  }

 private:
  TDialogs* previous_;
};

// The Qt application every widget test needs, created once.
inline void EnsureApplication() {
  static int argc = 1;
  static char name[] = "tessaline-tests";
  static char* argv[] = {name, nullptr};
  Application->Initialize(argc, argv);
}

// As a fixture's first member: the application exists before any widget.
struct WithApplication {
  WithApplication() { EnsureApplication(); }
};
