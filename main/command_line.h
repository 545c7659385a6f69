// The command-line face of the program: the window's two passes and a
// check of a folder's tables, with no window and no display.
#pragma once

#include <QStringList>

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // a statement failed, or check found something wrong
constexpr int kExitUsage = 2;   // the command line itself is wrong

// True when `argument` (the first after the program's name) asks for the
// command line rather than the window.
bool IsCommandLineArgument(const QString& argument);

// Runs the command in `arguments` (without the program's name). A
// QCoreApplication must exist. Writes to stdout and stderr; returns the
// exit status.
int RunCommandLine(const QStringList& arguments);
