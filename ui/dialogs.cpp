#include "ui/dialogs.h"

#include <QFileDialog>
#include <QMessageBox>

#include "ui/forms.h"

namespace {

// "*.SQL" -> "*.[sS][qQ][lL]": the file dialog on this system matches case.
QString caseInsensitivePattern(const QString& pattern) {
  if (pattern == QLatin1String("*.*")) return QStringLiteral("*");
  QString out;
  for (QChar c : pattern) {
    if (c.isLetter() && c.toLower() != c.toUpper()) {
      out += QLatin1Char('[') + c.toLower() + c.toUpper() + QLatin1Char(']');
    } else {
      out += c;
    }
  }
  return out;
}

void showBox(QMessageBox::Icon icon, const QString& title, const QString& text) {
  QMessageBox box(icon, title, text, QMessageBox::Ok, Application->ActiveWindow());
  box.setDefaultButton(QMessageBox::Ok);
  box.setEscapeButton(QMessageBox::Ok);
  box.exec();
}

}  // namespace

QStringList QtNameFilters(const QString& filter) {
  const QStringList parts = filter.split(QLatin1Char('|'));
  QStringList result;
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    QStringList patterns;
    for (const QString& pattern : parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
      patterns << caseInsensitivePattern(pattern.trimmed());
    }
    result << parts[i] + QLatin1String(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
  }
  return result;
}

void TQtDialogs::ShowMessage(const QString& title, const QString& text) {
  showBox(QMessageBox::NoIcon, title, text);
}

void TQtDialogs::ShowError(const QString& title, const QString& text) {
  showBox(QMessageBox::Critical, title, text);
}

bool TQtDialogs::ExecuteFileDialog(TFileDialogKind kind, TFileDialog& dialog) {
  QFileDialog box(Application->ActiveWindow(), dialog.Title());
  const bool save = kind == TFileDialogKind::Save;
  box.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  box.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  // The handlers refuse existing targets themselves, with their own message;
  // the descriptions already name their patterns, which Qt's own dialog can
  // leave out where a desktop's native one would show them.
  box.setOption(QFileDialog::DontConfirmOverwrite);
  box.setOption(QFileDialog::HideNameFilterDetails);
  box.setOption(QFileDialog::DontUseNativeDialog);
  const QStringList filters = QtNameFilters(dialog.Filter());
  if (!filters.isEmpty()) {
    box.setNameFilters(filters);
    const int index = dialog.FilterIndex() - 1;
    if (index >= 0 && index < filters.size()) box.selectNameFilter(filters[index]);
  }
  if (!dialog.FileName().isEmpty()) box.selectFile(dialog.FileName());
  if (box.exec() != QDialog::Accepted || box.selectedFiles().isEmpty()) return false;
  dialog.SetFileName(box.selectedFiles().first());
  const qsizetype chosen = filters.indexOf(box.selectedNameFilter());
  if (chosen >= 0) dialog.SetFilterIndex(static_cast<int>(chosen) + 1);
  return true;
}

bool TFileDialog::Execute() { return Application->Dialogs().ExecuteFileDialog(kind_, *this); }

void ShowMessage(const QString& text) { Application->Dialogs().ShowMessage(Application->Title(), text); }
