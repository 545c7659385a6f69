// Modal message boxes and file dialogs. Every one of them goes through the
// TDialogs seam that the application holds, so tests can put a recorder in
// place of the real boxes and never block.
#pragma once

#include <QString>
#include <QStringList>

#include "ui/components.h"

class TFileDialog;

enum class TFileDialogKind { Open, Save };

class TDialogs {
 public:
  virtual ~TDialogs() = default;
  // An informational box with an OK button.
  virtual void ShowMessage(const QString& title, const QString& text) = 0;
  // An error box with an OK button.
  virtual void ShowError(const QString& title, const QString& text) = 0;
  // Shows the dialog; on OK stores the chosen FileName and FilterIndex in
  // `dialog` and returns true; returns false when the user cancels.
  virtual bool ExecuteFileDialog(TFileDialogKind kind, TFileDialog& dialog) = 0;
};

// The real boxes: QMessageBox and QFileDialog.
class TQtDialogs : public TDialogs {
 public:
  void ShowMessage(const QString& title, const QString& text) override;
  void ShowError(const QString& title, const QString& text) override;
  bool ExecuteFileDialog(TFileDialogKind kind, TFileDialog& dialog) override;
};

// The state of a file dialog between two showings.
class TFileDialog : public TComponent {
 public:
  TFileDialog(TComponent* Owner, TFileDialogKind kind) : TComponent(Owner), kind_(kind) {}

  // Pairs of description and pattern, all joined by '|':
  // "SQL files (*.sql)|*.SQL|Any file (*.*)|*.*". Patterns of one entry are
  // separated by ';'.
  const QString& Filter() const { return filter_; }
  void SetFilter(const QString& filter) { filter_ = filter; }
  // 1-based entry of Filter selected when the dialog opens, and the one the
  // user left selected.
  int FilterIndex() const { return filterIndex_; }
  void SetFilterIndex(int index) { filterIndex_ = index; }
  const QString& FileName() const { return fileName_; }
  void SetFileName(const QString& fileName) { fileName_ = fileName; }
  const QString& Title() const { return title_; }
  void SetTitle(const QString& title) { title_ = title; }

  // True when the user chose a file.
  bool Execute();

 private:
  TFileDialogKind kind_;
  QString filter_;
  int filterIndex_ = 1;
  QString fileName_;
  QString title_;
};

class TOpenDialog : public TFileDialog {
 public:
  explicit TOpenDialog(TComponent* Owner) : TFileDialog(Owner, TFileDialogKind::Open) {}
};

class TSaveDialog : public TFileDialog {
 public:
  explicit TSaveDialog(TComponent* Owner) : TFileDialog(Owner, TFileDialogKind::Save) {}
};

// One entry of a filter string, as QFileDialog takes it: the description
// shown, followed by the patterns in parentheses. Patterns match without
// regard to case and "*.*" matches every name, dotted or not.
QStringList QtNameFilters(const QString& filter);

// A modal information box with the application's title.
void ShowMessage(const QString& text);
