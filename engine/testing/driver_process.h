// A statement_driver process for tests of several processes on one folder:
// its statements come from a file, its answers (one line each, see
// statement_driver.cpp) go to another. STATEMENT_DRIVER names the program.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace engine::testing {

class DriverProcess {
 public:
  // `scratch` holds the two files; `lockWaitMs`, when given, is the
  // process's TESSALINE_LOCK_WAIT_MS.
  DriverProcess(const std::filesystem::path& folder, const std::vector<std::string>& statements,
                const std::filesystem::path& scratch, const std::string& lockWaitMs = "") {
    static int count = 0;
    const std::string name = "driver" + std::to_string(++count);
    input_ = scratch / (name + ".in");
    output_ = scratch / (name + ".out");
    std::ofstream in(input_);
    for (const auto& s : statements) in << s << '\n';
    in.close();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input_.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("TESSALINE_LOCK_WAIT_MS=", 0) != 0) env.emplace_back(*e);
    if (!lockWaitMs.empty()) env.push_back("TESSALINE_LOCK_WAIT_MS=" + lockWaitMs);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = STATEMENT_DRIVER, dir = folder.string();
    char* argv[] = {program.data(), dir.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~DriverProcess() { finish(); }
  DriverProcess(const DriverProcess&) = delete;
  DriverProcess& operator=(const DriverProcess&) = delete;

  // True until the process ended.
  bool running() {
    if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
    return pid_ > 0;
  }

  // Waits for the process; its output lines.
  std::vector<std::string> finish() {
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    std::ifstream in(output_, std::ios::binary);
    std::istringstream text{std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())};
    std::vector<std::string> out;
    for (std::string line; std::getline(text, line);) out.push_back(line);
    return out;
  }

 private:
  pid_t pid_ = -1;
  std::filesystem::path input_, output_;
};

}  // namespace engine::testing
