// The program entry. Given a command, the command line runs here, with no
// window and no display. Without one, the window takes over: it lives in
// the executable beside this one (window_main.cpp), so that the command line,
// which districts run over many folders, does not load the window's
// libraries at every start.
#include <QCoreApplication>
#include <cstdio>
#include <string>

#include "main/command_line.h"
#include "main/console.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#endif

namespace {

#ifdef _WIN32
// A program of the window subsystem: started on its own, it leaves the
// console to the command prompt at once, as a double-clicked one opens none.
int startWindow(char**) {
  std::wstring self(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (n < self.size()) {
      self.resize(n);
      break;
    }
    self.resize(self.size() * 2);
  }
  const std::wstring window = self.substr(0, self.find_last_of(L"\\/") + 1) + L"tessaline-window.exe";
  // The same command line, so the window sees the program path it was given.
  std::wstring commandLine = GetCommandLineW();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(window.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    const DWORD error = GetLastError();
    char message[512] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, message,
                   sizeof message, nullptr);
    const int size = WideCharToMultiByte(CP_UTF8, 0, window.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string name(size > 0 ? size - 1 : 0, '\0');
    WideCharToMultiByte(CP_UTF8, 0, window.c_str(), -1, name.data(), size, nullptr, nullptr);
    std::fprintf(stderr, "tessaline: cannot start the window, %s: %s (error %lu)\n", name.c_str(), message,
                 static_cast<unsigned long>(error));
    return kExitFailed;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return kExitOk;
}
#else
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
#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && IsCommandLineArgument(QString::fromLocal8Bit(argv[1]))) {
    PrepareConsole();
    QCoreApplication application(argc, argv);
    return RunCommandLine(QCoreApplication::arguments().mid(1));
  }
  return startWindow(argv);
}
