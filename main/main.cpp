// The program entry. Given a command, the command line runs here, with no
// window and no display. Without one, the window takes over: it lives in
// the executable beside this one (window_main.cpp), so that the command line,
// which districts run over many folders, does not load the window's
// libraries at every start.
#include <unistd.h>

#include <QCoreApplication>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "main/command_line.h"

namespace {

constexpr const char* kWindowProgram = "tessaline-window";

// Without a display Qt would stop with advice to reinstall the program; the
// user needs to hear that the window wants a graphical session, and that
// scripts run without one.
bool haveDisplay() {
  for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(variable);
    if (value && *value) return true;
  }
  return false;
}

int startWindow(char** argv) {
  if (!haveDisplay()) {
    std::fputs(
        "tessaline: the window needs a graphical session, and none was found (DISPLAY is not set).\n"
        "Scripts run without one: tessaline run FOLDER SCRIPT (see tessaline --help).\n",
        stderr);
    return kExitFailed;
  }
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  const std::filesystem::path window = (error ? std::filesystem::path(argv[0]) : self).parent_path() / kWindowProgram;
  ::execv(window.c_str(), argv);
  std::fprintf(stderr, "tessaline: cannot start the window, %s: %s\n", window.c_str(), std::strerror(errno));
  return kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && IsCommandLineArgument(QString::fromLocal8Bit(argv[1]))) {
    QCoreApplication application(argc, argv);
    return RunCommandLine(QCoreApplication::arguments().mid(1));
  }
  return startWindow(argv);
}
