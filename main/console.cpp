#include "main/console.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

namespace {
bool errorTerminal = false;
}

void PrepareConsole() {
  // Binary mode: the C run-time would turn every "\n" into "\r\n", and
  // output redirected to a file would differ from the same run elsewhere.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  SetConsoleOutputCP(CP_UTF8);
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  // A console that refuses escape sequences (before Windows 10) gets no bar.
  errorTerminal = error != INVALID_HANDLE_VALUE && GetConsoleMode(error, &mode) &&
                  SetConsoleMode(error, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

bool ErrorIsTerminal() { return errorTerminal; }

#else
#include <unistd.h>

void PrepareConsole() {}

bool ErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }
#endif
