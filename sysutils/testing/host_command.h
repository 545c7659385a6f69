// For tests: the independent Linux tools (pxlib's px_oracle, python3-dbf,
// GDAL) that check the files our code writes. On Linux they run as they
// are. A Windows build runs its tests under Wine, which starts Linux
// programs too: the tests then check the files the Windows build wrote with
// the same Linux tools, never skipping the check.
#pragma once

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#ifdef _WIN32
#include <windows.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>
#else
#include <sys/wait.h>
#endif

namespace testing_support {

// The path a Linux tool opens for `path`: on Linux the path itself; under
// Wine the Unix path of the Windows one (Wine's own translation).
inline std::string hostPath(const std::filesystem::path& path) {
#ifdef _WIN32
  using ToUnix = char*(CDECL*)(LPCWSTR);
  const auto toUnix = reinterpret_cast<ToUnix>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!toUnix) throw std::runtime_error("the Linux tools that check these tests' files run only under Wine");
  char* unix = toUnix(std::filesystem::absolute(path).c_str());
  if (!unix) throw std::runtime_error("Wine has no Unix path for " + path.string());
  std::string result = unix;
  HeapFree(GetProcessHeap(), 0, unix);
  return result;
#else
  return path.string();
#endif
}

// Runs `command` with /bin/sh; its standard output (and whatever it
// redirects there) in `output`; its exit status, or -1 when it did not end.
inline int runHostCommand(const std::string& command, std::string& output) {
#ifdef _WIN32
  // Wine starts a Linux program detached from the Windows process: it takes
  // no Windows handles and its end is not the process's. So the shell writes
  // its output and status to files, the status last, and we wait for it.
  static int counter = 0;
  const std::filesystem::path base = std::filesystem::temp_directory_path() /
                                     ("host-command-" + std::to_string(GetCurrentProcessId()) + "-" +
                                      std::to_string(counter++));
  const std::filesystem::path out = base.string() + ".out", status = base.string() + ".status";
  std::ofstream(out).close();
  const std::string script = "( " + command + " ) > '" + hostPath(out) + "' </dev/null; echo $? > '" +
                             hostPath(status) + ".tmp'; mv '" + hostPath(status) + ".tmp' '" + hostPath(status) + "'";
  // One argument of the Windows command line: quotes and the backslashes
  // before them escaped, as the C run-time parses it.
  std::wstring argument = L"sh -c \"";
  std::size_t backslashes = 0;
  const int n = MultiByteToWideChar(CP_UTF8, 0, script.data(), static_cast<int>(script.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, script.data(), static_cast<int>(script.size()), wide.data(), n);
  for (const wchar_t c : wide) {
    if (c == L'\\') {
      ++backslashes;
    } else {
      if (c == L'"') argument.append(backslashes + 1, L'\\');
      backslashes = 0;
    }
    argument += c;
  }
  argument.append(backslashes, L'\\');
  argument += L'"';
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(L"Z:\\bin\\sh", argument.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process))
    throw std::runtime_error("cannot start /bin/sh through Wine for: " + command);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (!std::filesystem::exists(status)) {
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::ifstream in(out, std::ios::binary);
  output.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  in.close();
  int code = -1;
  std::ifstream(status) >> code;
  std::filesystem::remove(out);
  std::filesystem::remove(status);
  return code;
#else
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return -1;
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  const int status = ::pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

}  // namespace testing_support
