// The program entry: the main window and its message loop, or, given a
// command, the command line with no window and no display.
#include <QCoreApplication>

#include "main/command_line.h"
#include "main/main_window.h"
#include "sysutils/exception.h"
#include "ui/forms.h"

int main(int argc, char** argv) {
  if (argc > 1 && IsCommandLineArgument(QString::fromLocal8Bit(argv[1]))) {
    QCoreApplication application(argc, argv);
    return RunCommandLine(QCoreApplication::arguments().mid(1));
  }
  try {
    Application->Initialize(argc, argv);
    Application->SetTitle(QStringLiteral("Tessaline"));
    Application->CreateForm(Form1);
    Application->Run();
  } catch (const Exception& error) {
    Application->ShowException(error);
  }
  Application->Finalize();
  return 0;
}
